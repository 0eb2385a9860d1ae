// text_draw: reads a delimited-text sample file row by row and keeps a seeded draw of at most
// --max-samples rows per class, as gmmfit does before estimating; prints what it kept. Used by
// bench/memory_bound.sh to show that the memory of reading text is bounded by the samples kept,
// not by the file.
//
//   text_draw FILE [--class-column C] [--weight-column W] [--max-samples N] [--seed S]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "application/sampling/reservoir.h"
#include "io/textio/sample_reader.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: text_draw FILE [--class-column C] [--weight-column W] "
                 "[--max-samples N] [--seed S]\n");
    return 2;
  }
  const std::string path = argv[1];
  gmmsig::TextReadOptions options;
  unsigned long long cap = 50000, seed = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--class-column"))
      options.class_column = argv[i + 1];
    else if (!std::strcmp(argv[i], "--weight-column"))
      options.weight_column = argv[i + 1];
    else if (!std::strcmp(argv[i], "--max-samples"))
      cap = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--seed"))
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "text_draw: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  gmmsig::SampleReader reader;
  if (!reader.open(path, options)) {
    std::fprintf(stderr, "text_draw: %s\n",
                 gmmsig::format_text_error(path, reader.error()).c_str());
    return 3;
  }
  gmmsig::ClassReservoirs draw(reader.layout().nbands(), cap, seed);
  gmmsig::TextRow row;
  while (reader.next(&row))
    draw.add(row.class_index, row.values, row.weight, static_cast<std::uint64_t>(row.line));
  if (!reader.ok()) {
    std::fprintf(stderr, "text_draw: %s\n",
                 gmmsig::format_text_error(path, reader.error()).c_str());
    return 3;
  }
  draw.finish();
  const std::vector<gmmsig::TextClass> classes = reader.classes();
  for (const auto &kv : draw) {
    const long number = kv.first < 0 ? 1 : classes[static_cast<std::size_t>(kv.first)].number;
    std::printf("class %ld: %zu samples kept of %llu\n", number, kv.second.size(),
                static_cast<unsigned long long>(kv.second.seen()));
  }
  return 0;
}
