// gmmclassify's raster path: creates the label raster and the optional rasters beside it, runs
// the image through the classifier window by window (full-width strips, or for wide images
// tiles of a bounded size read by input blocks) in the strip pipeline (the next window read and
// the previous one written while the current one is decided), and commits every output together.
#include <cpl_conv.h>    // CPLGetConfigOption
#include <cpl_string.h>  // CSLAddString
#include <unistd.h>      // unlink

#include <algorithm>
#include <cctype>  // std::toupper
#include <cerrno>
#include <climits>  // NAME_MAX
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>      // std::bad_alloc
#include <numeric>  // std::lcm

#include "app/cli_common.h"
#include "app/gmmclassify.h"
#include "io/output_file/output_file.h"
#include "app/raster_formats.h"
#include "application/pipeline/strip_pipeline.h"
#include "numerics/parallel/thread_pool.h"
#include "io/rasterio/raster.h"

namespace gmmsig {
namespace {

// Bytes of working buffers the windows may take: pixels, scores and outputs together, every slot
// of the pipeline included.
constexpr long long kWindowBudget = 1LL << 25;
// Slots of the pipeline with threads: one window read, one decided, one written.
constexpr int kSlots = 3;
// Tile edge of wide outputs; their windows are whole rows of tiles.
constexpr int kTile = 256;
// GDAL's block cache for contextual runs, unless their windows need more (RasterRun).
constexpr long long kContextualCache = 32LL << 20;

// While it lives, GDAL's block cache is capped at bytes when that is lower than the cap and the
// user did not set GDAL_CACHEMAX; 0 changes nothing.
class BlockCacheCap {
 public:
  explicit BlockCacheCap(long long bytes) {
    if (bytes > 0 && bytes < GDALGetCacheMax64() &&
        CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) {
      old_ = GDALGetCacheMax64();
      GDALSetCacheMax64(bytes);
    }
  }
  ~BlockCacheCap() {
    if (old_ >= 0) GDALSetCacheMax64(old_);
  }
  BlockCacheCap(const BlockCacheCap &) = delete;
  BlockCacheCap &operator=(const BlockCacheCap &) = delete;

