// The allow-list of output raster formats, the choice by extension, and creation options.
#include "app/raster_formats.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include <cctype>
#include <sstream>

#include "numerics/parallel/threads.h"

namespace gmmsig {
namespace {

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string extension_of(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string::size_type dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : lower(base.substr(dot + 1));
}

std::vector<std::string> declared_extensions(const char *format) {
  std::vector<std::string> out;
  GDALDriverH driver = GDALGetDriverByName(format);
  const char *list =
      driver == nullptr ? nullptr : GDALGetMetadataItem(driver, GDAL_DMD_EXTENSIONS, nullptr);
  std::istringstream words(list == nullptr ? "" : list);
  for (std::string w; words >> w;) out.push_back(lower(w));
  return out;
}

std::string format_list() {
  std::string text;
  for (const std::string &f : allowed_raster_formats()) text += (text.empty() ? "" : ", ") + f;
  return text;
}

// Why format's driver refuses the creation option item (an unknown name, or a value outside the
// option's list or type); empty when it takes it.
std::string creation_option_refusal(const std::string &format, const std::string &item) {
  GDALDriverH driver = GDALGetDriverByName(format.c_str());
  if (driver == nullptr) return std::string();
  std::string why;
  CPLPushErrorHandlerEx(
      [](CPLErr, CPLErrorNum, const char *text) {
        std::string &out = *static_cast<std::string *>(CPLGetErrorHandlerUserData());
        if (out.empty() && text != nullptr) out = text;
      },
      &why);
  char **list = CSLAddString(nullptr, item.c_str());
  const int valid = GDALValidateCreationOptions(driver, list);
  CSLDestroy(list);
  CPLPopErrorHandler();
  if (valid) return std::string();
  return why.empty() ? "not an option of " + format : why;
}

// Why the value of a NUM_THREADS item is not a count GDAL takes (a whole number from 1 to the
// library's cap, or ALL_CPUS); empty for any other item. GDAL passes an unusable count in silence.
std::string thread_count_refusal(const std::string &item) {
  const std::string::size_type eq = item.find('=');
  if (lower(item.substr(0, eq)) != "num_threads") return std::string();
  const std::string value = item.substr(eq + 1);
  if (lower(value) == "all_cpus") return std::string();
  bool digits = !value.empty() && value.size() <= 4;
  for (const char c : value) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits && std::stoi(value) >= 1 && std::stoi(value) <= GMMSIG_MAX_THREADS)
    return std::string();
  return "NUM_THREADS must be a number of threads from 1 to " + std::to_string(GMMSIG_MAX_THREADS) +
         ", or ALL_CPUS";
}

// The creation options that keep every stored value as written (labels, posteriors, confidence
// and log-likelihoods read back bit for bit), per format: name, then the values allowed (empty: any
// value the driver takes). Everything else, which may pack bits (NBITS), reinterpret them
// (PIXELTYPE=SIGNEDBYTE), compress with loss (JPEG, WEBP, JXL, LERC with MAX_Z_ERROR above 0,
// DISCARD_LSB), drop georeferencing (PROFILE, IGNOREUTM) or write files beside the output (TFW,
// USE_SPILL, AUX), is refused.
struct KeptOption {
  const char *name;
  std::vector<std::string> values;
};

const std::vector<KeptOption> &lossless_options(const std::string &format) {
  static const std::vector<KeptOption> gtiff = {
      {"COMPRESS",
       {"NONE", "LZW", "DEFLATE", "PACKBITS", "ZSTD", "LZMA", "LERC", "LERC_DEFLATE", "LERC_ZSTD"}},
      {"MAX_Z_ERROR", {"0"}},  // LERC's error bound: 0 keeps every value
      {"PREDICTOR", {}},
      {"ZLEVEL", {}},
      {"ZSTD_LEVEL", {}},
      {"LZMA_PRESET", {}},
      {"NUM_THREADS", {}},
      {"TILED", {}},
      {"BLOCKXSIZE", {}},
      {"BLOCKYSIZE", {}},
      {"BIGTIFF", {}},
      {"SPARSE_OK", {}},
      {"INTERLEAVE", {}},
      {"GEOTIFF_VERSION", {}},
  };
  static const std::vector<KeptOption> hfa = {
      {"BLOCKSIZE", {}}, {"COMPRESSED", {}}, {"STATISTICS", {}}};
  static const std::vector<KeptOption> none;
  if (format == "GTiff") return gtiff;
  if (format == "HFA") return hfa;
  return none;
}

// Why item (NAME=VALUE) would change the stored values; empty when it keeps them.
std::string changes_stored_values(const std::string &format, const std::string &item) {
  const std::string::size_type eq = item.find('=');
  std::string name = item.substr(0, eq), value = item.substr(eq + 1);
  for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char &c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string names;
  for (const KeptOption &kept : lossless_options(format)) {
    names += (names.empty() ? "" : ", ") + std::string(kept.name);
    if (name != kept.name) continue;
    if (kept.values.empty()) return std::string();
    std::string values;
    for (const std::string &v : kept.values) {
      if (v == value) return std::string();
      values += (values.empty() ? "" : ", ") + v;
    }
    return "changes the stored values or where they go (labels and probabilities must read back "
           "exactly); " +
           std::string(kept.name) + " may be " + values;
  }
  return "changes the stored values or where they go (labels and probabilities must read back "
         "exactly); the options of " +
         format + " gmmclassify takes are " + names;
}

}  // namespace

