// Vector training areas burnt onto a raster grid with GDAL's rasteriser.
#include "io/rasterio/vector_training.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_alg.h>  // GDALRasterizeGeometries
#include <ogr_api.h>
#include <ogr_srs_api.h>

namespace gmmsig {
namespace {

struct DatasetCloser {
  void operator()(void *ds) const {
    if (ds != nullptr) GDALClose(ds);
  }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

struct SrsReleaser {
  void operator()(void *srs) const {
    if (srs != nullptr) OSRRelease(srs);
  }
};
using Srs = std::unique_ptr<void, SrsReleaser>;

struct TransformDestroyer {
  void operator()(void *ct) const {
    if (ct != nullptr) OCTDestroyCoordinateTransformation(ct);
  }
};
using Transform = std::unique_ptr<void, TransformDestroyer>;

struct GeometryList {
  std::vector<OGRGeometryH> items;
  ~GeometryList() {
    for (OGRGeometryH g : items) OGR_G_DestroyGeometry(g);
  }
};

// A copy of srs read in east-north order whatever its authority says (EPSG:4326 is north-east),
// so that coordinates mean the same on both sides of the transformation.
Srs traditional_copy(OGRSpatialReferenceH srs) {
  Srs copy(OSRClone(srs));
  if (copy) OSRSetAxisMappingStrategy(copy.get(), OAMS_TRADITIONAL_GIS_ORDER);
  return copy;
}

// Whether srs says where the coordinates lie. GeoPackage records a layer created without one as
// its placeholder "Undefined geographic SRS" (or "... cartesian SRS"), which says nothing.
bool defined_srs(OGRSpatialReferenceH srs) {
  if (srs == nullptr) return false;
  const char *name = OSRGetName(srs);
  return name == nullptr || (std::strcmp(name, "Undefined geographic SRS") != 0 &&
                             std::strcmp(name, "Undefined cartesian SRS") != 0);
}

bool parse_class_number(const std::string &text, long long *value) {
  const char *first = text.data(), *last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  const auto r = std::from_chars(first, last, *value);
  return first != last && r.ec == std::errc() && r.ptr == last;
}

std::string feature_name(OGRFeatureH f) {
  return "feature " + std::to_string(static_cast<long long>(OGR_F_GetFID(f)));
}

std::string list_of(const std::vector<std::string> &items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text.empty() ? "none" : text;
}

// The layer to use: the named one, or the only one.
OGRLayerH pick_layer(GDALDatasetH ds, const std::string &path, const std::string &name,
                     std::string *error) {
  const int n = GDALDatasetGetLayerCount(ds);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(OGR_L_GetName(GDALDatasetGetLayer(ds, i)));
  if (n == 0) {
    *error = path + ": holds no vector layer";
    return nullptr;
  }
  if (name.empty()) {
    if (n == 1) return GDALDatasetGetLayer(ds, 0);
    *error = path + ": holds " + std::to_string(n) + " vector layers (" + list_of(names) +
             "); name the one that holds the training areas";
    return nullptr;
  }
  for (int i = 0; i < n; ++i)
    if (names[i] == name) return GDALDatasetGetLayer(ds, i);
  *error = path + ": no layer \"" + name + "\"; its layers are " + list_of(names);
  return nullptr;
}

}  // namespace

bool is_vector_source(const std::string &path) {
  CPLErrorReset();
  Dataset ds(
      GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  const bool vector = ds && GDALDatasetGetLayerCount(ds.get()) > 0;
  CPLErrorReset();
  return vector;
}

bool rasterize_vector_training(const std::string &path, const RasterInput &grid,
                               const VectorTrainingOptions &options, VectorTraining *out,
                               std::string *error) {
  *out = VectorTraining();
  CPLErrorReset();
  Dataset ds(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                        nullptr, nullptr, nullptr));
  if (!ds) {
    *error = path + ": cannot open vector source: " + gdal_error("not a vector source GDAL reads");
    return false;
  }
  OGRLayerH layer = pick_layer(ds.get(), path, options.layer, error);
  if (layer == nullptr) return false;
  const std::string where = path + " layer \"" + OGR_L_GetName(layer) + "\"";

  double gt[6];
  OGRSpatialReferenceH raster_srs = GDALGetSpatialRef(grid.handle());
  if (!defined_srs(raster_srs) || GDALGetGeoTransform(grid.handle(), gt) != CE_None) {
    *error = "the raster has no coordinate reference system or no georeferencing, so " + where +
             " cannot be placed on it";
    return false;
  }
  OGRSpatialReferenceH layer_srs = OGR_L_GetSpatialRef(layer);
  if (!defined_srs(layer_srs)) {
    *error = where + ": has no coordinate reference system";
    return false;
  }
  Srs from = traditional_copy(layer_srs), to = traditional_copy(raster_srs);
  Transform transform;
  if (!OSRIsSame(from.get(), to.get())) {
    transform.reset(OCTNewCoordinateTransformation(from.get(), to.get()));
    if (!transform) {
      *error = where + ": no transformation to the raster's coordinate reference system: " +
               gdal_error("unsupported");
      return false;
    }
  }

  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
  const int field = OGR_FD_GetFieldIndex(defn, options.class_field.c_str());
  if (field < 0) {
    std::vector<std::string> fields;
    for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i)
      fields.push_back(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, i)));
    *error =
        where + ": no field \"" + options.class_field + "\"; its fields are " + list_of(fields);
    return false;
  }
  const OGRFieldType type = OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, field));
  if (type != OFTInteger && type != OFTInteger64 && type != OFTReal && type != OFTString) {
    *error = where + ": field \"" + options.class_field +
             "\" holds neither numbers nor names of classes";
    return false;
  }

  // Raster extent in its own coordinates, for the features that lie wholly outside it.
  const int width = grid.width(), height = grid.height();
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin, ymin = xmin, ymax = -xmin;
  for (int corner = 0; corner < 4; ++corner) {
    const double px = (corner & 1) ? width : 0, py = (corner & 2) ? height : 0;
    const double x = gt[0] + px * gt[1] + py * gt[2], y = gt[3] + px * gt[4] + py * gt[5];
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
    ymin = std::min(ymin, y);
    ymax = std::max(ymax, y);
  }

  // Read every feature: its geometry in the raster's coordinates and its class value as text.
  GeometryList geometries;
  std::vector<std::string> values;
  OGR_L_ResetReading(layer);
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    const std::string fname = feature_name(f);
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    std::string failure;
    if (g == nullptr || OGR_G_IsEmpty(g)) {
      failure = fname + " has no geometry";
    } else if (!OGR_F_IsFieldSetAndNotNull(f, field)) {
      failure = fname + " has no value in field \"" + options.class_field + "\"";
    } else {
      OGRGeometryH copy = OGR_G_Clone(g);
      geometries.items.push_back(copy);
      if (transform && OGR_G_Transform(copy, transform.get()) != OGRERR_NONE)
        failure = fname + " cannot be reprojected to the raster's coordinate reference system";
      if (type == OFTReal) {
        const double v = OGR_F_GetFieldAsDouble(f, field);
        if (v != std::floor(v) || !(std::fabs(v) <= 2147483647.0))
          failure = fname + " has class " + OGR_F_GetFieldAsString(f, field) +
                    ", which is not an integer class number";
        else
          values.push_back(std::to_string(static_cast<long long>(v)));
      } else {
        std::string v = OGR_F_GetFieldAsString(f, field);
        if (type == OFTString) {
          // Blanks around a name are not part of it.
          const std::size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
          v = a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
          if (v.empty()) failure = fname + " has an empty class name";
        }
        values.push_back(v);
      }
      OGREnvelope env;
      OGR_G_GetEnvelope(copy, &env);
      if (env.MaxX < xmin || env.MinX > xmax || env.MaxY < ymin || env.MinY > ymax)
        ++out->features_outside;
    }
    OGR_F_Destroy(f);
    if (!failure.empty()) {
      *error = where + ": " + failure;
      *out = VectorTraining();
      return false;
    }
    ++out->features;
  }
  if (out->features == 0) {
    *error = where + ": holds no feature";
    return false;
  }

  // Numbers when every value is an integer, else names in order of first appearance.
  bool numbers = true;
  for (const std::string &v : values) {
    long long n;
    numbers = numbers && parse_class_number(v, &n);
  }
  std::vector<std::int32_t> class_of(values.size());
  std::map<std::string, std::int32_t> name_number;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (numbers) {
      long long n = 0;
      parse_class_number(values[i], &n);
      if (n < 1 || n > 2147483647) {
        *error = where + ": a feature has class " + values[i] +
                 "; class numbers run from 1 to 2147483647 (0 means unlabelled)";
        *out = VectorTraining();
        return false;
      }
      class_of[i] = static_cast<std::int32_t>(n);
    } else {
      auto it = name_number.find(values[i]);
      if (it == name_number.end()) {
        out->names.push_back(values[i]);
        it = name_number.emplace(values[i], static_cast<std::int32_t>(out->names.size())).first;
      }
      class_of[i] = it->second;
    }
  }

  // The distinct classes, numbered 1.. in a dense index for the burn values.
  std::map<std::int32_t, double> index_of;
  std::vector<std::int32_t> class_at_index(1, 0);
  for (std::int32_t c : class_of) {
    if (index_of.emplace(c, static_cast<double>(class_at_index.size())).second)
      class_at_index.push_back(c);
  }
  // Each feature adds 1, its index k and k * k to three bands. A pixel's features all belong to
  // one class exactly when count * sum of squares equals the squared sum (all integers, exact in
  // doubles), whatever their order and however often the rasteriser visits a pixel.
  const std::size_t ng = geometries.items.size();
  std::vector<double> burn(3 * ng);
  for (std::size_t i = 0; i < ng; ++i) {
    const double k = index_of[class_of[i]];
    burn[3 * i] = 1.0;
    burn[3 * i + 1] = k;
    burn[3 * i + 2] = k * k;
  }

  out->width = width;
  out->height = height;
  out->labels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  out->layer = OGR_L_GetName(layer);
  GDALDriverH mem = GDALGetDriverByName("MEM");
  // Strips of at most about 64 MB of working bands.
  const int strip = static_cast<int>(
      std::max<long long>(1, std::min<long long>(height, (64LL << 20) / (24LL * width))));
  const int bands[3] = {1, 2, 3};
  CPLStringList opts;
  opts.AddNameValue("MERGE_ALG", "ADD");
  if (options.all_touched) opts.AddNameValue("ALL_TOUCHED", "TRUE");
  std::vector<double> work;
  long labelled = 0;
  for (int row = 0; row < height; row += strip) {
    const int nrows = std::min(strip, height - row);
    Dataset tile(GDALCreate(mem, "", width, nrows, 3, GDT_Float64, nullptr));
    if (!tile) {
      *error = where + ": cannot rasterise: " + gdal_error("no memory for a strip");
      *out = VectorTraining();
      return false;
    }
    double tgt[6] = {gt[0] + row * gt[2], gt[1], gt[2], gt[3] + row * gt[5], gt[4], gt[5]};
    GDALSetGeoTransform(tile.get(), tgt);
    CPLErrorReset();
    if (GDALRasterizeGeometries(tile.get(), 3, bands, static_cast<int>(ng), geometries.items.data(),
                                nullptr, nullptr, burn.data(), opts.List(), nullptr,
                                nullptr) != CE_None) {
      *error = where + ": cannot rasterise: " + gdal_error("rasterisation failed");
      *out = VectorTraining();
      return false;
    }
    const std::size_t npix = static_cast<std::size_t>(width) * static_cast<std::size_t>(nrows);
    work.resize(3 * npix);
    if (GDALDatasetRasterIO(tile.get(), GF_Read, 0, 0, width, nrows, work.data(), width, nrows,
                            GDT_Float64, 3, const_cast<int *>(bands), 0, 0,
                            static_cast<GSpacing>(npix * sizeof(double))) != CE_None) {
      *error = where + ": cannot rasterise: " + gdal_error("reading the strip failed");
      *out = VectorTraining();
      return false;
    }
    std::int32_t *dst = out->labels.data() + static_cast<std::size_t>(row) * width;
    for (std::size_t p = 0; p < npix; ++p) {
      const double count = work[p], sum = work[npix + p], squares = work[2 * npix + p];
      if (count == 0.0) continue;
      if (count * squares != sum * sum) {
        ++out->conflicting_pixels;
        continue;
      }
      dst[p] = class_at_index[static_cast<std::size_t>(sum / count)];
      ++labelled;
    }
  }
  if (labelled == 0) {
    *error =
        where + ": no feature covers a pixel of the raster" +
        (out->features_outside == out->features ? std::string(" (every feature lies outside it)")
         : out->conflicting_pixels > 0
             ? std::string(" (the pixels covered are claimed by different classes)")
             : std::string(" (features too small for a pixel centre; try all-touched)"));
    *out = VectorTraining();
    return false;
  }
  return true;
}

}  // namespace gmmsig
