// Raster input and output helpers over GDAL's C API.
#include "io/rasterio/raster.h"

#include <sys/stat.h>  // stat

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <iomanip>  // std::setprecision
#include <sstream>
#include <cstring>
#include <mutex>

#include <cpl_conv.h>  // CPLSetConfigOption
#include <cpl_error.h>
#include <cpl_string.h>   // CSLAddString
#include <ogr_srs_api.h>  // OSRIsSame

namespace gmmsig {
namespace {

// Owns a GDAL string list for the length of a creation call. Copying is deleted because the
// destructor frees the list, and two owners would free it twice.
class Options {
 public:
  explicit Options(const std::vector<std::string> &items) {
    // CSLAddString may move the list as it grows, so its result must replace list_. With no items
    // list_ stays null, which GDAL takes as no options.
    for (const std::string &s : items) list_ = CSLAddString(list_, s.c_str());
  }
  ~Options() { CSLDestroy(list_); }
  Options(const Options &) = delete;
  Options &operator=(const Options &) = delete;
  char **get() const { return list_; }

 private:
  char **list_ = nullptr;
};

// While it lives, GDAL may or may not write a side file (name.aux.xml) on this thread for what a
// format cannot store itself. Not, for a temporary output: the side file would be left behind
// next to it; allowed is GDAL's default.
class SideFiles {
 public:
  explicit SideFiles(bool allowed) {
    CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", allowed ? "YES" : "NO");
  }
  // Null removes the thread's setting and does not bring back an earlier value, so two of these
  // must not be nested: the end of the inner one would also lift the outer one's choice.
  ~SideFiles() { CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr); }
  SideFiles(const SideFiles &) = delete;
  SideFiles &operator=(const SideFiles &) = delete;
};

}  // namespace

namespace {

// The metadata item name of the IMAGE_STRUCTURE domain of a raster, or "".
std::string image_structure(const RasterInput &raster, const char *name) {
  const char *v = GDALGetMetadataItem(raster.handle(), name, "IMAGE_STRUCTURE");
  return v != nullptr ? v : "";
}

// The bytes of one block of raster holding bands (every band of a pixel-interleaved file, whose
// blocks are decoded together).
long long block_bytes(const RasterInput &raster, const std::vector<int> &bands) {
  int bw = 1, bh = 1;
  raster.block_size(&bw, &bh);
  std::vector<int> all;
  // Without pixel interleaving the list stays empty and the sum below runs over the requested
  // bands instead. A 256 x 256 block of a pixel-interleaved file with three Byte bands counts
  // 196608 bytes even when one band is asked for.
  if (image_structure(raster, "INTERLEAVE") == "PIXEL")
    for (int b = 1; b <= raster.band_count(); ++b) all.push_back(b);
  long long bytes = 0;
  for (int b : all.empty() ? bands : all)
    bytes += GDALGetDataTypeSizeBytes(GDALGetRasterDataType(GDALGetRasterBand(raster.handle(), b)));
  // The product starts from a long long, so the size of a very wide strip is not computed in int.
  return bytes * bw * bh;
}

// Whether GDAL reads windows of raster from the file directly: an uncompressed GeoTIFF with blocks
// of more than 16 MB.
bool direct_reads(const RasterInput &raster) {
  GDALDriverH driver = GDALGetDatasetDriver(raster.handle());
  const std::string compression = image_structure(raster, "COMPRESSION");
  // Band 1 alone is passed because a file that is not pixel-interleaved keeps separate blocks per
  // band. With four interleaved Float32 bands (16 bytes a pixel), a one-row strip passes the limit
  // once it is wider than 1048576 pixels.
  return driver != nullptr && std::string(GDALGetDriverShortName(driver)) == "GTiff" &&
         (compression.empty() || compression == "NONE") && block_bytes(raster, {1}) > (16LL << 20);
}

// Sets GDAL's direct reads of GeoTIFFs for the datasets this thread opens while it lives.
class DirectReads {
 public:
  DirectReads() { CPLSetThreadLocalConfigOption("GTIFF_DIRECT_IO", "YES"); }
  ~DirectReads() { CPLSetThreadLocalConfigOption("GTIFF_DIRECT_IO", nullptr); }
  DirectReads(const DirectReads &) = delete;
  DirectReads &operator=(const DirectReads &) = delete;
};

}  // namespace

