// Fuzz target: the band record. The input, read as a signature file, must never break the record
// reader. Then the input's bytes become the descriptions of a record (split at every 0 byte, each
// band's position the length of its piece plus one) written after a fixed set: the set read from
// that text must be the set read without the record (exact text alike), and the record read back
// must be the one written, every description byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sigset/band_record.h"
#include "sigset/sigfile.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char kSet[] =
    "title: fuzz\nnbands: 1\nclass:\n classnum: 1\n classtitle: c\n classtype: 1\n"
    " subclass:\n  pi: 1\n  means: 0\n  covar:\n    1\n endsubclass:\nendclass:\n";

std::string exact_text_of(const std::string &text) {
  SigSet S;
  gmmsig::fuzz::InputStream in(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  if (gmmsig_read_sigset(in.get(), &S, nullptr, nullptr) != GMMSIG_OK) std::abort();
  gmmsig::fuzz::OutputText out;
  if (gmmsig_write_sigset_exact(out.get(), &S) != GMMSIG_OK) std::abort();
  gmmsig_sigset_release(&S);
  return out.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  GmmsigBandRecord r;
  gmmsig_band_record_init(&r);
  {
    gmmsig::fuzz::InputStream in(data, size);
    if (gmmsig_band_record_read(in.get(), 3, &r, nullptr, nullptr) != GMMSIG_OK) std::abort();
    gmmsig_band_record_release(&r);
  }

  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size && pieces.size() <= 64; ++i) {
    if (data[i] == 0)
      pieces.emplace_back();
    else
      pieces.back() += static_cast<char>(data[i]);
  }
  std::vector<int> positions;
  std::vector<const char *> descriptions;
  for (const std::string &p : pieces) {
    positions.push_back(static_cast<int>(p.size()) + 1);
    descriptions.push_back(p.c_str());
  }
  const int n = static_cast<int>(pieces.size());
  if (gmmsig_band_record_set(&r, n, positions.data(), descriptions.data()) != GMMSIG_OK)
    std::abort();
  gmmsig::fuzz::OutputText line;
  if (gmmsig_band_record_write(line.get(), &r) != GMMSIG_OK) std::abort();
  gmmsig_band_record_release(&r);
  // The record's band count must be the set's for the reader to take it: a set of n bands.
  std::string set = kSet;
  set.replace(set.find("nbands: 1"), 9, "nbands: " + std::to_string(n));
  const std::string text = set + line.text();
  if (exact_text_of(text) != exact_text_of(set)) {
    std::fprintf(stderr, "the record changed the set\n%s", text.c_str());
    std::abort();
  }
  gmmsig::fuzz::InputStream in(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  std::string notes;
  if (gmmsig_band_record_read(
          in.get(), n, &r,
          [](void *user, const char *t) { static_cast<std::string *>(user)->append(t); },
          &notes) != GMMSIG_OK ||
      r.nbands != n) {
    std::fprintf(stderr, "record not read back: %s\n%s", notes.c_str(), text.c_str());
    std::abort();
  }
  for (int i = 0; i < n; ++i)
    if (r.positions[i] != positions[i] || pieces[i] != r.descriptions[i]) {
      std::fprintf(stderr, "band %d read back differently\n%s", i + 1, text.c_str());
      std::abort();
    }
  gmmsig_band_record_release(&r);
  return 0;
}
