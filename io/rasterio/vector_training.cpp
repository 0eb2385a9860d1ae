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

#include "io/textio/utf8.h"

namespace gmmsig {
namespace {

struct DatasetCloser {
  void operator()(void *ds) const {
    if (ds != nullptr) GDALClose(ds);
  }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// Drops one reference. It is meant for the clones made by traditional_copy, not for the handles
// borrowed from a layer or raster.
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

// Whether g is a polygon, a point, or a collection of them only: what the rasteriser burns as
// areas and samples (a line would burn the pixels its path crosses, which nobody drew as a class).
bool areal_or_point(OGRGeometryH g) {
  // Flattening removes the Z and M variants, so a polygon with heights is treated like a flat one.
  const OGRwkbGeometryType t = OGR_GT_Flatten(OGR_G_GetGeometryType(g));
  // Plain polygons count as a kind of curve polygon, and multipolygons as a kind of multisurface,
  // so these two tests cover the straight and the curved forms.
  if (OGR_GT_IsSubClassOf(t, wkbCurvePolygon) || OGR_GT_IsSubClassOf(t, wkbMultiSurface) ||
      t == wkbPoint || t == wkbMultiPoint)
    return true;
  if (t != wkbGeometryCollection) return false;
  // Collections can be nested, hence the recursion; a single line anywhere inside refuses the
  // whole collection. An empty one would pass, but VectorAreas::open refuses empty geometries
  // first.
  for (int i = 0; i < OGR_G_GetGeometryCount(g); ++i)
    if (!areal_or_point(OGR_G_GetGeometryRef(g, i))) return false;
  return true;
}

// Owns cloned geometries. As a member of Parts it frees them on the early returns of
// VectorAreas::open too.
struct GeometryList {
  std::vector<OGRGeometryH> items;
  ~GeometryList() {
    for (OGRGeometryH g : items) OGR_G_DestroyGeometry(g);
  }
};

// A copy of srs read in east-north order whatever its authority says (EPSG:4326 is north-east),
// so that coordinates mean the same on both sides of the transformation.
Srs traditional_copy(OGRSpatialReferenceH srs) {
  // Works on a clone because the original belongs to the layer or raster, and changing its axis
  // order would change it for its other users.
  Srs copy(OSRClone(srs));
  if (copy) OSRSetAxisMappingStrategy(copy.get(), OAMS_TRADITIONAL_GIS_ORDER);
  return copy;
}

// Whether srs says where the coordinates lie. GeoPackage records a layer created without one as
// its placeholder "Undefined geographic SRS" (or "... cartesian SRS"), which says nothing.
bool defined_srs(OGRSpatialReferenceH srs) {
  if (srs == nullptr) return false;
  const char *name = OSRGetName(srs);
  // A system without a name still counts as defined; only the two placeholder names are refused.
  return name == nullptr || (std::strcmp(name, "Undefined geographic SRS") != 0 &&
                             std::strcmp(name, "Undefined cartesian SRS") != 0);
}

// Accepts a text only if the whole of it is an integer: "12" and "+7" pass, while "", "7a", "3.0"
// and " 7" do not. *value can be written even when the result is false, as for "7a", so callers
// must go by the result.
bool parse_class_number(const std::string &text, long long *value) {
  const char *first = text.data(), *last = text.data() + text.size();
  // std::from_chars does not accept a leading plus sign, so it is skipped here.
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
  // Gathered first because the error messages below list the layers to choose from.
  for (int i = 0; i < n; ++i) names.push_back(OGR_L_GetName(GDALDatasetGetLayer(ds, i)));
  if (n == 0) {
    *error = path + ": holds no vector layer";
    return nullptr;
  }
  // Without a name the choice must be unambiguous, so a source with several layers is refused
  // rather than its first layer taken.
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

// Probes without GDAL's verbose flag, since failing to open is an ordinary answer here. A source
// that opens but has no layers gives false. The error record is cleared before and after, so the
// probe leaves no message behind.
bool is_vector_source(const std::string &path) {
  CPLErrorReset();
  Dataset ds(
      GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  const bool vector = ds && GDALDatasetGetLayerCount(ds.get()) > 0;
  CPLErrorReset();
  return vector;
}

// What open prepares and the burning uses. The vectors named by index share one numbering k, where
// slot 0 stands for unlabelled and classes start at 1.
struct VectorAreas::Parts {
  GeometryList geometries;
  std::vector<double> burn;                  // 1, k, k * k per geometry (k: the class's index)
  std::vector<std::int32_t> class_at_index;  // class number of index k (0 at 0)
  std::vector<long> features_of_index, outside_of_index, first_feature_of_index;
  // Filled strip by strip in burn_strip, so the counts are final only once every_row_burnt() is
  // true.
  std::vector<long long> pixels_of_index;
  double gt[6];
  int strip = 1;  // rows burnt at once
  // The strip last burnt: its first row (-1: none) and its labels.
  int cached_row = -1, cached_rows = 0;
  std::vector<std::int32_t> cached;
  // One flag per strip. A strip can be burnt again after another has taken its place in the cache,
  // and its pixels must not be counted twice.
  std::vector<bool> strip_counted;
  long strips_counted = 0;
  std::string where;
};

// Defined here, where Parts is a complete type, because deleting through parts_ requires it.
VectorAreas::VectorAreas() = default;
VectorAreas::~VectorAreas() = default;

// Reads the whole layer into memory in the raster's coordinates, assigns class numbers and sets up
// the strips; no pixel is burnt yet. Geometries and names are copied, so the source can be closed
// on return and grid is not needed afterwards.
std::unique_ptr<VectorAreas> VectorAreas::open(const std::string &path, const RasterInput &grid,
                                               const VectorTrainingOptions &options,
                                               std::string *error) {
  std::unique_ptr<VectorAreas> areas(new VectorAreas);
  areas->parts_.reset(new Parts);
  Parts &parts = *areas->parts_;
  VectorTraining *out = &areas->summary_;
  areas->all_touched_ = options.all_touched;
  CPLErrorReset();
  Dataset ds(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                        nullptr, nullptr, nullptr));
  if (!ds) {
    *error = path + ": cannot open vector source: " + gdal_error("not a vector source GDAL reads");
    return nullptr;
  }
  // The layer belongs to ds and is valid only while ds is open.
  OGRLayerH layer = pick_layer(ds.get(), path, options.layer, error);
  if (layer == nullptr) return nullptr;
  const std::string where = path + " layer \"" + OGR_L_GetName(layer) + "\"";
  parts.where = where;

  // Points into parts, so the call below that reads the geotransform also stores it for
  // burn_strip.
  double *gt = parts.gt;
  OGRSpatialReferenceH raster_srs = GDALGetSpatialRef(grid.handle());
  if (!defined_srs(raster_srs) || GDALGetGeoTransform(grid.handle(), gt) != CE_None) {
    *error = "the raster has no coordinate reference system or no georeferencing, so " + where +
             " cannot be placed on it";
    return nullptr;
  }
  OGRSpatialReferenceH layer_srs = OGR_L_GetSpatialRef(layer);
  if (!defined_srs(layer_srs)) {
    *error = where + ": has no coordinate reference system";
    return nullptr;
  }
  Srs from = traditional_copy(layer_srs), to = traditional_copy(raster_srs);
  Transform transform;
  // When the systems agree, transform stays null and the coordinates are used as they are.
  if (!OSRIsSame(from.get(), to.get())) {
    transform.reset(OCTNewCoordinateTransformation(from.get(), to.get()));
    if (!transform) {
      *error = where + ": no transformation to the raster's coordinate reference system: " +
               gdal_error("unsupported");
      return nullptr;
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
    return nullptr;
  }
  const OGRFieldType type = OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, field));
  // Dates, lists and binary fields are refused, because their values cannot serve as a class
  // number or name.
  if (type != OFTInteger && type != OFTInteger64 && type != OFTReal && type != OFTString) {
    *error = where + ": field \"" + options.class_field +
             "\" holds neither numbers nor names of classes";
    return nullptr;
  }

  // Raster extent in its own coordinates, for the features that lie wholly outside it.
  const int width = grid.width(), height = grid.height();
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin, ymin = xmin, ymax = -xmin;
  for (int corner = 0; corner < 4; ++corner) {
    // The two bits of corner select the right and the bottom edge, which gives the four corners.
    // All are needed because a rotated grid can have its extremes at any of them. For 100 x 50
    // pixels of size 10 with origin (1000, 2000), x runs from 1000 to 2000 and y from 1500 to
    // 2000.
    const double px = (corner & 1) ? width : 0, py = (corner & 2) ? height : 0;
    const double x = gt[0] + px * gt[1] + py * gt[2], y = gt[3] + px * gt[4] + py * gt[5];
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
    ymin = std::min(ymin, y);
    ymax = std::max(ymax, y);
  }

  // Read every feature: its geometry in the raster's coordinates and its class value as text.
  GeometryList &geometries = parts.geometries;
  // These three lists run parallel to geometries.items: entry i of each describes the same
  // feature. A feature that cannot fill its entries ends the reading with an error.
  std::vector<std::string> values;
  std::vector<bool> outside;
  std::vector<long> feature_ids;
  OGR_L_ResetReading(layer);
  // Problems inside the loop are noted in failure instead of returning at once, so that the
  // feature is destroyed in one place before the function leaves.
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    const std::string fname = feature_name(f);
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    std::string failure;
    if (g == nullptr || OGR_G_IsEmpty(g)) {
      failure = fname + " has no geometry";
    } else if (!areal_or_point(g)) {
      failure = fname + " is a " + OGR_G_GetGeometryName(g) +
                "; training and reference features are polygons or points";
    } else if (!OGR_F_IsFieldSetAndNotNull(f, field)) {
      failure = fname + " has no value in field \"" + options.class_field + "\"";
    } else {
      // g belongs to the feature and goes with it, so the geometry is cloned. Storing the clone at
      // once lets the list free it whatever happens next.
      OGRGeometryH copy = OGR_G_Clone(g);
      geometries.items.push_back(copy);
      feature_ids.push_back(static_cast<long>(OGR_F_GetFID(f)));
      // The remaining steps still run after a failure here, but the loop returns before their
      // results are used.
      if (transform && OGR_G_Transform(copy, transform.get()) != OGRERR_NONE)
        failure = fname + " cannot be reprojected to the raster's coordinate reference system";
      if (type == OFTReal) {
        const double v = OGR_F_GetFieldAsDouble(f, field);
        // NaN fails the first test. An infinity equals its own floor, so the range test is what
        // refuses it, and it also keeps the cast below in range. 3.0 becomes the text "3", and 2.5
        // is refused.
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
          // Blanks inside a name are kept: " red oak " becomes "red oak".
          v = a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
          if (v.empty()) failure = fname + " has an empty class name";
        }
        values.push_back(v);
      }
      OGREnvelope env;
      // Taken after the transformation, since it is compared with the raster's extent in the
      // raster's coordinates.
      OGR_G_GetEnvelope(copy, &env);
      // Compares bounding boxes, and one that just touches the edge is not outside. A feature can
      // therefore count as inside and still cover no pixel.
      const bool out_of_raster =
          env.MaxX < xmin || env.MinX > xmax || env.MaxY < ymin || env.MinY > ymax;
      outside.push_back(out_of_raster);
      if (out_of_raster) ++out->features_outside;
    }
    OGR_F_Destroy(f);
    if (!failure.empty()) {
      *error = where + ": " + failure;
      return nullptr;
    }
    ++out->features;
  }
  if (out->features == 0) {
    *error = where + ": holds no feature";
    return nullptr;
  }