void raster_init() {
  // A second thread that arrives during the first call waits until the setup is complete, so no
  // caller goes on with half the drivers registered.
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    // Messages are collected as the last error and shown by the program in its own words.
    CPLSetErrorHandler(CPLQuietErrorHandler);
    // GDAL's block cache defaults to 5 % of the machine's memory and fills up as a large raster
    // streams through it, so a run's peak memory would grow with the raster. A fixed cap keeps it
    // the same for every size; a GDAL_CACHEMAX set by the user is kept.
    if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr)
      GDALSetCacheMax64(static_cast<GIntBig>(64) << 20);
  });
}

// Takes the message out of GDAL's record: the record is cleared, so a second call for the same
// failure yields the fallback. Callers reset the record before an operation so that an older
// message is not blamed on it.
std::string gdal_error(const char *fallback) {
  const char *msg = CPLGetLastErrorMsg();
  // Copied into a string before the reset, because msg points into storage that GDAL owns.
  std::string text = (msg != nullptr && *msg != '\0') ? msg : fallback;
  CPLErrorReset();
  return text;
}

std::unique_ptr<RasterInput> RasterInput::open(const std::string &path, std::string *error) {
  CPLErrorReset();
  GDALDatasetH ds =
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr,
                 nullptr, nullptr);
  if (ds == nullptr) {
    // A plain file that is missing or unreadable is said in the system's words; GDAL also opens
    // names that are no files (/vsizip/..., URLs), so its own reason is kept for everything else.
    struct stat st;
    // The search for "/vsi" is limited to position 0, so a directory of that name deeper in the
    // path does not make it a virtual one.
    const bool plain = path.rfind("/vsi", 0) != 0 && path.find("://") == std::string::npos;
    // st is filled only when plain holds and stat succeeds. That is why the next branch tests
    // plain again before it reads st.
    if (plain && stat(path.c_str(), &st) != 0) {
      *error = std::string("cannot open: ") + std::strerror(errno);
    } else if (plain && S_ISDIR(st.st_mode)) {
      *error = "cannot open raster: Is a directory";
    } else {
      *error = "cannot open raster: " + gdal_error("not a raster that GDAL can read");
    }
    // The first two branches do not go through gdal_error, so GDAL's own message would otherwise
    // linger and could be reported for a later operation.
    CPLErrorReset();
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique. Once dataset_ is set, the
  // destructor closes the dataset, also on the early return for a raster without bands or pixels.
  std::unique_ptr<RasterInput> in(new RasterInput());
  in->dataset_ = ds;
  in->width_ = GDALGetRasterXSize(ds);
  in->height_ = GDALGetRasterYSize(ds);
  in->band_count_ = GDALGetRasterCount(ds);
  if (in->band_count_ < 1 || in->width_ < 1 || in->height_ < 1) {
    *error = "cannot open raster: it has no bands or no pixels";
    return nullptr;
  }
  return in;
}

// Opens the file normally first, because block size and compression are known only from an open
// dataset. It is closed and opened again when direct reads suit it; if that second opening fails,
// the result is null with *error set.
std::unique_ptr<RasterInput> open_input_raster(const std::string &path, std::string *error) {
  raster_init();
  std::unique_ptr<RasterInput> in = RasterInput::open(path, error);
  if (!in || !direct_reads(*in)) return in;
  // The setting is read when the file is opened.
  in.reset();
  // Must be alive during the call to open below. It ends with this function, so files opened later
  // on this thread are unaffected.
  const DirectReads direct;
  in = RasterInput::open(path, error);
  // WideBlockReads looks at this flag and reserves no cache for such a raster.
  if (in) in->direct_ = true;
  return in;
}