 private:
  long long old_ = -1;
};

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

GDALDataType gdal_type(LabelType type) {
  switch (type) {
    case LabelType::byte: return GDT_Byte;
    case LabelType::uint16: return GDT_UInt16;
    case LabelType::uint32: return GDT_UInt32;
    case LabelType::int16: return GDT_Int16;
    case LabelType::int32: break;
  }
  return GDT_Int32;
}

// Colour table and category names of a Byte or UInt16 label band, the classifier's table.
bool describe_labels(RasterOutput &raster, const std::vector<LabelCategory> &table,
                     std::string *error) {
  GDALRasterBandH band = GDALGetRasterBand(raster.handle(), 1);
  GDALColorTableH colours = GDALCreateColorTable(GPI_RGB);
  char **list = nullptr;
  for (const LabelCategory &entry : table) {
    // Label 0 is the nodata value: transparent in every format (a GeoTIFF reads it so itself).
    const GDALColorEntry rgb = {entry.rgb[0], entry.rgb[1], entry.rgb[2],
                                static_cast<short>(entry.value == 0 ? 0 : 255)};
    GDALSetColorEntry(colours, static_cast<int>(entry.value), &rgb);
    list = CSLAddString(list, entry.name.c_str());
  }
  const CPLErr colour_err = GDALSetRasterColorTable(band, colours);
  GDALDestroyColorTable(colours);
  const CPLErr names_err = colour_err == CE_None ? GDALSetRasterCategoryNames(band, list) : CE_None;
  CSLDestroy(list);
  if (colour_err != CE_None || names_err != CE_None) {
    *error = gdal_error(colour_err != CE_None ? "cannot store the colour table"
                                              : "cannot store the category names");
    return false;
  }
  return true;
}

// One band per decision class, each described by its class's name.
void describe_class_bands(RasterOutput &raster, const Classifier &classifier) {
  for (int c = 0; c < classifier.nclasses(); ++c)
    GDALSetDescription(GDALGetRasterBand(raster.handle(), c + 1), classifier.class_name(c).c_str());
}

// The window shape: full-width strips while a row of per_pixel bytes fits the budget, else one
// row of output tiles (*tile_rows high: 256, or the image's height rounded up to 16 when it is
// lower) at a time, as wide as the budget allows, in whole input blocks (or whole tiles). A tiled
// window's columns take per_pixel bytes for each of its rows (the buffers), and GDAL holds every
// block the window touches, whole, even where the image is lower: the output tiles, *tile_rows
// high, of out_per_pixel bytes (the outputs' stored values), and the input blocks, block_h high,
// of the image's stored values. *tile_rows is 0 for strips.
void window_shape(const RasterInput &image, long long per_pixel, long long out_per_pixel, int *cols,
                  int *rows, int *tile_rows) {
  const int width = image.width(), height = image.height();
  if (static_cast<long long>(width) * per_pixel <= kWindowBudget) {
    *tile_rows = 0;
    *cols = width;
    *rows = static_cast<int>(std::max<long long>(
        1,
        std::min<long long>(height, kWindowBudget / (static_cast<long long>(width) * per_pixel))));
    return;
  }
  *tile_rows = std::min(kTile, (height + 15) / 16 * 16);
  *rows = std::min(height, *tile_rows);
  int block_w, block_h;
  image.block_size(&block_w, &block_h);
  // An input that GDAL reads directly holds no blocks.
  const long long in_per_pixel =
      image.reads_directly() ? 0
                             : static_cast<long long>(image.band_count()) *
                                   GDALGetDataTypeSizeBytes(
                                       GDALGetRasterDataType(GDALGetRasterBand(image.handle(), 1)));
  const long long per_column =
      *rows * per_pixel + *tile_rows * out_per_pixel + block_h * in_per_pixel;
  const long long fit = std::max<long long>(kTile, kWindowBudget / per_column);
  long long unit = kTile;
  if (block_w % kTile == 0 && block_w <= fit) unit = block_w;
  *cols =
      static_cast<int>(std::min<long long>(width, std::max<long long>(unit, fit / unit * unit)));
}

// One raster run, in its steps: plan (labels, windows), create the outputs, run the windows,
// commit, summary. Each step returns -1 to go on or the exit status, with the message on err.
class RasterRun {
 public:
  RasterRun(const ClassifyOptions &o, const Classifier &classifier, ThreadPool &pool,
            const RasterInput &image, const std::vector<int> &bands,
            const std::vector<OutputFile *> &files, std::ostream &err)
      : o_(o),
        classifier_(classifier),
        pool_(pool),
        set_(classifier.set()),
        image_(image),
        bands_(bands),
        files_(files),
        out_(assign_outputs(o, files)),
        err_(err),
        slots_(o.pipeline && pool.size() > 1 && classifier.contextual_halo() == 0 ? kSlots : 1) {}

  // The width of the windows (after plan()).
  int window_columns() const { return cols_; }

