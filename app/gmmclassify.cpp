// gmmclassify: scores samples against a signature set. Text in gives CSV out; a raster in gives a
// label raster out (optionally every class's log-likelihood and a colour preview), read, scored on
// every core and written strip by strip so that memory stays bounded.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>  // std::to_chars: shortest text that reads back to the same double
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "app/cli_common.h"
#include "app/output_file.h"
#include "classify/scoring.h"
#include "rasterio/raster.h"
#include "sigset/sigset.h"
#include "textio/sample_text.h"

namespace gmmsig {
namespace {

struct ClassifyOptions {
  std::string signatures, input, output, format = "auto", label = "position";
  std::string class_column, weight_column, bands, loglik, preview, preview_bands;
  std::string raster_format = "GTiff";
  bool all = false;
  int threads = 0;
};

struct Scorer {
  const SigSet *set;
  bool classnum_labels;

  int nclasses() const { return set->nclasses; }

  // Scores `count` consecutive samples (nbands values each) into ll, nclasses entries per sample,
  // on the calling thread; the values are those ClassLogLikelihood gives, bit for bit.
  void score_batch(const double *samples, std::size_t count, double *ll) const {
    if (ClassLogLikelihood_batch(samples, static_cast<int>(count), ll, set, 1) != 0)
      for (std::size_t s = 0; s < count; ++s)
        ClassLogLikelihood(samples + s * static_cast<std::size_t>(set->nbands),
                           ll + s * static_cast<std::size_t>(set->nclasses), set);
  }

  // The position of the largest of a sample's nclasses values that is a number (ties go to the
  // first class), or -1 when every value is not a number.
  int best_of(const double *ll) const {
    int best = -1;
    for (int c = 0; c < set->nclasses; ++c) {
      if (std::isnan(ll[c])) continue;
      if (best < 0 || ll[c] > ll[best]) best = c;
    }
    return best;
  }

  // A sample is classified when some class gives it a likelihood above 0 (a log above -inf).
  static bool classified(int best, const double *ll) {
    return best >= 0 && ll[best] > -std::numeric_limits<double>::infinity();
  }

  long label_of(int best) const {
    if (best < 0) return 0;
    return classnum_labels ? set->classes[best].classnum : best + 1;
  }
};

// Samples each thread scores per call of the batch entry.
constexpr std::size_t kScoreChunk = 256;

// Runs body(begin, end) over [0, n) split into contiguous parts, one per thread.
template <typename Body>
void parallel_for(std::size_t n, int threads, Body body) {
  const std::size_t parts = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(threads), n / 256 + 1));
  if (parts == 1) {
    body(std::size_t{0}, n);
    return;
  }
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < parts; ++t)
    pool.emplace_back(body, n * t / parts, n * (t + 1) / parts);
  for (std::thread &th : pool) th.join();
}