  // Numbers when every value is an integer, else names in order of first appearance.
  bool numbers = true;
  for (const std::string &v : values) {
    long long n;
    // One value that is not an integer turns the whole layer to names: "1", "2" and "oak" become
    // three names, not two numbers and a name.
    numbers = numbers && parse_class_number(v, &n);
  }
  std::vector<std::int32_t> class_of(values.size());
  std::map<std::string, std::int32_t> name_number;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (numbers) {
      long long n = 0;
      parse_class_number(values[i], &n);
      // Fields of real numbers were limited while reading, but 64-bit integers and texts can still
      // be too large for a label. 0 is refused because it marks unlabelled pixels in the output.
      if (n < 1 || n > 2147483647) {
        *error = where + ": a feature has class " + values[i] +
                 "; class numbers run from 1 to 2147483647 (0 means unlabelled)";
        return nullptr;
      }
      class_of[i] = static_cast<std::int32_t>(n);
    } else {
      auto it = name_number.find(values[i]);
      if (it == name_number.end()) {
        // The name is added before its number is taken from the list's size, so class c has its
        // name at names[c - 1], which classes_without_pixels relies on. The values oak, pine, oak
        // get the numbers 1, 2, 1.
        out->names.push_back(utf8_text(values[i]));
        it = name_number.emplace(values[i], static_cast<std::int32_t>(out->names.size())).first;
      }
      class_of[i] = it->second;
    }
  }

