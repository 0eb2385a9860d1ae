// Signature-set records: creation values, titles, exact-size growth and shrinking, sample data,
// removal and counting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "sigset/sigset.h"
#include "sig_records.h"
#include "storage/alloc_util.h"  // RecoverableExhaustion

namespace {

using gmmsig::test::new_set;
using gmmsig::test::new_set_with_class;

TEST(SigModel, InitialisedSetIsEmpty) {
  SigSet S;
  S.nbands = 9;
  S.nclasses = 3;
  I_InitSigSet(&S);
  EXPECT_EQ(S.nbands, 0);
  EXPECT_EQ(S.nclasses, 0);
  EXPECT_EQ(S.title, nullptr);
  EXPECT_EQ(S.classes, nullptr);
  EXPECT_STREQ(I_GetSigTitle(&S), "");
  EXPECT_EQ(I_SigSetNClasses(&S), 0);
}

TEST(SigModel, TitlesArePrivateCopies) {
  SigSet S;
  I_InitSigSet(&S);
  I_SetSigTitle(&S, nullptr);
  ASSERT_NE(S.title, nullptr);
  EXPECT_STREQ(I_GetSigTitle(&S), "");

  char text[] = "first";
  I_SetSigTitle(&S, text);
  EXPECT_NE(S.title, text);
  text[0] = 'X';
  EXPECT_STREQ(I_GetSigTitle(&S), "first");
  I_SetSigTitle(&S, "second");  // the first copy is released (a leak would fail under ASan)
  EXPECT_STREQ(I_GetSigTitle(&S), "second");
  I_SetSigTitle(&S, S.title);  // its own title: kept, not read after release
  EXPECT_STREQ(I_GetSigTitle(&S), "second");

  ClassSig *C = I_NewClassSig(&S);
  EXPECT_STREQ(I_GetClassTitle(C), "");
  I_SetClassTitle(C, "class one");
  I_SetClassTitle(C, C->classtitle);
  I_SetClassTitle(C, "class two");
  EXPECT_STREQ(I_GetClassTitle(C), "class two");
  I_SetClassTitle(C, nullptr);
  EXPECT_STREQ(I_GetClassTitle(C), "");
  gmmsig_sigset_release(&S);
}

TEST(SigModel, NewClassAppendsWithDefaultsAndKeepsOthers) {
  SigSet S;
  new_set(&S, 2);
  for (long n = 1; n <= 2; n++) {
    ClassSig *C = I_NewClassSig(&S);
    C->classnum = n;
    C->classtype = 10 + static_cast<int>(n);
    I_NewSubSig(&S, C)->pi = 0.5 * static_cast<double>(n);
  }
  ClassSig *C = I_NewClassSig(&S);
  ASSERT_EQ(S.nclasses, 3);
  EXPECT_EQ(C, &S.classes[2]);
  EXPECT_EQ(C->classnum, 0);
  EXPECT_EQ(C->classtitle, nullptr);
  EXPECT_EQ(C->used, 1);
  EXPECT_EQ(C->classtype, 1);
  EXPECT_EQ(C->nsubclasses, 0);
  EXPECT_EQ(C->subsigs, nullptr);
  EXPECT_EQ(C->data.nsamples, 0);
  EXPECT_EQ(C->data.weight_sum, 0.0);
  EXPECT_EQ(C->data.samples, nullptr);
  EXPECT_EQ(C->data.membership, nullptr);
  EXPECT_EQ(C->data.weights, nullptr);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(S.classes[i].classnum, i + 1);
    EXPECT_EQ(S.classes[i].classtype, 11 + i);
    ASSERT_EQ(S.classes[i].nsubclasses, 1);
    EXPECT_EQ(S.classes[i].subsigs[0].pi, 0.5 * (i + 1));
  }
  gmmsig_sigset_release(&S);
}