void append_number(std::string *out, double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

int classify_text(const ClassifyOptions &o, const SigSet &set, const Scorer &scorer, int threads,
                  std::ostream &out, std::ostream &err) {
  SampleTable table;
  TextError error;
  if (!read_sample_file(o.input, {o.class_column, o.weight_column}, &table, &error)) {
    err << "gmmclassify: " << format_text_error(o.input, error) << "\n";
    return kExitInput;
  }
  if (table.nbands != set.nbands) {
    err << "gmmclassify: " << o.input << " has " << table.nbands << " bands, the signature set "
        << o.signatures << " has " << set.nbands << "\n";
    return kExitInput;
  }
  const int nc = set.nclasses;
  const std::size_t n = table.rows();
  std::vector<std::string> lines(n);
  parallel_for(n, threads, [&](std::size_t begin, std::size_t end) {
    std::vector<double> chunk(kScoreChunk * static_cast<std::size_t>(nc));
    for (std::size_t r = begin; r < end; ++r) {
      if ((r - begin) % kScoreChunk == 0)
        scorer.score_batch(table.values.data() + r * table.nbands,
                           std::min(kScoreChunk, end - r), chunk.data());
      double *ll = chunk.data() + (r - begin) % kScoreChunk * nc;
      const int best = scorer.best_of(ll);
      std::string &line = lines[r];
      if (Scorer::classified(best, ll)) line += std::to_string(scorer.label_of(best));
      line += ',';
      append_number(&line, best >= 0 ? ll[best] : std::numeric_limits<double>::quiet_NaN());
      if (o.all) {
        for (int c = 0; c < nc; ++c) {
          line += ',';
          append_number(&line, ll[c]);
        }
      }
      line += '\n';
    }
  });
  std::string header = "label,loglik";
  if (o.all) {
    for (int c = 0; c < nc; ++c)
      header += ",loglik_" + std::to_string(scorer.classnum_labels ? set.classes[c].classnum
                                                                   : c + 1);
  }
  header += '\n';
  if (o.output == "-") {
    out << header;
    for (const std::string &line : lines) out << line;
    return kExitOk;
  }
  OutputFile file(o.output);
  if (!file.open()) {
    err << "gmmclassify: " << o.output << ": cannot create: " << std::strerror(errno) << "\n";
    return kExitOutput;
  }
  std::fputs(header.c_str(), file.stream());
  for (const std::string &line : lines) std::fwrite(line.data(), 1, line.size(), file.stream());
  if (!file.commit()) {
    err << "gmmclassify: " << o.output << ": cannot write: " << std::strerror(errno) << "\n";
    return kExitOutput;
  }
  return kExitOk;
}

// Colours of the preview, one per label (entry 0, nodata and unclassified, is black).
std::vector<unsigned char> preview_palette(const SigSet &set, const std::vector<int> &mean_bands) {
  const int nc = set.nclasses;
  std::vector<unsigned char> rgb(3 * static_cast<std::size_t>(nc + 1), 0);
  if (mean_bands.empty()) {
    // Hues a golden angle apart stay distinct for any number of classes; saturation and value
    // cycle so that classes close in hue still differ in strength and brightness.
    for (int c = 0; c < nc; ++c) {
      const double h = std::fmod(c * 137.50776405, 360.0) / 60.0;
      const double v = (c % 3 == 0) ? 0.95 : (c % 3 == 1) ? 0.75 : 0.55;
      const double s = (c / 3) % 2 == 0 ? 0.7 : 0.45;
      const double chroma = v * s, x = chroma * (1 - std::fabs(std::fmod(h, 2.0) - 1));
      double r = 0, g = 0, b = 0;
      switch (static_cast<int>(h)) {
        case 0: r = chroma; g = x; break;
        case 1: r = x; g = chroma; break;
        case 2: g = chroma; b = x; break;
        case 3: g = x; b = chroma; break;
        case 4: r = x; b = chroma; break;
        default: r = chroma; b = x; break;
      }
      const double m = v - chroma;
      const double out[3] = {r + m, g + m, b + m};
      for (int k = 0; k < 3; ++k)
        rgb[3 * (c + 1) + k] = static_cast<unsigned char>(std::lround(255.0 * out[k]));
    }
    return rgb;
  }
  // A class shows its mixture mean in the three bands, each band stretched linearly from the
  // smallest to the largest class mean.
  std::vector<double> means(3 * static_cast<std::size_t>(nc), 0.0);
  for (int c = 0; c < nc; ++c) {
    const ClassSig &cls = set.classes[c];
    double wsum = 0.0;
    for (int s = 0; s < cls.nsubclasses; ++s) wsum += cls.subsigs[s].pi;
    for (int k = 0; k < 3; ++k) {
      double m = 0.0;
      for (int s = 0; s < cls.nsubclasses; ++s) {
        const double w = wsum > 0.0 ? cls.subsigs[s].pi / wsum : 1.0 / cls.nsubclasses;
        m += w * cls.subsigs[s].means[mean_bands[k] - 1];
      }
      means[3 * c + k] = m;
    }
  }
  for (int k = 0; k < 3; ++k) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int c = 0; c < nc; ++c) {
      lo = std::min(lo, means[3 * c + k]);
      hi = std::max(hi, means[3 * c + k]);
    }
    for (int c = 0; c < nc; ++c) {
      const double t = hi > lo ? (means[3 * c + k] - lo) / (hi - lo) : 0.5;
      rgb[3 * (c + 1) + k] = static_cast<unsigned char>(std::lround(255.0 * t));
    }
  }
  return rgb;
}