// Adds up one block for each input whose blocks are wider than the window, so that these blocks
// fit in the cache together. Inputs with narrower blocks or direct reads add nothing, and with a
// sum of 0 the cap stays as it is.
WideBlockReads::WideBlockReads(const std::vector<Input> &inputs, int cols) {
  long long need = 0;
  for (const Input &in : inputs) {
    int bw = 1, bh = 1;
    in.raster->block_size(&bw, &bh);
    if (bw > cols && !in.raster->reads_directly()) need += block_bytes(*in.raster, in.bands);
  }
  // With a margin for the small blocks read beside them.
  if (need > 0 && need + (16LL << 20) > GDALGetCacheMax64()) {
    // Saving the old cap also marks that it was raised: the destructor leaves the cap alone while
    // cache_ is -1.
    cache_ = GDALGetCacheMax64();
    // With a cap of 64 MB, two inputs with blocks of 40 MB need 80 MB, so the cap becomes 96 MB.
    // One such input needs 56 MB with the margin and changes nothing.
    GDALSetCacheMax64(need + (16LL << 20));
  }
}

// GDAL's cap is shared by the whole process, so overlapping objects must end in the reverse order
// of their creation for the first cap to come back.
WideBlockReads::~WideBlockReads() {
  if (cache_ >= 0) GDALSetCacheMax64(cache_);
}

RasterInput::~RasterInput() {
  if (dataset_ != nullptr) GDALClose(dataset_);
}

bool RasterInput::integer_band(int band) const {
  const GDALDataType t = GDALGetRasterDataType(GDALGetRasterBand(dataset_, band));
  // GDAL counts complex integer types such as CInt16 as integers, so they need the second test to
  // be refused.
  return GDALDataTypeIsInteger(t) && !GDALDataTypeIsComplex(t);
}

bool RasterInput::read_rows(const std::vector<int> &bands, int row, int nrows, double *pixels,
                            unsigned char *valid, std::string *error) const {
  return read_window(bands, 0, row, width_, nrows, pixels, valid, error);
}

std::vector<std::string> RasterInput::band_descriptions() const {
  std::vector<std::string> out;
  for (int b = 1; b <= band_count_; ++b) {
    const char *text = GDALGetDescription(GDALGetRasterBand(dataset_, b));
    out.push_back(text != nullptr ? text : "");
  }
  return out;
}

// Band 1 speaks for the whole raster. Both results are raised to at least 1, so callers can
// multiply by them without getting a size of 0.
void RasterInput::block_size(int *width, int *height) const {
  GDALGetBlockSize(GDALGetRasterBand(dataset_, 1), width, height);
  if (*width < 1) *width = 1;
  if (*height < 1) *height = 1;
}

// Reads the window in one GDAL call, then derives validity in a second pass over the buffer. The
// caller provides nrows * ncols * bands.size() doubles, and nrows * ncols bytes if valid is not
// null. Pixels marked invalid keep the values that were read.
bool RasterInput::read_window(const std::vector<int> &bands, int col, int row, int ncols, int nrows,
                              double *pixels, unsigned char *valid, std::string *error) const {
  const int nb = static_cast<int>(bands.size());
  const std::size_t npixels = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
  CPLErrorReset();
  // The three spacings interleave the bands. With 3 bands and 100 columns they are 24 bytes to the
  // next pixel, 2400 to the next row and 8 to the next band, so row 1, column 2, band index 1
  // lands at pixels[307].
  const CPLErr err = GDALDatasetRasterIO(
      dataset_, GF_Read, col, row, ncols, nrows, pixels, ncols, nrows, GDT_Float64, nb,
      const_cast<int *>(bands.data()), static_cast<int>(sizeof(double)) * nb,
      static_cast<GSpacing>(sizeof(double)) * nb * ncols, static_cast<int>(sizeof(double)));
  // The message counts from 1: row 512 with 256 rows is reported as rows 513-768. Columns are
  // named only when the window is narrower than the raster.
  if (err != CE_None) {
    *error = "cannot read rows " + std::to_string(row + 1) + "-" + std::to_string(row + nrows) +
             (ncols == width_
                  ? std::string()
                  : ", columns " + std::to_string(col + 1) + "-" + std::to_string(col + ncols)) +
             ": " + gdal_error("read failed");
    return false;
  }
  // read_label_window passes null here because it applies its own nodata rule to the values.
  if (valid == nullptr) return true;
  std::vector<int> has_nodata(nb);
  std::vector<double> nodata(nb);
  for (int b = 0; b < nb; ++b)
    nodata[b] = GDALGetRasterNoDataValue(GDALGetRasterBand(dataset_, bands[b]), &has_nodata[b]);
  for (std::size_t p = 0; p < npixels; ++p) {
    unsigned char ok = 1;
    const double *v = pixels + p * nb;
    for (int b = 0; b < nb; ++b) {
      // One bad band spoils the whole pixel. A NaN nodata value equals nothing, not even itself,
      // but the test for finite values already catches those pixels.
      if (!std::isfinite(v[b]) || (has_nodata[b] && v[b] == nodata[b])) ok = 0;
    }
    valid[p] = ok;
  }
  return true;
}