TEST(SigModel, NewSubSigIsZeroFilledAtTheSetsBandCount) {
  SigSet S;
  ClassSig *C = new_set_with_class(&S, 3);
  I_NewSubSig(&S, C)->pi = 0.75;
  SubSig *Sp = I_NewSubSig(&S, C);
  ASSERT_EQ(C->nsubclasses, 2);
  EXPECT_EQ(Sp, &C->subsigs[1]);
  EXPECT_EQ(C->subsigs[0].pi, 0.75);
  EXPECT_EQ(Sp->N, 0.0);
  EXPECT_EQ(Sp->pi, 0.0);
  EXPECT_EQ(Sp->log_const, 0.0);
  EXPECT_EQ(Sp->used, 1);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Sp->means[i], 0.0);
    EXPECT_EQ(Sp->covar[i], Sp->covar[0] + 3 * i);
    EXPECT_EQ(Sp->covar_inv[i], Sp->covar_inv[0] + 3 * i);
    for (int j = 0; j < 3; j++) {
      EXPECT_EQ(Sp->covar[i][j], 0.0);
      EXPECT_EQ(Sp->covar_inv[i][j], 0.0);
    }
  }
  EXPECT_NE(Sp->covar[0], Sp->covar_inv[0]);
  // A later band count resizes nothing; the subclass is released at its own size (checked by the
  // sanitizers).
  I_SigSetNBands(&S, 7);
  EXPECT_EQ(Sp->covar[2], Sp->covar[0] + 6);
  gmmsig_sigset_release(&S);
}

TEST(SigModel, ZeroBandSubclassesAndZeroSampleData) {
  SigSet S;
  I_InitSigSet(&S);
  ClassSig *C = I_NewClassSig(&S);
  I_NewSubSig(&S, C);
  ClassData *D = I_AllocClassData(&S, C, 0);
  EXPECT_EQ(D->nsamples, 0);
  I_DeallocClassData(&S, C);
  gmmsig_sigset_release(&S);
}

TEST(SigModel, ClassDataShapes) {
  SigSet S;
  ClassSig *C = new_set_with_class(&S, 4);
  I_NewSubSig(&S, C);
  I_NewSubSig(&S, C);
  C->data.weight_sum = 2.5;
  ClassData *D = I_AllocClassData(&S, C, 5);
  EXPECT_EQ(D, &C->data);
  EXPECT_EQ(D->nsamples, 5);
  EXPECT_EQ(D->weight_sum, 2.5);
  I_NewSubSig(&S, C);  // membership keeps the two columns it was given
  for (int n = 0; n < 5; n++) {
    EXPECT_EQ(D->samples[n], D->samples[0] + 4 * n);
    EXPECT_EQ(D->membership[n], D->membership[0] + 2 * n);
    EXPECT_EQ(D->weights[n], 0.0);
    for (int b = 0; b < 4; b++) EXPECT_EQ(D->samples[n][b], 0.0);
    for (int k = 0; k < 2; k++) EXPECT_EQ(D->membership[n][k], 0.0);
  }
  I_DeallocClassData(&S, C);
  I_DeallocClassData(&S, C);
  EXPECT_EQ(D->nsamples, 0);
  EXPECT_EQ(D->weight_sum, 0.0);
  EXPECT_EQ(D->samples, nullptr);
  EXPECT_EQ(D->membership, nullptr);
  EXPECT_EQ(D->weights, nullptr);
  I_AllocClassData(&S, C, 3);  // released with the class
  gmmsig_sigset_release(&S);
}

TEST(SigModel, RemovalTakesTheLastEntryAndEmptiesToNull) {
  SigSet S;
  ClassSig *C = new_set_with_class(&S, 2);
  I_NewSubSig(&S, C);
  I_DeallocSubSig(C);
  EXPECT_EQ(C->nsubclasses, 0);
  EXPECT_EQ(C->subsigs, nullptr);
  I_DeallocSubSig(C);  // nothing to remove: nothing happens
  EXPECT_EQ(C->nsubclasses, 0);
  I_NewSubSig(&S, C)->pi = 1.0;
  I_NewSubSig(&S, C)->pi = 2.0;
  I_DeallocSubSig(C);
  ASSERT_EQ(C->nsubclasses, 1);
  EXPECT_EQ(C->subsigs[0].pi, 1.0);

  C->classnum = 1;
  ClassSig *last = I_NewClassSig(&S);
  last->classnum = 2;
  I_SetClassTitle(last, "kept");
  char *title = last->classtitle;
  I_NewSubSig(&S, last);
  I_AllocClassData(&S, last, 4);
  I_DeallocClassSig(&S);
  ASSERT_EQ(S.nclasses, 1);
  EXPECT_EQ(S.classes[0].classnum, 1);
  EXPECT_EQ(S.classes[0].nsubclasses, 1);
  EXPECT_STREQ(title, "kept");  // the title outlives its class (use after release fails under ASan)
  std::free(title);

  I_SetSigTitle(&S, "set title");
  S.nbands = 6;
  I_DeallocSigSet(&S);
  EXPECT_EQ(S.nclasses, 0);
  EXPECT_EQ(S.classes, nullptr);
  EXPECT_EQ(S.nbands, 6);
  EXPECT_STREQ(I_GetSigTitle(&S), "set title");
  I_DeallocClassSig(&S);  // nothing to remove: nothing happens
  EXPECT_EQ(S.nclasses, 0);
  I_NewClassSig(&S);
  EXPECT_EQ(S.nclasses, 1);
  gmmsig_sigset_release(&S);
}