  // The labels' raster type and palette (the classifier's), and the window shape.
  int plan() {
    std::vector<int> mean_bands;
    if (!o_.preview_bands.empty()) {
      if (!parse_band_list(o_.preview_bands, set_.nbands, &mean_bands, &error_) ||
          mean_bands.size() != 3) {
        return fail(kExitUsage, "--preview-bands: " + (mean_bands.size() != 3 && error_.empty()
                                                           ? std::string("give three bands")
                                                           : error_));
      }
    }
    type_ = gdal_type(classifier_.label_type());
    table_ = classifier_.has_colour_table();
    palette_ = classifier_.palette(mean_bands);
    const int nc = classifier_.nclasses();
    // Each slot holds a window's pixels, validity and output rows; the scores and decision values
    // of the window being decided are held once. The windows are those of the pipeline's slots
    // whether or not it runs, so that the outputs' layout (strips or tiles) and the order their
    // blocks are written in do not depend on the threads.
    const long long per_slot = static_cast<long long>(bands_.size()) * 8 + 1 + 4 +
                               (out_.loglik ? nc * 4 : 0) + (out_.posterior ? nc * 4 : 0) +
                               (out_.confidence ? 4 : 0) + (out_.preview ? 3 : 0);
    // A contextual decision, whose windows carry a halo of many rows and whose decision far
    // outweighs reading and writing, decides its windows one after the other in one slot.
    const long long slots = classifier_.contextual_halo() == 0 ? kSlots : 1;
    const long long per_pixel = slots * per_slot + nc * 8LL + 4 + (out_.loglik ? nc * 8 : 0) +
                                (out_.posterior ? nc * 8 : 0) + (out_.confidence ? 8 : 0);
    const long long out_per_pixel = GDALGetDataTypeSizeBytes(type_) + (out_.loglik ? nc * 4 : 0) +
                                    (out_.posterior ? nc * 4 : 0) + (out_.confidence ? 4 : 0) +
                                    (out_.preview ? 3 : 0);
    window_shape(image_, per_pixel, out_per_pixel, &cols_, &rows_, &tile_rows_);
    if (tile_rows_ > 0 && out_.preview)
      return fail(kExitUsage, "--preview: a picture of an image " + std::to_string(image_.width()) +
                                  " pixels wide is not made; leave --preview out");
    return -1;
  }

  // Every raster, created in its output's private directory under the output's own name, with
  // its nodata value, colour table, category names and band descriptions.
  int create_outputs() {
    labels_ = create(out_.label, 1, type_, false, table_);
    if (!labels_) return kExitOutput;
    if (!labels_->set_nodata(0, &error_))
      return fail(kExitOutput, out_.label->path() + ": " + error_);
    // GeoTIFF keeps category names in GDAL's side file, whose name is 8 bytes longer.
    const std::string base = out_.label->target().substr(out_.label->target().rfind('/') + 1);
    if (table_ && label_format_ == "GTiff" && base.size() + 8 > NAME_MAX)
      err_ << "gmmclassify: warning: " << out_.label->path() << ": the name leaves no room for "
           << "the side file that would hold the category names; they are not kept\n";
    if (table_ && !describe_labels(*labels_, classifier_.categories(palette_), &error_))
      return fail(kExitOutput, out_.label->path() + ": " + error_);
    const int nc = classifier_.nclasses();
    const std::pair<OutputFile *, std::unique_ptr<RasterOutput> *> floats[] = {
        {out_.loglik, &loglik_}, {out_.posterior, &posterior_}, {out_.confidence, &confidence_}};
    for (const auto &f : floats) {
      if (f.first == nullptr) continue;
      const int nbands = f.first == out_.confidence ? 1 : nc;
      *f.second = create(f.first, nbands, GDT_Float32, false, false);
      if (!*f.second) return kExitOutput;
      if (!(*f.second)->set_nodata(std::numeric_limits<double>::quiet_NaN(), &error_))
        return fail(kExitOutput, f.first->path() + ": " + error_);
      if (f.first == out_.confidence)
        GDALSetDescription(GDALGetRasterBand((*f.second)->handle(), 1), "confidence");
      else
        describe_class_bands(**f.second, classifier_);
    }
    if (out_.preview) {
      // The picture is first written window by window as a GeoTIFF in the preview's private
      // directory, then copied into PNG, which GDAL can only write in one go from another raster.
      rgb_ = create(out_.preview, 3, GDT_Byte, true, false);
      if (!rgb_) return kExitOutput;
    }
    if (tile_rows_ == 0) {
      // Strip windows hold whole output blocks, so that each block is filled by one window and
      // handed to GDAL's writer once, whole.
      long long unit = 1;
      for (const RasterOutput *r : rasters())
        if (r != nullptr) {
          int bw = 0, bh = 0;
          GDALGetBlockSize(GDALGetRasterBand(r->handle(), 1), &bw, &bh);
          unit = std::lcm(unit, static_cast<long long>(std::max(1, bh)));
        }
      if (unit < image_.height())
        rows_ = static_cast<int>(
            std::min<long long>(image_.height(), std::max(unit, rows_ / unit * unit)));
      else
        rows_ = image_.height();
    }
    // Where a read could make GDAL's cache drop a block the writer is filling, the windows go
    // one after the other (reads and writes would have to take turns anyway, and GDAL's large
    // blocks then come and go on one thread, which keeps the C library's heaps from growing).
    if (!reads_fit_beside_writes()) slots_ = 1;
    return -1;
  }

