// mixsep: every Gaussian component of every class becomes a single-component class of its own.
#include "app/mixsep_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/output_file/output_file.h"
#include "sigset/sigfile.h"

namespace {

void usage(const char *program) {
  std::fprintf(stderr, "\nUsage: %s InputParameters OutputParameters", program);
  std::fprintf(stderr, "\n\n%s separates GMM components into individual classes.", program);
  std::fprintf(stderr, "\nThis can be useful for unsupervised segmentation applications.\n\n");
}

void cannot_open(const char *path) {
  std::fprintf(stderr, "\nError: Can't open parameter file %s", path);
}

}  // namespace

namespace gmmsig {

void mixsep_split(const SigSet *in, SigSet *out) {
  I_InitSigSet(out);
  I_SigSetNBands(out, in->nbands);
  I_SetSigTitle(out, "signature set for unsupervised clustering");
  const int nbands = in->nbands;
  for (int i = 0; i < in->nclasses; i++) {
    const ClassSig *from_class = &in->classes[i];
    for (int j = 0; j < from_class->nsubclasses; j++) {
      const SubSig *from = &from_class->subsigs[j];
      ClassSig *C = I_NewClassSig(out);
      I_SetClassTitle(C, "Single Model Class");
      SubSig *Sp = I_NewSubSig(out, C);
      Sp->pi = 1.0;
      for (int b = 0; b < nbands; b++) Sp->means[b] = from->means[b];
      for (int b = 0; b < nbands; b++)
        for (int b2 = 0; b2 < nbands; b2++) Sp->covar[b][b2] = from->covar[b][b2];
    }
  }
}

int mixsep_main(int argc, char **argv) {
  if (argc != 3) {
    usage(argc > 0 && argv[0] != nullptr ? argv[0] : "mixsep");
    return 255;
  }
  const char *input_path = argv[1];
  const char *output_path = argv[2];

  std::FILE *input = std::fopen(input_path, "r");
  if (input == nullptr) {
    cannot_open(input_path);
    return 255;
  }
  SigSet in;
  int cut = 0;
  gmmsig_read_sigset_checked(input, &in, &cut);
  // The reader takes a read error for the end of input; a directory, say, opens but cannot be
  // read, and must not pass for an empty signature set.
  if (std::ferror(input)) {
    const int error = errno;
    std::fclose(input);
    std::fprintf(stderr, "\nError: Can't read parameter file %s: %s\n", input_path,
                 std::strerror(error));
    gmmsig_sigset_release(&in);
    return 255;
  }
  std::fclose(input);
  // A word beyond the reader's cap (a file without white space, such as /dev/zero) is no
  // signature set; splitting what came before it would pass for success.
  if (cut) {
    std::fprintf(stderr,
                 "\nError: Can't read parameter file %s: a word longer than %d bytes; not a "
                 "signature-set file\n",
                 input_path, GMMSIG_READ_MAX_WORD);
    gmmsig_sigset_release(&in);
    return 255;
  }
  // The reader's "get_class" lines come before anything written to an output that is stdout.
  std::fflush(stdout);

  SigSet out;
  mixsep_split(&in, &out);

  // Written in full to a temporary file and renamed into place only when every write and the
  // close succeeded: a failed run leaves the old output (which may be the input) untouched.
  int status = 0;
  OutputFile output(output_path);
  if (!output.open()) {
    cannot_open(output_path);
    status = 255;
  } else {
    I_WriteSigSet(output.stream(), &out);
    if (!output.commit()) {
      std::fprintf(stderr, "\nError: Can't write parameter file %s: %s\n", output_path,
                   std::strerror(errno));
      status = 255;
    }
  }
  gmmsig_sigset_release(&in);
  gmmsig_sigset_release(&out);
  return status;
}

}  // namespace gmmsig