bool RasterInput::read_labels(int row, int nrows, double *labels, unsigned char *labelled,
                              std::string *error) const {
  return read_label_window(0, row, width_, nrows, labels, labelled, error);
}

bool RasterInput::read_label_window(int col, int row, int ncols, int nrows, double *labels,
                                    unsigned char *labelled, std::string *error) const {
  // No validity mask is asked for, since it would merge two cases that differ here: a nodata pixel
  // is merely unlabelled, while a stray NaN or infinity is an error.
  if (!read_window({1}, col, row, ncols, nrows, labels, nullptr, error)) return false;
  int has_nodata = 0;
  const double nodata = GDALGetRasterNoDataValue(GDALGetRasterBand(dataset_, 1), &has_nodata);
  const std::size_t n = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
  for (std::size_t p = 0; p < n; ++p) {
    const double v = labels[p];
    // NaN does not compare equal to itself, so a NaN nodata value needs its own test.
    const bool is_nodata = has_nodata && (v == nodata || (std::isnan(v) && std::isnan(nodata)));
    labelled[p] = is_nodata ? 0 : 1;
    // The position is worked out from the index in the window. In a window of 512 columns that
    // starts at column 0 and row 0, index 1030 is 6 columns into the third row and is named as
    // pixel (7, 3).
    if (!is_nodata && !std::isfinite(v)) {
      std::ostringstream msg;
      msg << "pixel (" << col + p % static_cast<std::size_t>(ncols) + 1 << ", "
          << row + static_cast<long long>(p / static_cast<std::size_t>(ncols)) + 1 << ") holds "
          << (std::isnan(v) ? "nan"
              : v > 0       ? "inf"
                            : "-inf")
          << ", which is not a class number; "
          << (has_nodata ? "it is not the band's nodata value either"
                         : "the band has no nodata value to mark unlabelled pixels");
      *error = msg.str();
      return false;
    }
  }
  return true;
}

namespace {

// The scale is floored at 1, so the tolerance stays above zero where the scale is 0, as for the
// rotation terms of a north-up grid. A scale of 30 allows a difference of 3e-8.
bool same_number(double a, double b, double scale) {
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(scale));
}

}  // namespace

