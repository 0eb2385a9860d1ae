// Fuzz target: mixsep on arbitrary input. The split of the set read from the bytes must have one
// class per input subclass, each a single component of weight 1 holding bit-identical copies of
// that subclass's means and covariance; and the whole program, run in-process on the same bytes as
// a file, must succeed and write exactly the text of that split.
#include <unistd.h>  // unlink, rmdir

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "app/mixsep_cli.h"
#include "sigset/sigfile.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// As in the round-trip target: sets whose text would run to megabytes are only split, not written.
constexpr long long kMaxWrittenElements = 1 << 16;
// Splitting copies every element and the check compares them all: a 4 KB input can declare 177
// subclasses of 512 bands, some 46 million elements, which takes seconds under the sanitizers.
// The read target covers such inputs; here they are read and released only.
constexpr long long kMaxSplitElements = 1 << 20;

// One scratch directory per process for the program's input and output files.
struct Scratch {
  std::string dir, input, output;
  Scratch() {
    char name[] = "/tmp/gmmsig-mixsep-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    dir = name;
    input = dir + "/in.sig";
    output = dir + "/out.sig";
  }
  ~Scratch() {
    unlink(input.c_str());
    unlink(output.c_str());
    rmdir(dir.c_str());
  }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_split(const SigSet &in, const SigSet &out) {
  const int n = in.nbands;
  if (out.nbands != n) std::abort();
  int o = 0;
  for (int c = 0; c < in.nclasses; ++c) {
    for (int k = 0; k < in.classes[c].nsubclasses; ++k, ++o) {
      if (o >= out.nclasses) std::abort();
      const ClassSig &C = out.classes[o];
      if (C.nsubclasses != 1 || C.classnum != 0 || C.classtype != 1 || C.used != 1 ||
          std::strcmp(I_GetClassTitle(&C), "Single Model Class") != 0)
        std::abort();
      const SubSig &from = in.classes[c].subsigs[k], &to = C.subsigs[0];
      if (to.pi != 1.0) std::abort();
      for (int i = 0; i < n; ++i) {
        if (!same_bits(from.means[i], to.means[i])) std::abort();
        for (int j = 0; j < n; ++j)
          if (!same_bits(from.covar[i][j], to.covar[i][j])) std::abort();
      }
    }
  }
  if (o != out.nclasses) std::abort();
  if (std::strcmp(I_GetSigTitle(&out), "signature set for unsupervised clustering") != 0)
    std::abort();
}

}  // namespace

// The program makes its output durable before renaming it into place. The fuzzer's scratch files
// need no durability, and a disk flush per input would cut the search to a few inputs a second,
// so this binary's fsync does nothing.
extern "C" int fsync(int) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gmmsig::fuzz::silence_stdout();
  static Scratch scratch;

  SigSet in, out;
  {
    gmmsig::fuzz::InputStream stream(data, size);
    I_ReadSigSet(stream.get(), &in);
  }
  if (gmmsig::fuzz::matrix_elements(&in) > kMaxSplitElements) {
    gmmsig_sigset_release(&in);
    return 0;
  }
  gmmsig::mixsep_split(&in, &out);
  check_split(in, out);

  if (gmmsig::fuzz::matrix_elements(&in) <= kMaxWrittenElements) {
    gmmsig::fuzz::OutputText expected;
    I_WriteSigSet(expected.get(), &out);
    const std::string want = expected.text();

    std::FILE *f = std::fopen(scratch.input.c_str(), "wb");
    if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
      std::abort();
    std::string arg0 = "mixsep", arg1 = scratch.input, arg2 = scratch.output;
    char *argv[] = {&arg0[0], &arg1[0], &arg2[0], nullptr};
    if (gmmsig::mixsep_main(3, argv) != 0) std::abort();
    std::ifstream written(scratch.output, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(written)),
                          std::istreambuf_iterator<char>());
    if (got != want) {
      std::fprintf(stderr, "mixsep wrote\n%s--- expected\n%s", got.c_str(), want.c_str());
      std::abort();
    }
  }
  gmmsig_sigset_release(&in);
  gmmsig_sigset_release(&out);
  return 0;
}