  // The distinct classes, numbered 1.. in a dense index for the burn values.
  std::map<std::int32_t, std::size_t> index_of;
  // Slot 0 is taken by unlabelled, so the first class gets index 1 and burns a value other than 0.
  parts.class_at_index.assign(1, 0);
  for (std::int32_t c : class_of) {
    // The map receives the index that the class is about to take in the vector, and repeats add
    // nothing. Classes 7, 300, 7 give the vector 0, 7, 300. Small dense indices also keep the
    // squares small however large the class numbers are.
    if (index_of.emplace(c, parts.class_at_index.size()).second) parts.class_at_index.push_back(c);
  }
  const std::size_t nclasses = parts.class_at_index.size();
  parts.features_of_index.assign(nclasses, 0);
  parts.outside_of_index.assign(nclasses, 0);
  parts.first_feature_of_index.assign(nclasses, -1);
  parts.pixels_of_index.assign(nclasses, 0);
  // Each feature adds 1, its index k and k * k to three bands. A pixel's features all belong to
  // one class exactly when count * sum of squares equals the squared sum (all integers, exact in
  // doubles), whatever their order and however often the rasteriser visits a pixel.
  const std::size_t ng = geometries.items.size();
  // GDAL expects the values grouped by geometry, one for each of the three bands burnt.
  parts.burn.resize(3 * ng);
  for (std::size_t i = 0; i < ng; ++i) {
    const std::size_t k = index_of[class_of[i]];
    parts.burn[3 * i] = 1.0;
    parts.burn[3 * i + 1] = static_cast<double>(k);
    parts.burn[3 * i + 2] = static_cast<double>(k) * static_cast<double>(k);
    ++parts.features_of_index[k];
    if (outside[i]) ++parts.outside_of_index[k];
    if (parts.first_feature_of_index[k] < 0) parts.first_feature_of_index[k] = feature_ids[i];
  }