const std::vector<std::string> &allowed_raster_formats() {
  // Each creates band by band one regular file, whatever its size and band count (HFA spills to
  // a second file only beyond 2 GB per band set and is kept for its category tables), and keeps
  // the input's coordinate system (PCIDSK replaces it with one of its own codes, so a label raster
  // no longer matches the scene).
  static const std::vector<std::string> formats = {"GTiff", "HFA"};
  return formats;
}

bool choose_raster_format(const std::string &path, const std::string &given, std::string *format,
                          std::string *error) {
  const std::string ext = extension_of(path);
  if (given.empty() && (ext == "png" || ext == "jpg" || ext == "jpeg")) {
    *error = path + ": a label raster cannot be a ." + ext +
             " picture (no georeferencing, no exact labels); give --preview " + path +
             " for a picture of the labels";
    return false;
  }
  if (!given.empty()) {
    for (const std::string &f : allowed_raster_formats()) {
      if (lower(f) == lower(given)) {
        *format = f;
        return true;
      }
    }
    *error = "--format " + given + ": not a format gmmclassify writes; give one of " +
             format_list() + " (formats that write one file)";
    return false;
  }
  if (!ext.empty()) {
    for (const std::string &f : allowed_raster_formats()) {
      for (const std::string &e : declared_extensions(f.c_str())) {
        if (e == ext) {
          *format = f;
          return true;
        }
      }
    }
    for (int i = 0; i < GDALGetDriverCount(); ++i) {
      GDALDriverH driver = GDALGetDriver(i);
      if (GDALGetMetadataItem(driver, GDAL_DCAP_RASTER, nullptr) == nullptr) continue;
      for (const std::string &e : declared_extensions(GDALGetDriverShortName(driver))) {
        if (e == ext) {
          *error = path + ": ." + ext + " is an extension of the format " +
                   GDALGetDriverShortName(driver) + ", which gmmclassify does not write; give " +
                   "one of " + format_list() + " (by extension or --format)";
          return false;
        }
      }
    }
  }
  *format = "GTiff";
  return true;
}

bool raster_creation_options(const std::string &format, int tile_rows,
                             const std::vector<std::string> &user,
                             std::vector<std::string> *options, std::string *error) {
  options->clear();
  if (format == "GTiff") {
    *options = {"COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER"};
    if (tile_rows > 0)
      options->insert(options->end(),
                      {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=" + std::to_string(tile_rows)});
  }
  for (const std::string &item : user) {
    const std::string::size_type eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "--co " + item + ": give NAME=VALUE";
      return false;
    }
    std::string refusal = creation_option_refusal(format, item);
    if (refusal.empty()) refusal = thread_count_refusal(item);
    if (refusal.empty()) refusal = changes_stored_values(format, item);
    if (!refusal.empty()) {
      *error = "--co " + item + ": " + refusal;
      return false;
    }
    const std::string name = lower(item.substr(0, eq + 1));
    for (auto it = options->begin(); it != options->end();) {
      if (lower(it->substr(0, eq + 1)) == name)
        it = options->erase(it);
      else
        ++it;
    }
    options->push_back(item);
  }
  return true;
}

}  // namespace gmmsig
