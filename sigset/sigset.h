/* Signature-set records and their storage operations.
 *
 * A SigSet holds a band count, a title and an array of classes (ClassSig); each class holds an
 * array of subclasses (SubSig), one Gaussian component each, and the weighted sample data
 * (ClassData) used while its mixture is estimated. Fields are read and written directly; the
 * operations here do only what involves storage. Arrays grow by appending one entry and shrink by
 * removing the last, always reallocated to their exact size, so entries may move: a class pointer
 * is valid until the next I_NewClassSig, I_DeallocClassSig or I_DeallocSigSet on its set, a
 * subclass pointer until the next I_NewSubSig or I_DeallocSubSig on its class.
 *
 * Ownership: the SigSet record belongs to its caller; everything hanging from it belongs to the set
 * and is released by the removal operations, except titles. A title is released only when the
 * title setter replaces it; removing a class or emptying a set never releases one (the estimation
 * makes two class records share one title text on purpose).
 *
 * Allocation failure never returns: it ends the process with "Out Of Memory\n" and status 1.
 * (Inside a gmmsig::RecoverableExhaustion scope the creation operations throw instead and leave the
 * set exactly as before the call, so it can still be released.)
 *
 * Preparing a class for estimation: I_InitSigSet and I_SigSetNBands; I_NewClassSig; I_NewSubSig
 * once per starting subclass; I_AllocClassData (sizes membership by the subclasses present); fill
 * samples, weights and weight_sum; run the estimation; I_DeallocClassData.
 */
#ifndef GMMSIG_SIGSET_SIGSET_H
#define GMMSIG_SIGSET_SIGSET_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sample data of one class, used while its mixture is estimated. */
typedef struct {
  int nsamples;      /* rows of samples and membership, entries of weights */
  double weight_sum; /* sum of the weights: set by the caller, read by the estimation */
  double **samples;  /* nsamples x nbands; row n is sample n */
  double *
      *membership; /* nsamples x (nsubclasses at allocation): posterior of sample n, subclass k */
  double *weights; /* nsamples entries */
} ClassData;

/* One Gaussian component. Vectors and matrices have the set's nbands at creation. */
typedef struct {
  double N;           /* weighted number of samples belonging to the subclass */
  double pi;          /* mixture weight within the class */
  double *means;      /* nbands */
  double **covar;     /* nbands x nbands */
  double **covar_inv; /* nbands x nbands: inverse of covar once computed */
  double log_const;   /* log of the Gaussian normalising constant */
  int used;           /* in-use flag; copies carry it, nothing decides by it */
} SubSig;

/* One class signature: a mixture of subclasses. */
typedef struct {
  long classnum;    /* class number */
  char *classtitle; /* owned text or null (reads as the empty text) */
  int used;         /* 0: not counted by I_SigSetNClasses, not written to files */
  int classtype;    /* class type number */
  int nsubclasses;  /* entries in subsigs */
  SubSig *subsigs;  /* null when empty */
  ClassData data;   /* sample data for estimation; empty outside it */
} ClassSig;

/* A signature set. */
typedef struct {
  int nbands;        /* length of every mean vector and sample row, order of every covariance */
  int nclasses;      /* entries in classes */
  char *title;       /* owned text or null (reads as the empty text) */
  ClassSig *classes; /* null when empty */
} SigSet;

/* nbands 0, nclasses 0, title and classes null. Releases nothing: a set that still owns storage
 * loses track of it. */
void I_InitSigSet(SigSet *S);

/* Sets nbands and nothing else: existing subclasses keep their size, so set it before the first
 * subclass is added. */
void I_SigSetNBands(SigSet *S, int nbands);

/* Replace the title by a private copy of text (null means the empty text); the old title is
 * released. Passing the record's own current title leaves it as it is. */
void I_SetSigTitle(SigSet *S, const char *title);
void I_SetClassTitle(ClassSig *C, const char *title);

/* The title, or a constant empty text when there is none. Neither change nor release it. */
const char *I_GetSigTitle(const SigSet *S);
const char *I_GetClassTitle(const ClassSig *C);

/* Append a class: classnum 0, no title, used 1, classtype 1, no subclasses, empty data. */
ClassSig *I_NewClassSig(SigSet *S);

/* Append a subclass to C, sized by S->nbands: zero means, zero covar and covar_inv, N, pi and
 * log_const 0, used 1. A negative band count ends the process (exhaustion path). */
SubSig *I_NewSubSig(SigSet *S, ClassSig *C);

/* Allocate C's sample data for nsamples samples: samples nsamples x nbands, membership nsamples x
 * C->nsubclasses, weights nsamples, all zero. weight_sum is left as it was. Storage of an earlier
 * allocation is not released: call I_DeallocClassData first. Returns &C->data. */
ClassData *I_AllocClassData(SigSet *S, ClassSig *C, int nsamples);

/* Release C's sample data; counts and weight_sum become 0. A second call changes nothing. */
void I_DeallocClassData(SigSet *S, ClassSig *C);

/* Remove C's last subclass with its arrays. Does nothing on a class without subclasses. */
void I_DeallocSubSig(ClassSig *C);

/* Remove S's last class with its data and subclasses (not its title). Does nothing on a set
 * without classes. */
void I_DeallocClassSig(SigSet *S);

/* Remove every class of S; nbands and title stay. The set can be filled again at once. */
void I_DeallocSigSet(SigSet *S);

/* Release everything S owns: every class with its data, subclasses and title, then the set's
 * title, leaving S as I_InitSigSet leaves it (nbands 0, no classes, no title). For the owner of a
 * set that is done with it; no two classes of S may share one title text (the estimation shares
 * titles only between its own scratch records, never in the set it returns). A set just
 * initialised is left as it is. */
void gmmsig_sigset_release(SigSet *S);

/* Number of classes whose used flag is not 0. */
int I_SigSetNClasses(const SigSet *S);

#ifdef __cplusplus
}
#endif

#endif /* GMMSIG_SIGSET_SIGSET_H */