  // Whether the input blocks that the reader may touch while one window is written (the next two
  // windows' blocks, GDAL's read unit, whole) and that window's output blocks together take at
  // most half of GDAL's block cache. Then the cache, which drops its least recently used blocks
  // first, can never drop an output block the writer is filling, and reads may overlap writes.
  // Else (wide images of long input blocks) they may not. The answer depends on the image, the
  // outputs and the cache, never on the threads.
  bool reads_fit_beside_writes() const { return blocks_held() <= GDALGetCacheMax64() / 2; }

  // The block cache a contextual run needs (0 for a per-pixel one): twice what its windows hold,
  // as for reads beside writes, and at least kContextualCache. Its windows go one after the
  // other, so the cache never holds more than they touch, and the default cap only adds to the
  // peak (a run that reads the image twice, the weight's pass and the decision's, streams the
  // whole image through the cache).
  long long contextual_cache() const {
    if (classifier_.contextual_halo() == 0) return 0;
    return std::max(kContextualCache, 2 * blocks_held());
  }

  // The input blocks of the next two windows and the output blocks of one, in bytes.
  long long blocks_held() const {
    int bw = 1, bh = 1;
    image_.block_size(&bw, &bh);
    const long long halo = classifier_.contextual_halo();
    auto spanned = [](long long extent, long long block) {
      return (extent + block - 1) / block + 1;
    };
    const long long input_block =
        static_cast<long long>(bw) * bh * image_.band_count() *
        GDALGetDataTypeSizeBytes(GDALGetRasterDataType(GDALGetRasterBand(image_.handle(), 1)));
    const long long input =
        image_.reads_directly()
            ? 0
            : spanned(rows_ + 2 * halo, bh) * spanned(cols_ + 2 * halo, bw) * input_block;
    long long output = 0;
    for (const RasterOutput *r : rasters()) {
      if (r == nullptr) continue;
      int ow = 1, oh = 1;
      GDALRasterBandH band = GDALGetRasterBand(r->handle(), 1);
      GDALGetBlockSize(band, &ow, &oh);
      output += spanned(rows_, std::max(1, oh)) * spanned(cols_, std::max(1, ow)) * ow * oh *
                GDALGetRasterCount(r->handle()) *
                GDALGetDataTypeSizeBytes(GDALGetRasterDataType(band));
    }
    return 2 * input + output;
  }

