// Fuzz target: the class,prior table parser on arbitrary bytes, against one of three small sets
// (the first byte chooses: distinct class numbers; shared numbers with distinct titles; one number
// and one title for every class, as mixsep writes them, which only positions reach). A refused
// table gives exactly one message that starts with the table's name and leaves the priors
// untouched; an accepted one gives valid priors, no message, and writes a table that parses back
// to the same doubles, bit for bit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application/decision/decision.h"
#include "fuzz_support.h"
#include "sigset/sigset.h"

namespace {

void collect(void *user, const char *text) {
  static_cast<std::vector<std::string> *>(user)->push_back(text);
}

// Three classes; shared numbers make the table name them by title, shared titles by position.
struct Classes {
  explicit Classes(int kind) {
    I_InitSigSet(&set);
    I_SigSetNBands(&set, 1);
    const long numbers[3][3] = {{10, 20, 30}, {10, 10, 30}, {0, 0, 0}};
    const char *titles[3][3] = {{"water", "forest, \"dense\"", "7"},
                                {"water", "forest, \"dense\"", "crops"},
                                {"Single Model Class", "Single Model Class", "Single Model Class"}};
    for (int c = 0; c < 3; ++c) {
      ClassSig *cls = I_NewClassSig(&set);
      cls->classnum = numbers[kind][c];
      I_SetClassTitle(cls, titles[kind][c]);
    }
  }
  ~Classes() { gmmsig_sigset_release(&set); }
  SigSet set;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Classes classes(data[0] % 3);
  const SigSet *S = &classes.set;
  const char *text = reinterpret_cast<const char *>(data + 1);
  double priors[3] = {-7.0, -7.0, -7.0};
  std::vector<std::string> messages;
  const int status = gmmsig_parse_priors(text, size - 1, "t.csv", S, priors, collect, &messages);
  if (status == GMMSIG_REJECTED) {
    if (messages.size() != 1 || messages[0].rfind("t.csv", 0) != 0) std::abort();
    for (double p : priors)
      if (p != -7.0) std::abort();
    return 0;
  }
  if (status != GMMSIG_OK || !messages.empty() || gmmsig_check_priors(priors, 3) != GMMSIG_OK)
    std::abort();
  gmmsig::fuzz::OutputText out;
  if (gmmsig_write_priors(out.get(), S, priors) != GMMSIG_OK) std::abort();
  const std::string written = out.text();
  double back[3];
  if (gmmsig_parse_priors(written.data(), written.size(), "w.csv", S, back, collect, &messages) !=
          GMMSIG_OK ||
      std::memcmp(back, priors, sizeof priors) != 0)
    std::abort();
  return 0;
}