// Compares size, geotransform and reference system in that order and reports the first difference.
// A missing geotransform or reference system on either side skips that comparison and does not
// count as a difference.
bool same_grid(const RasterInput &a, const std::string &a_name, const RasterInput &b,
               const std::string &b_name, std::string *error) {
  if (a.width() != b.width() || a.height() != b.height()) {
    *error = b_name + " is " + std::to_string(b.width()) + " x " + std::to_string(b.height()) +
             " pixels, " + a_name + " is " + std::to_string(a.width()) + " x " +
             std::to_string(a.height()) + "; the rasters are not aligned";
    return false;
  }
  double ga[6], gb[6];
  const bool has_a = GDALGetGeoTransform(a.handle(), ga) == CE_None;
  const bool has_b = GDALGetGeoTransform(b.handle(), gb) == CE_None;
  if (has_a && has_b) {
    const double pixel = std::max(std::fabs(ga[1]), std::fabs(ga[5]));
    for (int k = 0; k < 6; ++k) {
      // Terms 0 and 3 are the origin and are judged against the pixel size, not their own
      // magnitude. An origin of 4500000 would otherwise tolerate 0.0045 units, where a 30 unit
      // pixel allows 3e-8.
      if (!same_number(ga[k], gb[k], k == 0 || k == 3 ? pixel : ga[k])) {
        std::ostringstream m;
        // The stream's default of six digits would print nearby origins alike and hide the
        // difference being reported.
        m << std::setprecision(12) << b_name << " has origin (" << gb[0] << ", " << gb[3]
          << ") and pixel size (" << gb[1] << ", " << gb[5] << "), " << a_name << " has origin ("
          << ga[0] << ", " << ga[3] << ") and pixel size (" << ga[1] << ", " << ga[5]
          << "); the rasters are not aligned";
        *error = m.str();
        return false;
      }
    }
  }
  // Both handles belong to their datasets and must not be released here.
  OGRSpatialReferenceH sa = GDALGetSpatialRef(a.handle()), sb = GDALGetSpatialRef(b.handle());
  if (sa != nullptr && sb != nullptr && !OSRIsSame(sa, sb)) {
    *error = b_name + " and " + a_name +
             " have different coordinate reference systems; the rasters are not aligned";
    return false;
  }
  return true;
}

// Checks what the driver can do, creates the file, confirms that it is a single file and only then
// copies the georeferencing from like. The object returned owns the dataset.
std::unique_ptr<RasterOutput> RasterOutput::create(const std::string &path, const char *driver,
                                                   const RasterInput &like, int nbands,
                                                   GDALDataType type,
                                                   const std::vector<std::string> &options,
                                                   std::string *error, bool side_file) {
  CPLErrorReset();
  GDALDriverH drv = GDALGetDriverByName(driver);
  if (drv == nullptr || GDALGetMetadataItem(drv, GDAL_DCAP_RASTER, nullptr) == nullptr) {
    *error = std::string("GDAL has no raster format ") + driver;
    return nullptr;
  }
  // Some formats can only be made as a copy of a finished raster; copy_raster serves those.
  if (GDALGetMetadataItem(drv, GDAL_DCAP_CREATE, nullptr) == nullptr) {
    *error = std::string("the format ") + driver + " cannot be written row by row";
    return nullptr;
  }
  Options opts(options);
  // Covers creation up to the return. The setting is gone by the time data is written, so close()
  // and the destructor apply it again.
  const SideFiles side_files(side_file);
  GDALDatasetH ds =
      GDALCreate(drv, path.c_str(), like.width(), like.height(), nbands, type, opts.get());
  if (ds == nullptr) {
    *error = "cannot create raster: " + gdal_error("creation failed");
    return nullptr;
  }
  // The output must be one file, so that it can be put in place by one rename.
  char **files = GDALGetFileList(ds);
  const int nfiles = CSLCount(files);
  CSLDestroy(files);
  if (nfiles != 1) {
    // Closed before deletion, so that GDAL no longer holds the files it is about to remove.
    GDALClose(ds);
    GDALDeleteDataset(drv, path.c_str());
    CPLErrorReset();
    *error = std::string("the format ") + driver + " writes " + std::to_string(nfiles) +
             " files; only formats that write one file are supported";
    return nullptr;
  }
  std::unique_ptr<RasterOutput> out(new RasterOutput());
  out->dataset_ = ds;
  out->width_ = like.width();
  out->nbands_ = nbands;
  out->side_file_ = side_file;
  double gt[6];
  if (GDALGetGeoTransform(like.handle(), gt) == CE_None) GDALSetGeoTransform(ds, gt);
  const char *wkt = GDALGetProjectionRef(like.handle());
  if (wkt != nullptr && *wkt != '\0') GDALSetProjection(ds, wkt);
  // A format may have objected to the georeferencing; that message is dropped here and does not
  // fail the creation.
  CPLErrorReset();
  return out;
}