  // Reads, decides and writes every window through the strip pipeline, telling progress as
  // windows are written.
  int run_windows(const ClassifyProgress &progress) {
    const int width = image_.width(), height = image_.height();
    const std::size_t cap = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
    const std::size_t nc = static_cast<std::size_t>(classifier_.nclasses());
    slot_.resize(static_cast<std::size_t>(slots_));
    for (Slot &slot : slot_) {
      slot.pixels.resize(cap * bands_.size());
      slot.valid.resize(cap);
      slot.labels.resize(cap);
      slot.loglik.resize(loglik_ ? cap * nc : 0);
      slot.posterior.resize(posterior_ ? cap * nc : 0);
      slot.confidence.resize(confidence_ ? cap : 0);
      slot.rgb.resize(rgb_ ? cap * 3 : 0);
    }
    winners_.resize(cap);
    loglik_values_.resize(loglik_ ? cap * nc : 0);
    posterior_values_.resize(posterior_ ? cap * nc : 0);
    confidence_values_.resize(confidence_ ? cap : 0);
    counts_.assign(static_cast<std::size_t>(classifier_.nlabels()) + 2, 0);
    const std::size_t across = static_cast<std::size_t>((width + cols_ - 1) / cols_);
    const std::size_t total = static_cast<std::size_t>((height + rows_ - 1) / rows_) * across;
    if (progress) progress(0.0);
    // A contextual decision reads each window with the halo its labels depend on (clipped at
    // the image's edges) and decides its core.
    const int halo = classifier_.contextual_halo();
    StripStages stages;
    stages.read = [&](std::size_t w, int k, std::string *error) {
      Slot &slot = slot_[static_cast<std::size_t>(k)];
      slot.row = static_cast<int>(w / across) * rows_;
      slot.col = static_cast<int>(w % across) * cols_;
      slot.nrows = std::min(rows_, height - slot.row);
      slot.ncols = std::min(cols_, width - slot.col);
      Halo &h = slot.halo;
      h = Halo{slot.col, slot.row, slot.ncols, slot.nrows};
      if (halo > 0) {
        h.col = std::max(0, slot.col - halo);
        h.row = std::max(0, slot.row - halo);
        h.ncols = std::min(width, slot.col + slot.ncols + halo) - h.col;
        h.nrows = std::min(height, slot.row + slot.nrows + halo) - h.row;
        const std::size_t n = static_cast<std::size_t>(h.ncols) * static_cast<std::size_t>(h.nrows);
        slot.pixels.resize(n * bands_.size());
        slot.valid.resize(n);
      }
      if (image_.read_window(bands_, h.col, h.row, h.ncols, h.nrows, slot.pixels.data(),
                             slot.valid.data(), error))
        return true;
      *error = o_.input.path + ": " + *error;
      return false;
    };
    stages.process = [&](std::size_t, int k, std::string *) {
      decide_window(slot_[static_cast<std::size_t>(k)]);
      return true;
    };
    stages.write = [&](std::size_t, int k, std::string *error) {
      return write_window(slot_[static_cast<std::size_t>(k)], error);
    };
    if (progress)
      stages.progress = [&](std::size_t done) { progress(static_cast<double>(done) / total); };
    StripFailure failure;
    if (!run_strips(total, slots_, stages, &failure))
      return fail(failure.stage == StripStage::read ? kExitInput : kExitOutput, failure.message);
    return -1;
  }

  // Closes every raster (the picture copied into PNG) and only then moves every output into
  // place, its side files with it, all together (commit_outputs).
  int commit() {
    const std::pair<RasterOutput *, OutputFile *> outputs[] = {
        {labels_.get(), out_.label},
        {loglik_.get(), out_.loglik},
        {posterior_.get(), out_.posterior},
        {confidence_.get(), out_.confidence}};
    for (const auto &r : outputs)
      if (r.first != nullptr && !r.first->close(&error_))
        return fail(kExitOutput, r.second->path() + ": " + error_);
    if (rgb_) {
      const std::string rgb_path = out_.preview->write_path() + ".rgb.tif";
      const bool ok =
          rgb_->close(&error_) && copy_raster(rgb_path, out_.preview->write_path(), "PNG", &error_);
      unlink(rgb_path.c_str());
      if (!ok) return fail(kExitOutput, out_.preview->path() + ": " + error_);
    }
    for (OutputFile *f : files_) f->replaces_side_file(".aux.xml");
    // Every output and its side file go into place together, or none does.
    std::string failed;
    if (!commit_outputs(files_, &failed)) {
      const int why = errno;
      return fail(kExitOutput, failed + ": cannot write: " + std::strerror(why));
    }
    return -1;
  }

  // "OUTPUT: W x H pixels, K of N classes present[, U valid pixels unclassified][, R rejected]".
  void summary() const {
    std::size_t present = 0;
    for (int w = 0; w < classifier_.nlabels(); ++w)
      present += counts_[static_cast<std::size_t>(w + 2)] > 0;
    err_ << "gmmclassify: " << o_.output << ": " << image_.width() << " x " << image_.height()
         << " pixels, " << present << " of " << classifier_.nlabels()
         << (classifier_.segment() ? " components" : " classes") << " present";
    if (counts_[1] > 0) err_ << ", " << counts_[1] << " valid pixels unclassified";
    if (counts_[0] > 0) err_ << ", " << counts_[0] << " rejected";
    err_ << "\n";
  }

