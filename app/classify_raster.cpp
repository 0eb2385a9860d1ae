// gmmclassify's raster path: creates the label raster and the optional rasters beside it, runs
// the image through the classifier window by window (full-width strips, or for wide images
// tiles of a bounded size read by input blocks), and commits every output together.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <climits>  // NAME_MAX
#include <cstring>
#include <limits>
#include <memory>
#include <unistd.h>  // unlink

#include <cpl_string.h>  // CSLAddString

#include "app/cli_common.h"
#include "app/gmmclassify.h"
#include "app/output_file.h"
#include "app/raster_formats.h"
#include "parallel/thread_pool.h"
#include "rasterio/raster.h"

namespace gmmsig {
namespace {

// Bytes of working buffers a window may take: pixels, scores and outputs together.
constexpr long long kWindowBudget = 1LL << 25;
// Tile edge of wide outputs; their windows are whole rows of tiles.
constexpr int kTile = 256;
// Samples each thread decides per call.
constexpr std::size_t kScoreChunk = 256;

constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();

// The outputs of a run, in the order of the list the caller opened: label, then each optional
// one that was asked for.
struct Outputs {
  OutputFile *label = nullptr, *loglik = nullptr, *posterior = nullptr, *confidence = nullptr,
             *preview = nullptr;
};

Outputs assign_outputs(const ClassifyOptions &o, const std::vector<OutputFile *> &files) {
  Outputs out;
  std::size_t i = 0;
  out.label = files[i++];
  if (!o.loglik.empty()) out.loglik = files[i++];
  if (!o.posterior.empty()) out.posterior = files[i++];
  if (!o.confidence.empty()) out.confidence = files[i++];
  if (!o.preview.empty()) out.preview = files[i++];
  return out;
}

// Colours of the labels, entry w + 1 for winner w; entry 0 (no data, unclassified) is black and
// the rejected get grey at the end.
std::vector<unsigned char> label_palette(const Classifier &classifier,
                                         const std::vector<int> &mean_bands) {
  const int n = classifier.nlabels();
  std::vector<unsigned char> rgb(3 * static_cast<std::size_t>(n + 2), 0);
  std::fill(rgb.end() - 3, rgb.end(), 128);
  if (mean_bands.empty()) {
    // Hues a golden angle apart stay distinct for any number of labels; saturation and value
    // cycle so that labels close in hue still differ in strength and brightness.
    for (int c = 0; c < n; ++c) {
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
  // A label shows its mean in the three bands, each band stretched linearly from the smallest to
  // the largest label mean.
  std::vector<double> means(3 * static_cast<std::size_t>(n), 0.0);
  for (int c = 0; c < n; ++c) {
    const std::vector<double> mean = classifier.label_mean(c);
    for (int k = 0; k < 3; ++k) means[3 * c + k] = mean[static_cast<std::size_t>(mean_bands[k] - 1)];
  }
  for (int k = 0; k < 3; ++k) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int c = 0; c < n; ++c) {
      lo = std::min(lo, means[3 * c + k]);
      hi = std::max(hi, means[3 * c + k]);
    }
    for (int c = 0; c < n; ++c) {
      const double t = hi > lo ? (means[3 * c + k] - lo) / (hi - lo) : 0.5;
      rgb[3 * (c + 1) + k] = static_cast<unsigned char>(std::lround(255.0 * t));
    }
  }
  return rgb;
}

GDALDataType label_type(long lowest, long highest) {
  lowest = std::min(lowest, 0L);
  if (lowest >= 0) return highest <= 255 ? GDT_Byte : highest <= 65535 ? GDT_UInt16 : GDT_UInt32;
  return lowest >= -32768 && highest <= 32767 ? GDT_Int16 : GDT_Int32;
}

// Colour table and category names of a Byte or UInt16 label band, indexed by label value: each
// label its colour and its class's title (or its label), the reject label grey and "rejected".
bool describe_labels(RasterOutput &raster, const Classifier &classifier,
                     const std::vector<unsigned char> &palette, long reject_label, long highest,
                     std::string *error) {
  GDALRasterBandH band = GDALGetRasterBand(raster.handle(), 1);
  GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
  const GDALColorEntry black = {0, 0, 0, 255};
  for (long v = 0; v <= highest; ++v) GDALSetColorEntry(table, static_cast<int>(v), &black);
  std::vector<std::string> names(static_cast<std::size_t>(highest + 1));
  for (int w = 0; w < classifier.nlabels(); ++w) {
    const long v = classifier.label_of(w);
    const std::size_t e = 3 * static_cast<std::size_t>(w + 1);
    const GDALColorEntry entry = {palette[e], palette[e + 1], palette[e + 2], 255};
    GDALSetColorEntry(table, static_cast<int>(v), &entry);
    names[static_cast<std::size_t>(v)] =
        classifier.segment() ? "component " + std::to_string(w + 1)
                             : class_label_text(classifier.set(), w, LabelKind::name);
  }
  if (reject_label >= 0) {
    const GDALColorEntry grey = {128, 128, 128, 255};
    GDALSetColorEntry(table, static_cast<int>(reject_label), &grey);
    names[static_cast<std::size_t>(reject_label)] = "rejected";
  }
  const CPLErr colour_err = GDALSetRasterColorTable(band, table);
  GDALDestroyColorTable(table);
  char **list = nullptr;
  for (const std::string &name : names) list = CSLAddString(list, name.c_str());
  const CPLErr names_err = colour_err == CE_None ? GDALSetRasterCategoryNames(band, list) : CE_None;
  CSLDestroy(list);
  if (colour_err != CE_None || names_err != CE_None) {
    *error = gdal_error(colour_err != CE_None ? "cannot store the colour table"
                                              : "cannot store the category names");
    return false;
  }
  return true;
}

// One band per class, each described by its class's title (its label when it has none).
void describe_class_bands(RasterOutput &raster, const SigSet &set) {
  for (int c = 0; c < set.nclasses; ++c)
    GDALSetDescription(GDALGetRasterBand(raster.handle(), c + 1),
                       class_label_text(set, c, LabelKind::name).c_str());
}

// The window shape: full-width strips while a row fits the budget, else one row of output tiles
// (*tile_rows high: 256, or the image's height rounded up to 16 when it is lower) at a time, as
// wide as the budget allows in whole input blocks (or whole tiles). *tile_rows is 0 for strips.
void window_shape(const RasterInput &image, long long per_pixel, int *cols, int *rows,
                  int *tile_rows) {
  const int width = image.width(), height = image.height();
  if (static_cast<long long>(width) * per_pixel <= kWindowBudget) {
    *tile_rows = 0;
    *cols = width;
    *rows = static_cast<int>(std::max<long long>(
        1, std::min<long long>(height, kWindowBudget / (static_cast<long long>(width) * per_pixel))));
    return;
  }
  *tile_rows = std::min(kTile, (height + 15) / 16 * 16);
  *rows = std::min(height, *tile_rows);
  int block_w, block_h;
  image.block_size(&block_w, &block_h);
  const long long fit = std::max<long long>(kTile, kWindowBudget / (*rows * per_pixel));
  long long unit = kTile;
  if (block_w % kTile == 0 && block_w <= fit) unit = block_w;
  *cols = static_cast<int>(std::min<long long>(width, std::max<long long>(unit, fit / unit * unit)));
}

}  // namespace

int classify_raster(const ClassifyOptions &o, const Classifier &classifier,
                    const RasterInput &image, const std::vector<int> &bands,
                    std::vector<OutputFile *> files, const ClassifyProgress &progress,
                    std::ostream &err) {
  const SigSet &set = classifier.set();
  const Outputs out = assign_outputs(o, files);
  const int nb = static_cast<int>(bands.size());
  const int nc = set.nclasses;
  std::string error;
  std::vector<int> mean_bands;
  if (!o.preview_bands.empty()) {
    if (!parse_band_list(o.preview_bands, set.nbands, &mean_bands, &error) ||
        mean_bands.size() != 3) {
      err << "gmmclassify: --preview-bands: "
          << (mean_bands.size() != 3 && error.empty() ? "give three bands" : error) << "\n";
      return kExitUsage;
    }
  }

  // Labels: nodata 0, then the classes' labels, and the reject label.
  long lowest, highest;
  if (classifier.segment()) {
    lowest = 1;
    highest = classifier.nlabels();
  } else {
    label_range(set, classifier.label_kind(), &lowest, &highest);
  }
  const bool rejecting = o.reject_fraction > 0 || o.min_posterior > 0;
  long reject_label = -1;
  if (rejecting) {
    if (o.reject_value.empty()) {
      reject_label = std::max(1L, highest + 1);
    } else {
      reject_label = std::stol(o.reject_value);
      for (int w = 0; w < classifier.nlabels(); ++w) {
        if (reject_label == 0 || classifier.label_of(w) == reject_label) {
          err << "gmmclassify: --reject-value " << reject_label
              << ": the label of no data or of a class; give another value\n";
          return kExitUsage;
        }
      }
    }
    lowest = std::min(lowest, reject_label);
    highest = std::max(highest, reject_label);
  }
  if (lowest < INT32_MIN || highest > INT32_MAX) {
    err << "gmmclassify: labels from " << lowest << " to " << highest
        << " do not fit in a 32-bit label raster\n";
    return kExitInput;
  }
  const GDALDataType type = label_type(lowest, highest);

  const int width = image.width(), height = image.height();
  const long long per_pixel = nb * 8LL + nc * 8LL + 4 + 4 + 1 + (out.loglik ? nc * 4 : 0) +
                              (out.posterior ? nc * 12 : 0) + (out.confidence ? 4 : 0) +
                              (out.preview ? 3 : 0);
  int cols, rows;
  int tile_rows;
  window_shape(image, per_pixel, &cols, &rows, &tile_rows);
  if (tile_rows > 0 && out.preview) {
    err << "gmmclassify: --preview: a picture of an image " << width
        << " pixels wide is not made; leave --preview out\n";
    return kExitUsage;
  }

  // Every raster is created in its output's private directory under the output's own name.
  std::string label_format;
  auto create = [&](OutputFile *file, int nbands, GDALDataType t, bool picture,
                    bool side_file) -> std::unique_ptr<RasterOutput> {
    std::string format = "GTiff";
    std::vector<std::string> options;
    if (!picture && (!choose_raster_format(file->path(), o.raster_format, &format, &error) ||
                     !raster_creation_options(format, tile_rows, o.creation_options, &options,
                                              &error))) {
      err << "gmmclassify: " << error << "\n";
      return nullptr;
    }
    if (picture) options = {"COMPRESS=DEFLATE"};
    const std::string path = picture ? file->write_path() + ".rgb.tif" : file->write_path();
    if (file == out.label) label_format = format;
    std::unique_ptr<RasterOutput> r =
        RasterOutput::create(path, format.c_str(), image, nbands, t, options, &error, side_file);
    if (!r) err << "gmmclassify: " << file->path() << ": " << error << "\n";
    return r;
  };
  const bool table = type == GDT_Byte || type == GDT_UInt16;

  std::unique_ptr<RasterOutput> labels = create(out.label, 1, type, false, table);
  if (!labels) return kExitOutput;
  if (!labels->set_nodata(0, &error)) {
    err << "gmmclassify: " << out.label->path() << ": " << error << "\n";
    return kExitOutput;
  }
  const std::vector<unsigned char> palette = label_palette(classifier, mean_bands);
  // GeoTIFF keeps category names in GDAL's side file, whose name is 8 bytes longer.
  const std::string base = out.label->target().substr(out.label->target().rfind('/') + 1);
  if (table && label_format == "GTiff" && base.size() + 8 > NAME_MAX)
    err << "gmmclassify: warning: " << out.label->path() << ": the name leaves no room for the "
        << "side file that would hold the category names; they are not kept\n";
  if (table && !describe_labels(*labels, classifier, palette, reject_label, highest, &error)) {
    err << "gmmclassify: " << out.label->path() << ": " << error << "\n";
    return kExitOutput;
  }
  std::unique_ptr<RasterOutput> loglik, posterior, confidence, rgb;
  struct FloatOutput {
    OutputFile *file;
    std::unique_ptr<RasterOutput> *raster;
    int nbands;
  };
  const FloatOutput floats[] = {{out.loglik, &loglik, nc},
                                {out.posterior, &posterior, nc},
                                {out.confidence, &confidence, 1}};
  for (const FloatOutput &f : floats) {
    if (f.file == nullptr) continue;
    *f.raster = create(f.file, f.nbands, GDT_Float32, false, false);
    if (!*f.raster) return kExitOutput;
    if (!(*f.raster)->set_nodata(std::numeric_limits<double>::quiet_NaN(), &error)) {
      err << "gmmclassify: " << f.file->path() << ": " << error << "\n";
      return kExitOutput;
    }
    if (f.nbands == nc) describe_class_bands(**f.raster, set);
  }
  if (out.preview) {
    // The picture is first written window by window as a GeoTIFF in the preview's private
    // directory, then copied into PNG, which GDAL can only write in one go from another raster.
    rgb = create(out.preview, 3, GDT_Byte, true, false);
    if (!rgb) return kExitOutput;
  }

  const std::size_t cap = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  std::vector<double> pixels(cap * static_cast<std::size_t>(nb));
  std::vector<unsigned char> valid(cap);
  std::vector<std::int32_t> label_rows(cap);
  std::vector<int> winners(cap);
  std::vector<float> loglik_rows(loglik ? cap * nc : 0);
  std::vector<float> posterior_rows(posterior ? cap * nc : 0);
  std::vector<float> confidence_rows(confidence ? cap : 0);
  std::vector<unsigned char> rgb_rows(rgb ? cap * 3 : 0);
  // Counts by winner + 2: rejected, unclassified, then each label.
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(classifier.nlabels()) + 2, 0);
  const bool need_posteriors = posterior || confidence;
  const long long windows_total =
      static_cast<long long>((height + rows - 1) / rows) * ((width + cols - 1) / cols);
  long long windows_done = 0;
  if (progress) progress(0.0);
  for (int row = 0; row < height; row += rows) {
    const int nrows = std::min(rows, height - row);
    for (int col = 0; col < width; col += cols) {
      const int ncols = std::min(cols, width - col);
      const std::size_t n = static_cast<std::size_t>(nrows) * ncols;
      if (!image.read_window(bands, col, row, ncols, nrows, pixels.data(), valid.data(), &error)) {
        err << "gmmclassify: " << o.input.path << ": " << error << "\n";
        return kExitInput;
      }
      parallel_for(classifier.pool(), n, [&](std::size_t begin, std::size_t end) {
        std::vector<double> ll(kScoreChunk * static_cast<std::size_t>(nc));
        std::vector<double> post(need_posteriors ? kScoreChunk * static_cast<std::size_t>(nc) : 0);
        for (std::size_t p0 = begin; p0 < end; p0 += kScoreChunk) {
          const std::size_t count = std::min(kScoreChunk, end - p0);
          // Pixels without data are scored with the others and their results replaced.
          classifier.decide(pixels.data() + p0 * nb, count, ll.data(), &winners[p0],
                            need_posteriors ? post.data() : nullptr);
          for (std::size_t s = 0; s < count; ++s) {
            const std::size_t p = p0 + s;
            double *l = ll.data() + s * nc;
            double *q = need_posteriors ? post.data() + s * nc : nullptr;
            if (!valid[p]) {
              winners[p] = kUnclassified;
              std::fill(l, l + nc, std::numeric_limits<double>::quiet_NaN());
              if (q) std::fill(q, q + nc, std::numeric_limits<double>::quiet_NaN());
            }
            const int w = winners[p];
            label_rows[p] = static_cast<std::int32_t>(
                w >= 0 ? classifier.label_of(w) : w == kRejected ? reject_label : 0);
            if (loglik)
              for (int c = 0; c < nc; ++c) loglik_rows[p * nc + c] = static_cast<float>(l[c]);
            if (posterior)
              for (int c = 0; c < nc; ++c) posterior_rows[p * nc + c] = static_cast<float>(q[c]);
            if (confidence) {
              const int best = valid[p] ? winning_class(l, nc) : -1;
              // The posterior of the class that won by the arithmetic, rejected or not.
              double top = std::numeric_limits<double>::quiet_NaN();
              for (int c = 0; c < nc && best >= 0; ++c) top = c == 0 ? q[c] : std::max(top, q[c]);
              confidence_rows[p] = static_cast<float>(top);
            }
            if (rgb) {
              const std::size_t e = w >= 0 ? 3 * static_cast<std::size_t>(w + 1)
                                   : w == kRejected ? palette.size() - 3
                                                    : 0;
              std::copy_n(&palette[e], 3, &rgb_rows[3 * p]);
            }
          }
        }
      });
      // Winners, not labels, are counted, so that classes sharing a class number stay apart.
      for (std::size_t p = 0; p < n; ++p)
        if (valid[p]) ++counts[static_cast<std::size_t>(winners[p] + 2)];
      const bool written =
          labels->write_window(col, row, ncols, nrows, label_rows.data(), GDT_Int32, &error) &&
          (!loglik ||
           loglik->write_window(col, row, ncols, nrows, loglik_rows.data(), GDT_Float32, &error)) &&
          (!posterior || posterior->write_window(col, row, ncols, nrows, posterior_rows.data(),
                                                 GDT_Float32, &error)) &&
          (!confidence || confidence->write_window(col, row, ncols, nrows, confidence_rows.data(),
                                                   GDT_Float32, &error)) &&
          (!rgb || rgb->write_window(col, row, ncols, nrows, rgb_rows.data(), GDT_Byte, &error));
      if (!written) {
        err << "gmmclassify: " << error << "\n";
        return kExitOutput;
      }
      ++windows_done;
      if (progress) progress(static_cast<double>(windows_done) / windows_total);
    }
  }