// Closing is when GDAL may write a side file, so the ban has to be in force during GDALClose.
// After close() dataset_ is null and nothing is closed twice.
RasterOutput::~RasterOutput() {
  std::unique_ptr<SideFiles> no_side_file(side_file_ ? nullptr : new SideFiles(false));
  if (dataset_ != nullptr) GDALClose(dataset_);
}

// Stops at the first band that refuses, and the bands before it keep the new value.
bool RasterOutput::set_nodata(double value, std::string *error) {
  for (int b = 1; b <= nbands_; ++b) {
    if (GDALSetRasterNoDataValue(GDALGetRasterBand(dataset_, b), value) != CE_None) {
      *error = "cannot set the nodata value: " + gdal_error("refused by the format");
      return false;
    }
  }
  return true;
}

bool RasterOutput::write_rows(int row, int nrows, const void *data, GDALDataType buffer_type,
                              std::string *error) {
  return write_window(0, row, width_, nrows, data, buffer_type, error);
}

bool RasterOutput::write_window(int col, int row, int ncols, int nrows, const void *data,
                                GDALDataType buffer_type, std::string *error) {
  const int size = GDALGetDataTypeSizeBytes(buffer_type);
  CPLErrorReset();
  // The null band list means the bands in order. Success says that GDAL accepted the data; blocks
  // may still wait in its cache, so a full disk may show up only in close().
  const CPLErr err =
      GDALDatasetRasterIO(dataset_, GF_Write, col, row, ncols, nrows, const_cast<void *>(data),
                          ncols, nrows, buffer_type, nbands_, nullptr, size * nbands_,
                          static_cast<GSpacing>(size) * nbands_ * ncols, size);
  if (err != CE_None) {
    *error = "cannot write: " + gdal_error("write failed");
    return false;
  }
  return true;
}

// Needs an open dataset and ends its use: even on failure the handle is gone and nothing more can
// be written.
bool RasterOutput::close(std::string *error) {
  CPLErrorReset();
  const SideFiles side_files(side_file_);
  GDALFlushCache(dataset_);
  const bool flush_failed = CPLGetLastErrorType() >= CE_Failure;
  // Taken before GDALClose, because gdal_error also clears the record. A failure found after
  // closing then comes from the closing itself.
  std::string msg = flush_failed ? gdal_error("write failed") : std::string();
  // GDALClose reports a failed final write only through the error state.
  GDALClose(dataset_);
  dataset_ = nullptr;
  if (flush_failed || CPLGetLastErrorType() >= CE_Failure) {
    *error = "cannot write: " + (flush_failed ? msg : gdal_error("write failed"));
    return false;
  }
  return true;
}

bool copy_raster(const std::string &source, const std::string &destination, const char *driver,
                 std::string *error) {
  CPLErrorReset();
  GDALDriverH drv = GDALGetDriverByName(driver);
  GDALDatasetH src = GDALOpen(source.c_str(), GA_ReadOnly);
  // Both are looked up before the test, so a source that did open must be closed when the driver
  // is missing.
  if (drv == nullptr || src == nullptr) {
    if (src != nullptr) GDALClose(src);
    *error = "cannot write: " + gdal_error("driver or source missing");
    return false;
  }
  // No side file: the picture is exactly the one file asked for.
  Options opts({"WORLDFILE=NO"});
  const SideFiles no_side_file(false);
  // FALSE asks for a copy that need not be strict: the driver may adapt what its format cannot
  // hold exactly.
  GDALDatasetH dst =
      GDALCreateCopy(drv, destination.c_str(), src, FALSE, opts.get(), nullptr, nullptr);
  bool ok = dst != nullptr;
  if (dst != nullptr) GDALClose(dst);
  // Closing the copy can write its last data, so the error state is checked once more after it.
  if (ok && CPLGetLastErrorType() >= CE_Failure) ok = false;
  GDALClose(src);
  if (!ok) *error = "cannot write: " + gdal_error("copy failed");
  return ok;
}

}  // namespace gmmsig