 private:
  int fail(int status, const std::string &message) {
    err_ << "gmmclassify: " << message << "\n";
    return status;
  }

  std::unique_ptr<RasterOutput> create(OutputFile *file, int nbands, GDALDataType type,
                                       bool picture, bool side_file) {
    std::string format = "GTiff";
    std::vector<std::string> options = {"COMPRESS=DEFLATE"};
    if (!picture &&
        (!choose_raster_format(file->path(), o_.raster_format, &format, &error_) ||
         !raster_creation_options(format, tile_rows_, o_.creation_options, &options, &error_))) {
      fail(kExitOutput, error_);
      return nullptr;
    }
    if (file == out_.label) label_format_ = format;
    // GDAL compresses a GeoTIFF's blocks on as many threads as decide the windows, unless the
    // user said otherwise.
    bool threads_given = false;
    for (const std::string &item : options) {
      std::string name = item.substr(0, item.find('='));
      for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      threads_given = threads_given || name == "NUM_THREADS";
    }
    if (format == "GTiff" && !threads_given)
      options.push_back("NUM_THREADS=" + std::to_string(pool_.size()));
    const std::string path = picture ? file->write_path() + ".rgb.tif" : file->write_path();
    // GDAL starts its compression threads here; they take none of the signals that remove the
    // outputs, which stay with the program's own threads.
    const AsyncSignalsBlocked signals_blocked;
    std::unique_ptr<RasterOutput> r = RasterOutput::create(path, format.c_str(), image_, nbands,
                                                           type, options, &error_, side_file);
    if (!r) fail(kExitOutput, file->path() + ": " + error_);
    return r;
  }

  // The window read around a core at (col, row): the core itself for a per-pixel decision.
  struct Halo {
    int col, row, ncols, nrows;
  };

  // A window in the pipeline: where it lies, its pixels (with the halo) and its output rows.
  struct Slot {
    int col = 0, row = 0, ncols = 0, nrows = 0;
    Halo halo{0, 0, 0, 0};
    std::vector<double> pixels;
    std::vector<unsigned char> valid;
    std::vector<std::int32_t> labels;
    std::vector<float> loglik, posterior, confidence;
    std::vector<unsigned char> rgb;
  };

  // The output rasters, in the order of the outputs.
  std::vector<const RasterOutput *> rasters() const {
    return {labels_.get(), loglik_.get(), posterior_.get(), confidence_.get(), rgb_.get()};
  }