GDALDataType label_type(const SigSet &set, bool classnum_labels) {
  long lo = 0, hi = set.nclasses;
  if (classnum_labels) {
    hi = 0;
    for (int c = 0; c < set.nclasses; ++c) {
      lo = std::min(lo, set.classes[c].classnum);
      hi = std::max(hi, set.classes[c].classnum);
    }
  }
  if (lo >= 0) return hi <= 255 ? GDT_Byte : hi <= 65535 ? GDT_UInt16 : GDT_UInt32;
  return lo >= -32768 && hi <= 32767 ? GDT_Int16 : GDT_Int32;
}

int classify_raster(const ClassifyOptions &o, const SigSet &set, const Scorer &scorer,
                    int threads, std::ostream &err) {
  raster_init();
  std::string error;
  std::unique_ptr<RasterInput> image = RasterInput::open(o.input, &error);
  if (!image) {
    err << "gmmclassify: " << o.input << ": " << error << "\n";
    return kExitInput;
  }
  std::vector<int> bands;
  if (o.bands.empty()) {
    for (int b = 1; b <= image->band_count(); ++b) bands.push_back(b);
  } else if (!parse_band_list(o.bands, image->band_count(), &bands, &error)) {
    err << "gmmclassify: --bands: " << error << "\n";
    return kExitUsage;
  }
  const int nb = static_cast<int>(bands.size());
  if (nb != set.nbands) {
    err << "gmmclassify: " << o.input << " has " << nb << (o.bands.empty() ? "" : " selected")
        << " bands, the signature set " << o.signatures << " has " << set.nbands << "\n";
    return kExitInput;
  }
  std::vector<int> mean_bands;
  if (!o.preview_bands.empty()) {
    if (!parse_band_list(o.preview_bands, set.nbands, &mean_bands, &error) ||
        mean_bands.size() != 3) {
      err << "gmmclassify: --preview-bands: "
          << (mean_bands.size() != 3 && error.empty() ? "give three bands" : error) << "\n";
      return kExitUsage;
    }
  }
  if (scorer.classnum_labels) {
    for (int c = 0; c < set.nclasses; ++c) {
      const long num = set.classes[c].classnum;
      if (num == 0 || num < INT32_MIN || num > INT32_MAX) {
        err << "gmmclassify: " << o.signatures << ": class " << c + 1 << " has class number "
            << num << "; --label classnum on a raster needs numbers other than 0 (the label of "
            << "nodata) that fit in 32 bits\n";
        return kExitInput;
      }
    }
  }

  // Outputs go to temporary files beside their targets and are renamed only when all are done.
  const std::vector<std::string> tiff = {"COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER"};
  const std::vector<std::string> out_options =
      o.raster_format == "GTiff" ? tiff : std::vector<std::string>();
  const char *out_format = o.raster_format.c_str();
  OutputFile label_file(o.output);
  std::unique_ptr<OutputFile> loglik_file, preview_file, rgb_file;
  // GDAL seeks in the files it writes, so rasters go to regular files only: the TIFF writer
  // never gives up on a device such as /dev/full.
  auto prepare = [&](OutputFile &f) {
    if (!f.open() || !f.close_stream()) {
      err << "gmmclassify: " << f.path() << ": cannot create: " << std::strerror(errno) << "\n";
      return false;
    }
    if (f.direct()) {
      err << "gmmclassify: " << f.path() << ": cannot write a raster there: not a regular file\n";
      return false;
    }
    return true;
  };
  if (!prepare(label_file)) return kExitOutput;
  std::unique_ptr<RasterOutput> labels = RasterOutput::create(
      label_file.write_path(), out_format, *image, 1, label_type(set, scorer.classnum_labels),
      out_options, &error);
  if (!labels || !labels->set_nodata(0, &error)) {
    err << "gmmclassify: " << o.output << ": " << error << "\n";
    return kExitOutput;
  }
  const std::vector<unsigned char> palette = preview_palette(set, mean_bands);
  const GDALDataType type = label_type(set, scorer.classnum_labels);
  if (!scorer.classnum_labels && (type == GDT_Byte || type == GDT_UInt16)) {
    // Viewers show the labels in the colours of the preview.
    GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
    for (int c = 0; c <= set.nclasses; ++c) {
      const GDALColorEntry entry = {palette[3 * c], palette[3 * c + 1], palette[3 * c + 2], 255};
      GDALSetColorEntry(table, c, &entry);
    }
    const CPLErr set_err = GDALSetRasterColorTable(GDALGetRasterBand(labels->handle(), 1), table);
    GDALDestroyColorTable(table);
    if (set_err != CE_None) {
      err << "gmmclassify: " << o.output << ": " << gdal_error("cannot store the colour table")
          << "\n";
      return kExitOutput;
    }
  }
  std::unique_ptr<RasterOutput> loglik, rgb;
  if (!o.loglik.empty()) {
    loglik_file.reset(new OutputFile(o.loglik));
    if (!prepare(*loglik_file)) return kExitOutput;
    loglik = RasterOutput::create(loglik_file->write_path(), out_format, *image, set.nclasses,
                                  GDT_Float32, out_options, &error);
    if (!loglik || !loglik->set_nodata(std::numeric_limits<double>::quiet_NaN(), &error)) {
      err << "gmmclassify: " << o.loglik << ": " << error << "\n";
      return kExitOutput;
    }
  }
  if (!o.preview.empty()) {
    // The picture is first written strip by strip as a GeoTIFF, then copied into PNG, which GDAL
    // can only write in one go from another raster.
    preview_file.reset(new OutputFile(o.preview));
    rgb_file.reset(new OutputFile(o.preview + ".rgb.tif"));
    if (!prepare(*preview_file) || !prepare(*rgb_file)) return kExitOutput;
    rgb = RasterOutput::create(rgb_file->write_path(), "GTiff", *image, 3, GDT_Byte, tiff, &error);
    if (!rgb) {
      err << "gmmclassify: " << o.preview << ": " << error << "\n";
      return kExitOutput;
    }
  }

  const int width = image->width(), height = image->height();
  const int nc = set.nclasses;
  const int per_pixel = nb * 8 + nc * 4 + 8;
  const int strip = static_cast<int>(std::max<long long>(
      1, std::min<long long>(height, (1LL << 25) / (static_cast<long long>(width) * per_pixel))));
  const std::size_t cap = static_cast<std::size_t>(strip) * width;
  std::vector<double> pixels(cap * nb);
  std::vector<unsigned char> valid(cap);
  std::vector<std::int32_t> label_rows(cap);
  std::vector<int> winners(cap);
  std::vector<float> loglik_rows(loglik ? cap * nc : 0);
  std::vector<unsigned char> rgb_rows(rgb ? cap * 3 : 0);
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(nc) + 1, 0);
  for (int row = 0; row < height; row += strip) {
    const int nrows = std::min(strip, height - row);
    const std::size_t n = static_cast<std::size_t>(nrows) * width;
    if (!image->read_rows(bands, row, nrows, pixels.data(), valid.data(), &error)) {
      err << "gmmclassify: " << o.input << ": " << error << "\n";
      return kExitInput;
    }
    parallel_for(n, threads, [&](std::size_t begin, std::size_t end) {
      std::vector<double> chunk(kScoreChunk * static_cast<std::size_t>(nc));
      for (std::size_t p = begin; p < end; ++p) {
        // Pixels without data are scored with the others and their values replaced.
        if ((p - begin) % kScoreChunk == 0)
          scorer.score_batch(pixels.data() + p * nb, std::min(kScoreChunk, end - p), chunk.data());
        double *ll = chunk.data() + (p - begin) % kScoreChunk * nc;
        int best = -1;
        if (valid[p]) {
          best = scorer.best_of(ll);
          if (!Scorer::classified(best, ll)) best = -1;
        } else {
          std::fill(ll, ll + nc, std::numeric_limits<double>::quiet_NaN());
        }
        winners[p] = best;
        label_rows[p] = static_cast<std::int32_t>(scorer.label_of(best));
        if (loglik)
          for (int c = 0; c < nc; ++c) loglik_rows[p * nc + c] = static_cast<float>(ll[c]);
        if (rgb) std::copy_n(&palette[3 * static_cast<std::size_t>(best + 1)], 3, &rgb_rows[3 * p]);
      }
    });
    // Positions, not labels, are counted, so that classes sharing a class number stay apart.
    for (std::size_t p = 0; p < n; ++p)
      if (valid[p]) ++counts[static_cast<std::size_t>(winners[p] + 1)];
    if (!labels->write_rows(row, nrows, label_rows.data(), GDT_Int32, &error) ||
        (loglik && !loglik->write_rows(row, nrows, loglik_rows.data(), GDT_Float32, &error)) ||
        (rgb && !rgb->write_rows(row, nrows, rgb_rows.data(), GDT_Byte, &error))) {
      err << "gmmclassify: " << error << "\n";
      return kExitOutput;
    }
  }
  if (!labels->close(&error)) {
    err << "gmmclassify: " << o.output << ": " << error << "\n";
    return kExitOutput;
  }
  if (loglik && !loglik->close(&error)) {
    err << "gmmclassify: " << o.loglik << ": " << error << "\n";
    return kExitOutput;
  }
  if (rgb && (!rgb->close(&error) || !copy_raster(rgb_file->write_path(),
                                                   preview_file->write_path(), "PNG", &error))) {
    err << "gmmclassify: " << o.preview << ": " << error << "\n";
    return kExitOutput;
  }
  OutputFile *files[] = {&label_file, loglik_file.get(), preview_file.get()};
  for (OutputFile *f : files) {
    if (f != nullptr && !f->commit()) {
      err << "gmmclassify: " << f->path() << ": cannot write: " << std::strerror(errno) << "\n";
      return kExitOutput;
    }
  }
  std::size_t segments = 0;
  for (int c = 1; c <= nc; ++c) segments += counts[static_cast<std::size_t>(c)] > 0;
  err << "gmmclassify: " << o.output << ": " << width << " x " << height << " pixels, "
      << segments << " of " << nc << " classes present";
  if (counts[0] > 0) err << ", " << counts[0] << " valid pixels unclassified";
  err << "\n";
  return kExitOk;
}

}  // namespace

