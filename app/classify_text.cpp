// gmmclassify's text path: reads the samples in blocks, scores them and streams the CSV block by
// block, so that neither the input nor the output is ever held whole in memory.
#include <algorithm>
#include <cmath>  // std::isnan
#include <cerrno>
#include <cstring>  // std::strerror
#include <limits>
#include <new>  // std::bad_alloc
#include <string>
#include <vector>

#include "app/cli_common.h"
#include "app/gmmclassify.h"
#include "numerics/parallel/thread_pool.h"
#include "io/textio/sample_reader.h"
#include "io/textio/table_writer.h"  // table_field, shortest_number

namespace gmmsig {
namespace {

// Rows scored and formatted before their text is handed on: bounds the memory of the output.
constexpr std::size_t kRowsPerPart = 1 << 14;
// Samples each thread scores per call of the batch entry.
constexpr std::size_t kScoreChunk = 256;

// Numbers in their shortest round-trip form (the table writer's); every not-a-number reads "nan",
// whatever its sign bit, so that one row never mixes "nan" and "-nan".
void append_number(std::string *out, double v) { *out += shortest_number(v); }

std::string csv_header(const ClassifyOptions &o, const Classifier &classifier) {
  std::string header = "label,loglik";
  if (o.all)
    for (int c = 0; c < classifier.nclasses(); ++c)
      header += "," + table_field("loglik_" + classifier.class_heading(c));
  if (o.posteriors)
    for (int c = 0; c < classifier.nclasses(); ++c)
      header += "," + table_field("posterior_" + classifier.class_heading(c));
  header += '\n';
  return header;
}

}  // namespace

int classify_text(const ClassifyOptions &o, const Classifier &classifier, ThreadPool &pool,
                  SampleReader &reader, const TextSink &write, std::ostream &err) {
  const SigSet &set = classifier.set();
  const int nc = classifier.nclasses();
  const std::size_t nb = static_cast<std::size_t>(set.nbands);
  std::vector<std::string> labels(static_cast<std::size_t>(classifier.nlabels()));
  for (int w = 0; w < classifier.nlabels(); ++w)
    labels[static_cast<std::size_t>(w)] = table_field(classifier.label_text(w));
  std::vector<std::string> lines;
  SampleBlock block;
  for (bool first = true;; first = false) {
    const std::size_t rows = reader.next_block(kRowsPerPart, &block);
    // The band count is judged once rows have been read, so that a text that is no sample table
    // at all is refused for what is wrong in it.
    if (first && reader.ok() && reader.layout().nbands() != set.nbands) {
      err << "gmmclassify: " << o.input.path << " has " << reader.layout().nbands()
          << " bands, the signature set " << o.signatures << " has " << set.nbands << "\n";
      return kExitInput;
    }
    if (first && reader.ok() && !write(csv_header(o, classifier))) {
      err << "gmmclassify: " << o.output << ": cannot write: " << std::strerror(errno) << "\n";
      return kExitOutput;
    }
    if (rows == 0) break;
    lines.assign(rows, std::string());
    parallel_for(pool, rows, [&](std::size_t begin, std::size_t end) {
      std::vector<double> ll(kScoreChunk * static_cast<std::size_t>(nc));
      std::vector<int> winners(kScoreChunk);
      std::vector<double> post(o.posteriors ? kScoreChunk * static_cast<std::size_t>(nc) : 0);
      for (std::size_t r = begin; r < end; r += kScoreChunk) {
        const std::size_t count = std::min(kScoreChunk, end - r);
        SampleWindow window;
        window.samples = block.values.data() + r * nb;
        window.count = count;
        Decisions out;
        out.winners = winners.data();
        out.loglik = ll.data();
        out.posteriors = o.posteriors ? post.data() : nullptr;
        if (classifier.decide(window, out) != GMMSIG_OK) throw std::bad_alloc();
        for (std::size_t s = 0; s < count; ++s) {
          const double *l = ll.data() + s * static_cast<std::size_t>(nc);
          const int w = winners[s];
          std::string &line = lines[r + s];
          if (w >= 0) line += labels[static_cast<std::size_t>(w)];
          line += ',';
          // The largest class log-likelihood (the winner's, unless the sample is rejected or
          // labelled by component).
          const int best = largest_number(l, nc);
          append_number(&line, best >= 0 ? l[best] : std::numeric_limits<double>::quiet_NaN());
          if (o.all) {
            for (int c = 0; c < nc; ++c) {
              line += ',';
              append_number(&line, l[c]);
            }
          }
          if (o.posteriors) {
            for (int c = 0; c < nc; ++c) {
              line += ',';
              append_number(&line, post[s * static_cast<std::size_t>(nc) + c]);
            }
          }
          line += '\n';
        }
      }
    });
    std::string text;
    for (const std::string &line : lines) text += line;
    if (!write(text)) {
      err << "gmmclassify: " << o.output << ": cannot write: " << std::strerror(errno) << "\n";
      return kExitOutput;
    }
  }
  if (!reader.ok()) {
    err << "gmmclassify: " << format_text_error(o.input.path, reader.error()) << "\n";
    return kExitInput;
  }
  return kExitOk;
}

}  // namespace gmmsig