  // Decides the pixels of a window's core on the pool's threads, only what the outputs need, and
  // fills its output rows. Exhaustion throws std::bad_alloc.
  void decide_window(Slot &slot) {
    const Halo &h = slot.halo;
    const int nrows = slot.nrows, ncols = slot.ncols, col = slot.col, row = slot.row;
    const std::size_t n = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    SampleWindow window;
    window.samples = slot.pixels.data();
    window.count = static_cast<std::size_t>(h.nrows) * static_cast<std::size_t>(h.ncols);
    window.valid = slot.valid.data();
    window.rows = h.nrows;
    window.cols = h.ncols;
    window.halo = classifier_.contextual_halo();
    window.row0 = h.row;
    window.col0 = h.col;
    window.image_rows = image_.height();
    window.image_cols = image_.width();
    window.core_row = row - h.row;
    window.core_col = col - h.col;
    window.core_rows = nrows;
    window.core_cols = ncols;
    Decisions decisions;
    decisions.winners = winners_.data();
    decisions.labels = slot.labels.data();
    if (loglik_) decisions.loglik = loglik_values_.data();
    if (posterior_) decisions.posteriors = posterior_values_.data();
    if (confidence_) decisions.confidence = confidence_values_.data();
    if (classifier_.decide(window, decisions, &pool_) != GMMSIG_OK) throw std::bad_alloc();
    const std::size_t nc = static_cast<std::size_t>(classifier_.nclasses());
    if (loglik_ || posterior_ || confidence_ || rgb_) {
      parallel_for(pool_, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
          for (std::size_t c = 0; c < (loglik_ ? nc : 0); ++c)
            slot.loglik[p * nc + c] = static_cast<float>(loglik_values_[p * nc + c]);
          for (std::size_t c = 0; c < (posterior_ ? nc : 0); ++c)
            slot.posterior[p * nc + c] = static_cast<float>(posterior_values_[p * nc + c]);
          if (confidence_) slot.confidence[p] = static_cast<float>(confidence_values_[p]);
          if (rgb_) {
            const int w = winners_[p];
            const std::size_t e = w >= 0           ? 3 * static_cast<std::size_t>(w + 1)
                                  : w == kRejected ? palette_.size() - 3
                                                   : 0;
            std::copy_n(&palette_[e], 3, &slot.rgb[3 * p]);
          }
        }
      });
    }
    // Winners, not labels, are counted, so that classes sharing a class number stay apart.
    for (std::size_t p = 0; p < n; ++p) {
      const std::size_t r = p / static_cast<std::size_t>(ncols),
                        c = p % static_cast<std::size_t>(ncols);
      const std::size_t v =
          (r + static_cast<std::size_t>(row - h.row)) * static_cast<std::size_t>(h.ncols) + c +
          static_cast<std::size_t>(col - h.col);
      if (slot.valid[v]) ++counts_[static_cast<std::size_t>(winners_[p] + 2)];
    }
  }

  // Writes a window's rows into every output, then hands the outputs' blocks to GDAL's writer
  // (compressed on GDAL's threads): a window holds whole blocks, so each is handed over once.
  // false with *error naming the output.
  bool write_window(const Slot &slot, std::string *error) {
    const std::pair<RasterOutput *, const void *> rows[] = {
        {labels_.get(), slot.labels.data()},
        {loglik_.get(), slot.loglik.data()},
        {posterior_.get(), slot.posterior.data()},
        {confidence_.get(), slot.confidence.data()},
        {rgb_.get(), slot.rgb.data()}};
    const OutputFile *files[] = {out_.label, out_.loglik, out_.posterior, out_.confidence,
                                 out_.preview};
    for (std::size_t i = 0; i < 5; ++i) {
      RasterOutput *r = rows[i].first;
      if (r == nullptr) continue;
      const GDALDataType type = i == 0 ? GDT_Int32 : i == 4 ? GDT_Byte : GDT_Float32;
      if (!r->write_window(slot.col, slot.row, slot.ncols, slot.nrows, rows[i].second, type,
                           error) ||
          !flush_blocks(*r, error)) {
        *error = files[i]->path() + ": " + *error;
        return false;
      }
    }
    return true;
  }

  // Hands every band's written blocks to GDAL's writer. false with *error on a failed write.
  static bool flush_blocks(RasterOutput &r, std::string *error) {
    CPLErrorReset();
    for (int b = 1; b <= GDALGetRasterCount(r.handle()); ++b) {
      if (GDALFlushRasterCache(GDALGetRasterBand(r.handle(), b)) != CE_None ||
          CPLGetLastErrorType() >= CE_Failure) {
        *error = "cannot write: " + gdal_error("write failed");
        return false;
      }
    }
    return true;
  }

  const ClassifyOptions &o_;
  const Classifier &classifier_;
  ThreadPool &pool_;
  const SigSet &set_;
  const RasterInput &image_;
  const std::vector<int> &bands_;
  const std::vector<OutputFile *> &files_;
  const Outputs out_;
  std::ostream &err_;
  int slots_;  // of the pipeline: 1 runs the windows one after the other
  std::string error_;
  // The plan.
  GDALDataType type_ = GDT_Byte;
  bool table_ = false;
  std::vector<unsigned char> palette_;
  int cols_ = 0, rows_ = 0, tile_rows_ = 0;
  std::string label_format_;
  // The rasters being written, the pipeline's slots, and the decision values of the window being
  // decided.
  std::unique_ptr<RasterOutput> labels_, loglik_, posterior_, confidence_, rgb_;
  std::vector<Slot> slot_;
  std::vector<int> winners_;
  std::vector<double> loglik_values_, posterior_values_, confidence_values_;
  // Valid pixels by winner + 2: rejected, unclassified, then each label.
  std::vector<std::uint64_t> counts_;
};

}  // namespace