int gmmclassify_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  ClassifyOptions o;
  CLI::App app{"Scores every sample of INPUT against the classes of the signature set SIGNATURES\n"
               "and writes the winning class of each: text in gives CSV out, a raster in gives a\n"
               "label raster (GeoTIFF) out.",
               "gmmclassify"};
  app.footer(std::string("CSV output: a header line, then per sample 'label,loglik' (the winner "
                         "and its log-likelihood),\nwith --all followed by every class's "
                         "log-likelihood. A sample that no class can score has an\nempty label. "
                         "Label rasters have the input's size, geotransform and projection; "
                         "nodata\npixels (a band used at nodata or not finite) get label 0.\n") +
             kExitStatusHelp);
  app.set_version_flag("--version", std::string("gmmclassify ") + GMMSIG_VERSION);
  app.add_option("SIGNATURES", o.signatures, "signature-set file")->required();
  app.add_option("INPUT", o.input, "samples: delimited text, or a raster")->required();
  app.add_option("OUTPUT", o.output, "CSV file (- for standard output), or label raster")
      ->required();
  app.add_option("--input-format", o.format,
                 "text, raster, or auto (.txt .csv .tsv .dat and - are text)")
      ->check(CLI::IsMember({"auto", "text", "raster"}))
      ->capture_default_str();
  app.add_option("--label", o.label,
                 "position: the class's position in the set, from 1; classnum: its class number")
      ->check(CLI::IsMember({"position", "classnum"}))
      ->capture_default_str();
  app.add_flag("--all", o.all, "text: add every class's log-likelihood to each line");
  app.add_option("--class-column", o.class_column,
                 "text: a column that is not a band (so a training file can be classified as is)");
  app.add_option("--weight-column", o.weight_column, "text: another column that is not a band");
  app.add_option("--bands", o.bands, "raster: bands to use, e.g. 1,2,5 (default: all)");
  app.add_option("--loglik", o.loglik,
                 "raster: also write a GeoTIFF with one Float32 band of log-likelihood per class "
                 "(nodata NaN)");
  app.add_option("--preview", o.preview, "raster: also write the labels as a colour PNG picture");
  app.add_option("--preview-bands", o.preview_bands,
                 "colour each class by its mean in these three bands (red,green,blue) instead "
                 "of a distinct colour");
  app.add_option("--format", o.raster_format,
                 "raster: GDAL format of the label and --loglik rasters; one that GDAL creates "
                 "row by row as a single file (GTiff, HFA, netCDF, ...)")
      ->capture_default_str();
  app.add_option("--threads", o.threads, "threads that score; 0 = all cores")
      ->check(CLI::Range(0, 1024))
      ->capture_default_str();
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e, out, err);
    return code == 0 ? kExitOk : kExitUsage;
  }
  InputKind kind;
  input_kind(o.format, o.input, &kind);
  if (kind == InputKind::text && (!o.bands.empty() || !o.loglik.empty() || !o.preview.empty() ||
                                  !o.preview_bands.empty() || o.raster_format != "GTiff")) {
    err << "gmmclassify: --bands, --format, --loglik, --preview and --preview-bands apply to "
           "raster input only\n";
    return kExitUsage;
  }
  if (kind == InputKind::raster && (o.all || !o.class_column.empty() || !o.weight_column.empty())) {
    err << "gmmclassify: --all, --class-column and --weight-column apply to text input only\n";
    return kExitUsage;
  }
  if (!o.preview_bands.empty() && o.preview.empty()) {
    err << "gmmclassify: --preview-bands needs --preview\n";
    return kExitUsage;
  }
  if (kind == InputKind::raster && o.output == "-") {
    err << "gmmclassify: a label raster cannot go to standard output\n";
    return kExitUsage;
  }
  int threads = o.threads;
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  SigSet set;
  std::string error;
  if (!read_signature_file(o.signatures, &set, &error)) {
    err << "gmmclassify: " << error << "\n";
    return kExitInput;
  }
  ClassLogLikelihood_init(&set);
  const Scorer scorer{&set, o.label == "classnum"};
  const int status = kind == InputKind::text ? classify_text(o, set, scorer, threads, out, err)
                                             : classify_raster(o, set, scorer, threads, err);
  release_sigset(&set);
  return status;
}

}  // namespace gmmsig

#ifndef GMMSIG_TOOL_LIBRARY
int main(int argc, char **argv) {
  return gmmsig::tool_main(argc, argv, gmmsig::gmmclassify_run, "gmmclassify");
}
#endif