  out->width = width;
  out->height = height;
  out->layer = OGR_L_GetName(layer);
  // Strips of at most about 64 MB of working bands (24 bytes a pixel) and their labels.
  parts.strip = static_cast<int>(
      std::max<long long>(1, std::min<long long>(height, (64LL << 20) / (28LL * width))));
  // Rounds up so that a shorter last strip has its own flag. A width of 10000 gives strips of 239
  // rows, and a height of 1000 then needs 5 strips, the last with 44 rows.
  parts.strip_counted.assign(static_cast<std::size_t>((height + parts.strip - 1) / parts.strip),
                             false);
  return areas;
}

// Burns the strip that starts at row first into a temporary three-band raster, decides a label per
// pixel and keeps the result as the cached strip. first must be a multiple of parts.strip. The
// failure returns come before the cache is touched, so the previous strip stays usable.
bool VectorAreas::burn_strip(int first, std::string *error) {
  Parts &parts = *parts_;
  const int width = summary_.width, height = summary_.height;
  const int nrows = std::min(parts.strip, height - first);
  const double *gt = parts.gt;
  GDALDriverH mem = GDALGetDriverByName("MEM");
  // A new raster per strip starts at zero, which the sums need: a count of 0 then means that no
  // feature reached the pixel.
  Dataset tile(GDALCreate(mem, "", width, nrows, 3, GDT_Float64, nullptr));
  if (!tile) {
    *error = parts.where + ": cannot rasterise: " + gdal_error("no memory for a strip");
    return false;
  }
  // Moves the origin down by first rows and keeps pixel size and rotation. With origin y 2000 and
  // a row step of -10, the strip at row 239 starts at y -390.
  double tgt[6] = {gt[0] + first * gt[2], gt[1], gt[2], gt[3] + first * gt[5], gt[4], gt[5]};
  GDALSetGeoTransform(tile.get(), tgt);
  const int bands[3] = {1, 2, 3};
  CPLStringList opts;
  // Overlapping features must add up. If the last one replaced the others, the conflict test below
  // could not see that several classes met.
  opts.AddNameValue("MERGE_ALG", "ADD");
  if (all_touched_) opts.AddNameValue("ALL_TOUCHED", "TRUE");
  CPLErrorReset();
  // The whole list of geometries goes in for each strip, and what lies outside the strip is
  // clipped. With no transformer given, GDAL places them by the strip's own geotransform.
  if (GDALRasterizeGeometries(tile.get(), 3, bands, static_cast<int>(parts.geometries.items.size()),
                              parts.geometries.items.data(), nullptr, nullptr, parts.burn.data(),
                              opts.List(), nullptr, nullptr) != CE_None) {
    *error = parts.where + ": cannot rasterise: " + gdal_error("rasterisation failed");
    return false;
  }
  const std::size_t npix = static_cast<std::size_t>(width) * static_cast<std::size_t>(nrows);
  // Laid out band after band: npix counts, then npix index sums, then npix sums of squares.
  std::vector<double> work(3 * npix);
  if (GDALDatasetRasterIO(tile.get(), GF_Read, 0, 0, width, nrows, work.data(), width, nrows,
                          GDT_Float64, 3, const_cast<int *>(bands), 0, 0,
                          static_cast<GSpacing>(npix * sizeof(double))) != CE_None) {
    *error = parts.where + ": cannot rasterise: " + gdal_error("reading the strip failed");
    return false;
  }
  const std::size_t strip_index = static_cast<std::size_t>(first / parts.strip);
  // Statistics are taken the first time a strip is burnt; a later burn just rebuilds its labels.
  const bool count = !parts.strip_counted[strip_index];
  // Pixels without a feature and pixels in conflict are skipped below and keep this 0.
  parts.cached.assign(npix, 0);
  for (std::size_t p = 0; p < npix; ++p) {
    const double n = work[p], sum = work[npix + p], squares = work[2 * npix + p];
    if (n == 0.0) continue;
    // Two features of index 2 give n 2, sum 4 and squares 8, and 2 * 8 equals 4 * 4. One of index
    // 1 and one of index 2 give 2, 3 and 5, and 10 differs from 9, so the pixel is in conflict and
    // gets no label.
    if (n * squares != sum * sum) {
      if (count) ++summary_.conflicting_pixels;
      continue;
    }
    // With a single class the sum is n times its index, so the division is exact: 4 / 2 gives
    // index 2.
    const std::size_t k = static_cast<std::size_t>(sum / n);
    parts.cached[p] = parts.class_at_index[k];
    if (count) ++parts.pixels_of_index[k];
    // Overlaps within one class are harmless to the label but are reported. A pixel burnt three
    // times adds 1 to shared_pixels and 3 to shared_features.
    if (count && n > 1.0) {
      ++summary_.shared_pixels;
      summary_.shared_features += static_cast<long>(n);
    }
  }
  if (count) {
    // Set after the pixels have been counted. A strip whose burning failed has returned earlier
    // and is still counted when tried again.
    parts.strip_counted[strip_index] = true;
    ++parts.strips_counted;
  }
  parts.cached_row = first;
  parts.cached_rows = nrows;
  return true;
}