int estimate_smoothing(const Classifier &classifier, ThreadPool &pool, const RasterInput &image,
                       const std::vector<int> &bands, const ClassifyProgress &progress,
                       gmmsig_contextual_estimate *estimate, std::string *error) {
  const int width = image.width(), height = image.height();
  const long long per_pixel = static_cast<long long>(bands.size()) * 8 +
                              classifier.nclasses() * 8LL + classifier.nlabels() * 8LL + 12;
  int cols = 0, rows = 0, tile_rows = 0;
  window_shape(image, per_pixel, 0, &cols, &rows, &tile_rows);
  // The blocks of the windows are read once, one window after the other: a small cache will do.
  const BlockCacheCap cap(kContextualCache);
  const WideBlockReads wide({{&image, bands}}, cols);
  gmmsig_contextual_stats stats;
  gmmsig_contextual_stats_init(&stats, classifier.nlabels());
  std::vector<double> pixels;
  std::vector<unsigned char> valid;
  const long long total =
      static_cast<long long>((height + rows - 1) / rows) * ((width + cols - 1) / cols);
  long long done = 0;
  if (progress) progress(0.0);
  for (int row = 0; row < height; row += rows) {
    const int nrows = std::min(rows, height - row);
    for (int col = 0; col < width; col += cols) {
      const int ncols = std::min(cols, width - col);
      SampleWindow w;
      w.col0 = std::max(0, col - 1);
      w.row0 = std::max(0, row - 1);
      w.cols = std::min(width, col + ncols + 1) - static_cast<int>(w.col0);
      w.rows = std::min(height, row + nrows + 1) - static_cast<int>(w.row0);
      w.count = static_cast<std::size_t>(w.rows) * static_cast<std::size_t>(w.cols);
      pixels.resize(w.count * bands.size());
      valid.resize(w.count);
      if (!image.read_window(bands, static_cast<int>(w.col0), static_cast<int>(w.row0), w.cols,
                             w.rows, pixels.data(), valid.data(), error))
        return kExitInput;
      w.samples = pixels.data();
      w.valid = valid.data();
      w.halo = 1;
      w.image_rows = height;
      w.image_cols = width;
      w.core_row = row - w.row0;
      w.core_col = col - w.col0;
      w.core_rows = nrows;
      w.core_cols = ncols;
      const int status = classifier.count_context(w, &stats, &pool);
      if (status == GMMSIG_OUT_OF_MEMORY) throw std::bad_alloc();
      if (status != GMMSIG_OK) {
        *error = "the smoothing weight cannot be estimated";
        return kExitInput;
      }
      if (progress) progress(static_cast<double>(++done) / total);
    }
  }
  gmmsig_contextual_estimate_weight(&stats, estimate);
  return kExitOk;
}

int classify_raster(const ClassifyOptions &o, const Classifier &classifier, ThreadPool &pool,
                    const RasterInput &image, const std::vector<int> &bands,
                    std::vector<OutputFile *> files, const ClassifyProgress &progress,
                    std::ostream &err) {
  RasterRun run(o, classifier, pool, image, bands, files, err);
  int status = run.plan();
  if (status < 0) status = run.create_outputs();
  const BlockCacheCap cap(status < 0 ? run.contextual_cache() : 0);
  // A compressed input block wider than the windows is decoded once, not once a window.
  const WideBlockReads wide({{&image, bands}}, run.window_columns());
  if (status < 0) status = run.run_windows(progress);
  if (status < 0) status = run.commit();
  if (status >= 0) return status;
  if (!o.quiet) run.summary();
  return kExitOk;
}

}  // namespace gmmsig
