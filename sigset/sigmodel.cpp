// Signature-set records: creation, titles, sample data, removal and counting.
#include "sigset/sigset.h"

#include <cstring>

#include "storage/alloc_util.h"

namespace {

// A private copy of text (null reads as the empty text) replaces *title; the old one is released
// after the copy is made, so passing the current title itself keeps it unchanged.
void set_title(char **title, const char *text) {
  if (text != nullptr && text == *title) return;
  if (text == nullptr) text = "";
  const size_t n = std::strlen(text) + 1;
  char *copy = static_cast<char *>(G_malloc(n));
  std::memcpy(copy, text, n);
  G_dealloc(*title);
  *title = copy;
}

// Appends one entry to an exact-size array of count entries and returns it (uninitialised).
template <typename T>
T *append(T **array, int *count) {
  if (*count == 0)
    *array = static_cast<T *>(G_malloc(sizeof(T)));
  else
    *array = static_cast<T *>(G_realloc(*array, (static_cast<size_t>(*count) + 1) * sizeof(T)));
  return &(*array)[(*count)++];
}

// Shrinks an exact-size array to count entries; at 0 the storage is released and the pointer null.
template <typename T>
void shrink(T **array, int count) {
  *array = static_cast<T *>(G_realloc(*array, static_cast<size_t>(count) * sizeof(T)));
}

}  // namespace

extern "C" {

void I_InitSigSet(SigSet *S) {
  S->nbands = 0;
  S->nclasses = 0;
  S->title = nullptr;
  S->classes = nullptr;
}

void I_SigSetNBands(SigSet *S, int nbands) { S->nbands = nbands; }

void I_SetSigTitle(SigSet *S, const char *title) { set_title(&S->title, title); }
void I_SetClassTitle(ClassSig *C, const char *title) { set_title(&C->classtitle, title); }

const char *I_GetSigTitle(const SigSet *S) { return S->title != nullptr ? S->title : ""; }
const char *I_GetClassTitle(const ClassSig *C) {
  return C->classtitle != nullptr ? C->classtitle : "";
}

ClassSig *I_NewClassSig(SigSet *S) {
  ClassSig *C = append(&S->classes, &S->nclasses);
  C->classnum = 0;
  C->classtitle = nullptr;
  C->used = 1;
  C->classtype = 1;
  C->nsubclasses = 0;
  C->subsigs = nullptr;
  C->data.nsamples = 0;
  C->data.weight_sum = 0.0;
  C->data.samples = nullptr;
  C->data.membership = nullptr;
  C->data.weights = nullptr;
  return C;
}

SubSig *I_NewSubSig(SigSet *S, ClassSig *C) {
  // The arrays come first and the record is appended last, so that an exhaustion that throws
  // (inside a recoverable scope) leaves the class as it was, with nothing half built in it.
  double **covar = G_alloc_matrix(S->nbands, S->nbands);
  double **covar_inv = nullptr;
  double *means = nullptr;
  SubSig *Sp = nullptr;
  try {
    covar_inv = G_alloc_matrix(S->nbands, S->nbands);
    means = G_alloc_vector(S->nbands);
    Sp = append(&C->subsigs, &C->nsubclasses);
  } catch (...) {
    G_free_vector(means);
    G_free_matrix(covar_inv);
    G_free_matrix(covar);
    throw;
  }
  Sp->used = 1;
  Sp->covar = covar;
  Sp->covar_inv = covar_inv;
  Sp->means = means;
  Sp->N = 0.0;
  Sp->pi = 0.0;
  Sp->log_const = 0.0;
  return Sp;
}

ClassData *I_AllocClassData(SigSet *S, ClassSig *C, int nsamples) {
  // As above: the class's data fields change only once every block is there.
  double **samples = G_alloc_matrix(nsamples, S->nbands);
  double **membership = nullptr;
  double *weights = nullptr;
  try {
    membership = G_alloc_matrix(nsamples, C->nsubclasses);
    weights = G_alloc_vector(nsamples);
  } catch (...) {
    G_free_matrix(membership);
    G_free_matrix(samples);
    throw;
  }
  ClassData *Data = &C->data;
  Data->nsamples = nsamples;
  Data->samples = samples;
  Data->membership = membership;
  Data->weights = weights;
  return Data;
}

void I_DeallocClassData(SigSet * /*S*/, ClassSig *C) {
  ClassData *Data = &C->data;
  G_free_matrix(Data->samples);
  G_free_matrix(Data->membership);
  G_free_vector(Data->weights);
  Data->samples = nullptr;
  Data->membership = nullptr;
  Data->weights = nullptr;
  Data->nsamples = 0;
  Data->weight_sum = 0.0;
}

void I_DeallocSubSig(ClassSig *C) {
  if (C->nsubclasses <= 0) return;
  SubSig *Sp = &C->subsigs[--C->nsubclasses];
  G_free_matrix(Sp->covar);
  G_free_matrix(Sp->covar_inv);
  G_free_vector(Sp->means);
  shrink(&C->subsigs, C->nsubclasses);
}

void I_DeallocClassSig(SigSet *S) {
  if (S->nclasses <= 0) return;
  ClassSig *C = &S->classes[--S->nclasses];
  I_DeallocClassData(S, C);
  while (C->nsubclasses > 0) I_DeallocSubSig(C);
  shrink(&S->classes, S->nclasses);
}

void I_DeallocSigSet(SigSet *S) {
  while (S->nclasses > 0) I_DeallocClassSig(S);
}

void gmmsig_sigset_release(SigSet *S) {
  // Titles first: removal keeps them, and the class records holding them go with the classes.
  for (int i = 0; i < S->nclasses; i++) {
    G_dealloc(S->classes[i].classtitle);
    S->classes[i].classtitle = nullptr;
  }
  I_DeallocSigSet(S);
  G_dealloc(S->title);
  I_InitSigSet(S);
}

int I_SigSetNClasses(const SigSet *S) {
  int count = 0;
  for (int i = 0; i < S->nclasses; i++)
    if (S->classes[i].used) count++;
  return count;
}

}  // extern "C"