// Fills labels, which must hold nrows * width values, from the cached strip and burns another
// strip when a row falls outside it. Requests in row order burn a strip once; jumping back and
// forth burns strips again. On failure the rows copied so far stay in labels.
bool VectorAreas::burn_rows(int row, int nrows, std::int32_t *labels, std::string *error) {
  Parts &parts = *parts_;
  const std::size_t width = static_cast<std::size_t>(summary_.width);
  if (row < 0 || nrows < 0 || row + nrows > summary_.height) {
    *error = parts.where + ": rows " + std::to_string(row + 1) + "-" + std::to_string(row + nrows) +
             " lie outside the raster";
    return false;
  }
  for (int r = row; r < row + nrows;) {
    if (parts.cached_row < 0 || r < parts.cached_row || r >= parts.cached_row + parts.cached_rows) {
      // Rounds down to the start of the strip: with strips of 239 rows, row 500 lies in the strip
      // that starts at 478.
      if (!burn_strip(r - r % parts.strip, error)) return false;
    }
    // Takes rows up to the end of the request or of the strip, whichever comes first. Rows 400 to
    // 519 with strips of 239 rows are copied as 78 rows and then 42. At least one row is taken, so
    // the loop moves on.
    const int take = std::min(row + nrows, parts.cached_row + parts.cached_rows) - r;
    std::copy_n(parts.cached.data() + static_cast<std::size_t>(r - parts.cached_row) * width,
                static_cast<std::size_t>(take) * width,
                labels + static_cast<std::size_t>(r - row) * width);
    r += take;
  }
  return true;
}