TEST(SigModel, CountsOnlyClassesInUse) {
  SigSet S;
  I_InitSigSet(&S);
  for (int i = 0; i < 4; i++) I_NewClassSig(&S);
  S.classes[1].used = 0;
  S.classes[3].used = 7;
  EXPECT_EQ(I_SigSetNClasses(&S), 3);
  gmmsig_sigset_release(&S);
}

// Everything of the set goes, titles included (a leak fails under ASan), and the set is left as
// I_InitSigSet leaves it, so it can be filled again or released a second time.
TEST(SigModel, ReleaseFreesTitlesAndLeavesAnInitialisedSet) {
  SigSet S;
  I_InitSigSet(&S);
  gmmsig_sigset_release(&S);  // nothing owned: stays empty
  EXPECT_EQ(S.classes, nullptr);

  I_SigSetNBands(&S, 3);
  I_SetSigTitle(&S, "set");
  for (int c = 0; c < 3; c++) {
    ClassSig *C = I_NewClassSig(&S);
    if (c != 1) I_SetClassTitle(C, "class");  // the middle class keeps a null title
    I_NewSubSig(&S, C);
    I_NewSubSig(&S, C);
    if (c == 2) I_AllocClassData(&S, C, 5);
  }
  gmmsig_sigset_release(&S);
  EXPECT_EQ(S.nbands, 0);
  EXPECT_EQ(S.nclasses, 0);
  EXPECT_EQ(S.title, nullptr);
  EXPECT_EQ(S.classes, nullptr);

  I_SetSigTitle(&S, "again");
  I_SetClassTitle(I_NewClassSig(&S), "again");
  gmmsig_sigset_release(&S);
  gmmsig_sigset_release(&S);
  EXPECT_EQ(S.title, nullptr);
}

// Inside a recoverable scope a creation that runs out of memory throws and leaves the class as it
// was: no half-built subclass record, no sample count without its samples; the set stays
// releasable.
TEST(SigModel, RecoverableExhaustionLeavesTheClassAsItWas) {
  SigSet S;
  ClassSig *C = new_set_with_class(&S, 2);
  I_NewSubSig(&S, C);
  {
    gmmsig::RecoverableExhaustion scope;
    S.nbands = -1;  // no allocation can be sized by it
    EXPECT_THROW(I_NewSubSig(&S, C), gmmsig::OutOfMemory);
    S.nbands = 2;
    EXPECT_THROW(I_AllocClassData(&S, C, -1), gmmsig::OutOfMemory);
  }
  EXPECT_EQ(C->nsubclasses, 1);
  EXPECT_EQ(C->data.nsamples, 0);
  EXPECT_EQ(C->data.samples, nullptr);
  EXPECT_EQ(C->data.membership, nullptr);
  I_DeallocSigSet(&S);
}

TEST(SigModelDeathTest, NegativeBandCountTakesTheExhaustionPath) {
  SigSet S;
  ClassSig *C = new_set_with_class(&S, -1);
  EXPECT_EXIT(I_NewSubSig(&S, C), ::testing::ExitedWithCode(1), "^Out Of Memory\n$");
  EXPECT_EXIT(I_AllocClassData(&S, C, -2), ::testing::ExitedWithCode(1), "^Out Of Memory\n$");
  gmmsig_sigset_release(&S);
}

}  // namespace
