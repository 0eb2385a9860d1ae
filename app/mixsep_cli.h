// The mixsep program as functions: the whole run, and the split that builds its output set.
#ifndef GMMSIG_APP_MIXSEP_CLI_H
#define GMMSIG_APP_MIXSEP_CLI_H

#include "sigset/sigset.h"

namespace gmmsig {

// The whole program. argv[0] is the name shown in the usage text, argv[1] the input and argv[2]
// the output signature-set path. Returns the exit status:
//   0    the split set was written;
//   255  wrong argument count (usage text on stderr), an input or output that cannot be opened
//        ("\nError: Can't open parameter file <path>" on stderr), an input that opens but cannot
//        be read, such as a directory ("\nError: Can't read parameter file <path>: <reason>\n";
//        the output is not touched), an input with a word longer than the reader's cap
//        (GMMSIG_READ_MAX_WORD, such as /dev/zero: the same message, the output not touched), or an
//        output that could not be written or closed
//        ("\nError: Can't write parameter file <path>: <reason>\n" on stderr);
//   an allocation failure ends the process with "Out Of Memory\n" and status 1.
// A regular output file is written to a temporary file beside it and renamed into place, so it
// appears whole or not at all and may be the input file itself; it gets the mode of the file it
// replaces, or the mode a plain create gives. Other outputs (/dev/stdout, a pipe) are written
// directly. The reader prints "get_class" on stdout once per input class; nothing else goes there.
int mixsep_main(int argc, char **argv);

// Builds out from in: out is initialised (pass a set that owns nothing), gets in's band count,
// the title "signature set for unsupervised clustering", and, for every subclass of every class of
// in in order, a class titled "Single Model Class" with one subclass of weight 1 holding copies of
// that subclass's means and covariance. Class flags, numbers, types and weights of in are not
// consulted. Every subclass of in must have in->nbands entries per dimension, as every set from
// I_ReadSigSet does (it ignores band counts after the first subclass); nothing beyond that is read.
void mixsep_split(const SigSet *in, SigSet *out);

}  // namespace gmmsig

#endif  // GMMSIG_APP_MIXSEP_CLI_H