// Tells when the pixel counts cover the whole raster. Until then a class may look empty because
// its strips have not been burnt.
bool VectorAreas::every_row_burnt() const {
  return parts_->strips_counted == static_cast<long>(parts_->strip_counted.size());
}

// Describes the classes that won no pixel, with a reason for each. Call it after the whole raster
// has been burnt, or it also lists classes whose pixels lie in strips still to come.
std::vector<std::string> VectorAreas::classes_without_pixels() const {
  const Parts &parts = *parts_;
  std::vector<std::string> out;
  for (std::size_t k = 1; k < parts.class_at_index.size(); ++k) {
    if (parts.pixels_of_index[k] > 0) continue;
    // Names are present only when the layer's classes were names; their numbers start at 1, hence
    // the c - 1 below.
    const std::int32_t c = parts.class_at_index[k];
    std::string name = summary_.names.empty()
                           ? "class " + std::to_string(c)
                           : "class \"" + summary_.names[static_cast<std::size_t>(c - 1)] + "\"";
    const long features = parts.features_of_index[k];
    name += " (" + std::to_string(features) + (features == 1 ? " feature" : " features") +
            ", the first feature " + std::to_string(parts.first_feature_of_index[k]) + ")";
    if (parts.outside_of_index[k] == features)
      name += ": every feature lies outside the raster";
    else
      name += all_touched_
                  ? ": its features touch no pixel of the raster, or every pixel they cover is "
                    "claimed by another class too"
                  : ": its features hold no pixel centre of the raster (too small or too thin; "
                    "all-touched takes every pixel they touch), or every pixel they cover is "
                    "claimed by another class too";
    out.push_back(name);
  }
  return out;
}

// Burns the whole raster in one go for callers that want the labels in memory. When it returns
// false, *out holds an empty result.
bool rasterize_vector_training(const std::string &path, const RasterInput &grid,
                               const VectorTrainingOptions &options, VectorTraining *out,
                               std::string *error) {
  *out = VectorTraining();
  std::unique_ptr<VectorAreas> areas = VectorAreas::open(path, grid, options, error);
  if (!areas) return false;
  // Copied before the burning, just for the size and to hold the labels. The counters change while
  // strips are burnt, so the summary is fetched again afterwards.
  VectorTraining result = areas->summary();
  result.labels.resize(static_cast<std::size_t>(result.width) *
                       static_cast<std::size_t>(result.height));
  if (!areas->burn_rows(0, result.height, result.labels.data(), error)) return false;
  *out = areas->summary();
  // Must follow the assignment of the summary, which would overwrite the labels.
  out->labels = std::move(result.labels);
  out->classes_without_pixels = areas->classes_without_pixels();
  if (!areas->any_pixel()) {
    *error = areas->no_pixel_message();
    *out = VectorTraining();
    return false;
  }
  return true;
}

// Picks the most specific reason first: features all outside, then pixels lost to conflicts, and
// otherwise features too small to hold a pixel centre.
std::string VectorAreas::no_pixel_message() const {
  return parts_->where + ": no feature covers a pixel of the raster" +
         (summary_.features_outside == summary_.features
              ? std::string(" (every feature lies outside it)")
          : summary_.conflicting_pixels > 0
              ? std::string(" (the pixels covered are claimed by different classes)")
              : std::string(" (features too small for a pixel centre; try all-touched)"));
}

// Pixels in conflict do not count, because burn_strip gives them no class.
bool VectorAreas::any_pixel() const {
  for (std::size_t k = 1; k < parts_->pixels_of_index.size(); ++k)
    if (parts_->pixels_of_index[k] > 0) return true;
  return false;
}

}  // namespace gmmsig