  // Every output is complete before any is moved into place.
  const std::pair<RasterOutput *, OutputFile *> rasters[] = {{labels.get(), out.label},
                                                             {loglik.get(), out.loglik},
                                                             {posterior.get(), out.posterior},
                                                             {confidence.get(), out.confidence}};
  for (const auto &r : rasters) {
    if (r.first != nullptr && !r.first->close(&error)) {
      err << "gmmclassify: " << r.second->path() << ": " << error << "\n";
      return kExitOutput;
    }
  }
  if (rgb) {
    const std::string rgb_path = out.preview->write_path() + ".rgb.tif";
    const bool ok = rgb->close(&error) &&
                    copy_raster(rgb_path, out.preview->write_path(), "PNG", &error);
    unlink(rgb_path.c_str());
    if (!ok) {
      err << "gmmclassify: " << out.preview->path() << ": " << error << "\n";
      return kExitOutput;
    }
  }
  for (OutputFile *f : files) f->replaces_side_file(".aux.xml");
  for (OutputFile *f : files) {
    if (!f->commit()) {
      err << "gmmclassify: " << f->path() << ": cannot write: " << std::strerror(errno) << "\n";
      return kExitOutput;
    }
  }
  if (!o.quiet) {
    std::size_t present = 0;
    for (int w = 0; w < classifier.nlabels(); ++w)
      present += counts[static_cast<std::size_t>(w + 2)] > 0;
    err << "gmmclassify: " << o.output << ": " << width << " x " << height << " pixels, "
        << present << " of " << classifier.nlabels()
        << (classifier.segment() ? " components" : " classes") << " present";
    if (counts[1] > 0) err << ", " << counts[1] << " valid pixels unclassified";
    if (counts[0] > 0) err << ", " << counts[0] << " rejected";
    err << "\n";
  }
  return kExitOk;
}

}  // namespace gmmsig
