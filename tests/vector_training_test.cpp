// Vector training areas: polygons and points drawn in another coordinate reference system label
// the same pixels as the equivalent label raster; overlaps of one class and of two; all-touched;
// and the errors that name the layer, the field or the features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "io/rasterio/raster.h"
#include "io/rasterio/vector_training.h"
#include "raster_test_util.h"
#include "test_support.h"

namespace {

// The grid: UTM zone 33 north, 30 m pixels, 20 x 16, top left corner at (500000, 5000000).
constexpr int kWidth = 20, kHeight = 16;
constexpr double kX0 = 500000.0, kY0 = 5000000.0, kPixel = 30.0;

// Pixel rectangle [col0, col1) x [row0, row1): its edges lie on pixel edges, half a pixel (15 m)
// from every pixel centre, so reprojection rounding cannot move a pixel in or out.
struct Rect {
  int col0, row0, col1, row1;
  bool holds(int col, int row) const {
    return col >= col0 && col < col1 && row >= row0 && row < row1;
  }
  std::string wkt() const {
    const double x0 = kX0 + col0 * kPixel, x1 = kX0 + col1 * kPixel;
    const double y0 = kY0 - row0 * kPixel, y1 = kY0 - row1 * kPixel;
    char buf[256];
    std::snprintf(buf, sizeof buf, "POLYGON ((%.3f %.3f,%.3f %.3f,%.3f %.3f,%.3f %.3f,%.3f %.3f))",
                  x0, y0, x1, y0, x1, y1, x0, y1, x0, y0);
    return buf;
  }
};

struct Feature {
  std::string utm_wkt;  // geometry in the grid's coordinates
  std::string name;     // text field "class"
  int code;             // integer field "code"
};

class VectorTraining : public testing::Test {
 protected:
  void SetUp() override {
    gmmsig::raster_init();
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), raster_path().c_str(), kWidth,
                                 kHeight, 1, GDT_Byte, nullptr);
    ASSERT_NE(ds, nullptr);
    gmmsig::test::georeference(ds, kX0, kY0, kPixel, 32633);
    GDALClose(ds);
    std::string error;
    grid_ = gmmsig::RasterInput::open(raster_path(), &error);
    ASSERT_TRUE(grid_) << error;
  }
  void TearDown() override {
    grid_.reset();
    for (const std::string &f : created_) GDALDeleteDataset(nullptr, f.c_str());
  }
  std::string raster_path() const { return dir_ + "/grid.tif"; }

  // Writes a GeoPackage with one layer per entry of layers, features in lon/lat (EPSG:4326, whose
  // authority order is north-east) or without a coordinate reference system when epsg is 0 (which
  // GeoPackage records as its "Undefined geographic SRS").
  std::string geopackage(const std::string &name,
                         const std::vector<std::pair<std::string, std::vector<Feature>>> &layers,
                         int epsg = 4326) {
    const std::string path = dir_ + "/" + name;
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GPKG"), path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    EXPECT_NE(ds, nullptr);
    created_.push_back(path);
    OGRSpatialReferenceH utm = gmmsig::test::srs_from_epsg(32633), target = nullptr;
    OSRSetAxisMappingStrategy(utm, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH ct = nullptr;
    if (epsg != 0) {
      target = gmmsig::test::srs_from_epsg(epsg);
      // Stored east-north (lon, lat), as GeoPackage and GeoJSON hold EPSG:4326.
      OSRSetAxisMappingStrategy(target, OAMS_TRADITIONAL_GIS_ORDER);
      ct = OCTNewCoordinateTransformation(utm, target);
    }
    for (const auto &entry : layers) {
      OGRLayerH layer =
          GDALDatasetCreateLayer(ds, entry.first.c_str(), target, wkbUnknown, nullptr);
      OGRFieldDefnH name_field = OGR_Fld_Create("class", OFTString);
      OGR_L_CreateField(layer, name_field, TRUE);
      OGR_Fld_Destroy(name_field);
      OGRFieldDefnH code_field = OGR_Fld_Create("code", OFTInteger);
      OGR_L_CreateField(layer, code_field, TRUE);
      OGR_Fld_Destroy(code_field);
      for (const Feature &f : entry.second) {
        OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        OGR_F_SetFieldString(feature, 0, f.name.c_str());
        OGR_F_SetFieldInteger(feature, 1, f.code);
        OGRGeometryH g = nullptr;
        char *text = const_cast<char *>(f.utm_wkt.c_str());
        OGR_G_CreateFromWkt(&text, nullptr, &g);
        OGR_G_Segmentize(g, 5.0);  // straight in metres, whatever the target's curvature
        if (ct != nullptr) OGR_G_Transform(g, ct);
        OGR_F_SetGeometryDirectly(feature, g);
        EXPECT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
        OGR_F_Destroy(feature);
      }
    }
    if (ct != nullptr) OCTDestroyCoordinateTransformation(ct);
    if (target != nullptr) OSRRelease(target);
    OSRRelease(utm);
    GDALClose(ds);
    return path;
  }

  gmmsig::test::TempDir tmp_{"vector_training_test"};
  std::string dir_;
  std::vector<std::string> created_;
  std::unique_ptr<gmmsig::RasterInput> grid_;
};

std::string point_wkt(int col, int row) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "POINT (%.3f %.3f)", kX0 + (col + 0.5) * kPixel,
                kY0 - (row + 0.5) * kPixel);
  return buf;
}

TEST_F(VectorTraining, PolygonsInAnotherCrsLabelAsTheEquivalentRaster) {
  const Rect water_a{2, 1, 8, 6}, water_b{6, 4, 9, 8}, forest{10, 3, 17, 12}, water_c{5, 9, 12, 14};
  const Rect outside{200, 0, 210, 5};
  const std::string path = geopackage(
      "areas.gpkg", {{"areas",
                      {{water_a.wkt(), "water", 10},
                       {forest.wkt(), "forest", 20},
                       {water_b.wkt(), "water", 10},  // overlaps water_a: same class, labelled
                       {water_c.wkt(), "water", 10},  // overlaps forest: those pixels unlabelled
                       {point_wkt(1, 14), "forest", 20},
                       {outside.wkt(), "crops", 30}}}});
  // The label raster a user would have drawn: water 1, forest 2 (names numbered in order of
  // first appearance), 0 where two classes meet.
  std::vector<std::int32_t> names(kWidth * kHeight, 0), codes(kWidth * kHeight, 0);
  long conflicts = 0;
  for (int row = 0; row < kHeight; ++row) {
    for (int col = 0; col < kWidth; ++col) {
      const bool w = water_a.holds(col, row) || water_b.holds(col, row) || water_c.holds(col, row);
      const bool f = forest.holds(col, row) || (col == 1 && row == 14);
      const std::size_t p = static_cast<std::size_t>(row * kWidth + col);
      if (w && f)
        ++conflicts;
      else if (w)
        names[p] = 1, codes[p] = 10;
      else if (f)
        names[p] = 2, codes[p] = 20;
    }
  }
  ASSERT_EQ(conflicts, 6);  // columns 10-11 of rows 9-11

  gmmsig::VectorTraining by_name, by_code;
  std::string error;
  ASSERT_TRUE(
      gmmsig::rasterize_vector_training(path, *grid_, {"class", "", false}, &by_name, &error))
      << error;
  EXPECT_EQ(by_name.labels, names);
  EXPECT_EQ(by_name.names, (std::vector<std::string>{"water", "forest", "crops"}));
  EXPECT_EQ(by_name.features, 6);
  EXPECT_EQ(by_name.features_outside, 1);
  EXPECT_EQ(by_name.conflicting_pixels, conflicts);
  EXPECT_EQ(by_name.layer, "areas");

  ASSERT_TRUE(
      gmmsig::rasterize_vector_training(path, *grid_, {"code", "", false}, &by_code, &error))
      << error;
  EXPECT_EQ(by_code.labels, codes);
  EXPECT_TRUE(by_code.names.empty());
  EXPECT_TRUE(gmmsig::is_vector_source(path));
  EXPECT_FALSE(gmmsig::is_vector_source(raster_path()));
}

TEST_F(VectorTraining, AllTouchedClaimsPixelsWithoutTheirCentre) {
  // A thin triangle in the top left quarter of pixel (3, 2): it holds no pixel centre.
  const double x = kX0 + 3 * kPixel, y = kY0 - 2 * kPixel;
  char wkt[256];
  std::snprintf(wkt, sizeof wkt, "POLYGON ((%.3f %.3f,%.3f %.3f,%.3f %.3f,%.3f %.3f))", x + 2,
                y - 2, x + 12, y - 2, x + 2, y - 12, x + 2, y - 2);
  const std::string path = geopackage("small.gpkg", {{"small", {{wkt, "water", 7}}}});
  gmmsig::VectorTraining out;
  std::string error;
  EXPECT_FALSE(gmmsig::rasterize_vector_training(path, *grid_, {"code", "", false}, &out, &error));
  EXPECT_NE(error.find("no feature covers a pixel of the raster (features too small"),
            std::string::npos)
      << error;
  ASSERT_TRUE(gmmsig::rasterize_vector_training(path, *grid_, {"code", "", true}, &out, &error))
      << error;
  std::vector<std::int32_t> expected(kWidth * kHeight, 0);
  expected[2 * kWidth + 3] = 7;
  EXPECT_EQ(out.labels, expected);
}

TEST_F(VectorTraining, SourceWithRastersAndVectorsIsVectors) {
  // A GeoPackage holding a basemap tile table and, beside it, a layer of polygons in the grid's
  // own coordinates: the polygons are the training areas, the basemap is ignored.
  const std::string path = dir_ + "/mixed.gpkg";
  GDALDatasetH ds =
      GDALCreate(GDALGetDriverByName("GPKG"), path.c_str(), 8, 8, 1, GDT_Byte, nullptr);
  ASSERT_NE(ds, nullptr);
  created_.push_back(path);
  gmmsig::test::georeference(ds, kX0, kY0, kPixel, 32633);
  GDALClose(ds);
  ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr);
  ASSERT_NE(ds, nullptr);
  OGRSpatialReferenceH utm = gmmsig::test::srs_from_epsg(32633);
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "areas", utm, wkbPolygon, nullptr);
  OSRRelease(utm);
  OGRFieldDefnH field = OGR_Fld_Create("code", OFTInteger);
  OGR_L_CreateField(layer, field, TRUE);
  OGR_Fld_Destroy(field);
  OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
  OGR_F_SetFieldInteger(feature, 0, 4);
  const std::string wkt = Rect{1, 2, 3, 3}.wkt();
  char *text = const_cast<char *>(wkt.c_str());
  OGRGeometryH g = nullptr;
  OGR_G_CreateFromWkt(&text, nullptr, &g);
  OGR_F_SetGeometryDirectly(feature, g);
  ASSERT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
  OGR_F_Destroy(feature);
  GDALClose(ds);

  EXPECT_TRUE(gmmsig::is_vector_source(path));
  gmmsig::VectorTraining out;
  std::string error;
  ASSERT_TRUE(gmmsig::rasterize_vector_training(path, *grid_, {"code", "", false}, &out, &error))
      << error;
  std::vector<std::int32_t> expected(kWidth * kHeight, 0);
  expected[2 * kWidth + 1] = expected[2 * kWidth + 2] = 4;
  EXPECT_EQ(out.labels, expected);
}

TEST_F(VectorTraining, ErrorsNameLayerFieldAndFeature) {
  const Rect r{1, 1, 4, 4}, far{500, 500, 510, 510};
  const std::string good = geopackage("good.gpkg", {{"areas", {{r.wkt(), "water", 1}}}});
  const std::string no_crs = geopackage("nocrs.gpkg", {{"areas", {{r.wkt(), "water", 1}}}}, 0);
  const std::string two = geopackage(
      "two.gpkg", {{"train", {{r.wkt(), "water", 1}}}, {"check", {{r.wkt(), "water", 1}}}});
  const std::string away = geopackage("away.gpkg", {{"areas", {{far.wkt(), "water", 1}}}});
  const std::string zero = geopackage("zero.gpkg", {{"areas", {{r.wkt(), "water", 0}}}});
  const struct {
    std::string path;
    gmmsig::VectorTrainingOptions options;
    std::string says;
  } cases[] = {
      {good,
       {"klass", "", false},
       good + " layer \"areas\": no field \"klass\"; its fields are class, code"},
      {no_crs,
       {"class", "", false},
       no_crs + " layer \"areas\": has no coordinate reference system"},
      {two,
       {"class", "", false},
       two + ": holds 2 vector layers (train, check); name the one that holds the training areas"},
      {two, {"class", "valid", false}, two + ": no layer \"valid\"; its layers are train, check"},
      {away,
       {"class", "", false},
       away + " layer \"areas\": no feature covers a pixel of the raster (every feature lies "
              "outside it)"},
      {zero,
       {"code", "", false},
       zero + " layer \"areas\": a feature has class 0; class numbers run from 1 to 2147483647 (0 "
              "means unlabelled)"},
      {dir_ + "/missing.gpkg",
       {"class", "", false},
       dir_ + "/missing.gpkg: cannot open vector source"},
  };
  for (const auto &c : cases) {
    gmmsig::VectorTraining out;
    std::string error;
    EXPECT_FALSE(gmmsig::rasterize_vector_training(c.path, *grid_, c.options, &out, &error));
    EXPECT_EQ(error.substr(0, c.says.size()), c.says);
    EXPECT_TRUE(out.labels.empty());
  }
  // The second layer by name works.
  gmmsig::VectorTraining out;
  std::string error;
  EXPECT_TRUE(
      gmmsig::rasterize_vector_training(two, *grid_, {"class", "check", false}, &out, &error))
      << error;
  EXPECT_EQ(out.layer, "check");
}

// A GeoJSON collection in the grid's coordinate reference system, written as text so that any
// coordinates can be given: each feature a polygon (rings of x y pairs) and a class name.
std::string geojson(const std::string &path,
                    const std::vector<std::pair<std::string, std::vector<double>>> &polygons) {
  std::string text =
      "{\"type\": \"FeatureCollection\", \"crs\": {\"type\": \"name\", \"properties\": "
      "{\"name\": \"urn:ogc:def:crs:EPSG::32633\"}}, \"features\": [";
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    text += std::string(i ? ", " : "") + "{\"type\": \"Feature\", \"properties\": {\"class\": \"" +
            polygons[i].first + "\"}, \"geometry\": {\"type\": \"Polygon\", \"coordinates\": [[";
    const std::vector<double> &xy = polygons[i].second;
    for (std::size_t k = 0; k + 1 < xy.size(); k += 2) {
      char pair[96];
      std::snprintf(pair, sizeof pair, "%s[%.17g, %.17g]", k ? ", " : "", xy[k], xy[k + 1]);
      text += pair;
    }
    text += "]]}}";
  }
  gmmsig::test::write_file(path, text + "]}");
  return path;
}

std::vector<double> box(double x0, double y0, double x1, double y1) {
  return {x0, y0, x1, y0, x1, y1, x0, y1, x0, y0};
}

// Each class that gets no pixel is named, with why, while the classes that do are trained: a
// sliver between pixel centres, a square far outside the raster, a square at +-1e12 around it.
TEST_F(VectorTraining, EveryClassWithoutAPixelIsNamed) {
  const double x = kX0 + 10 * kPixel, y = kY0 - 10 * kPixel;  // top left corner of pixel (10, 10)
  const std::string path =
      geojson(dir_ + "/classes.geojson",
              {{"forest", box(kX0 + 60, kY0 - 60, kX0 + 180, kY0 - 180)},
               {"reed", {x + 2, y - 2, x + 12, y - 2, x + 2, y - 12, x + 2, y - 2}},
               {"sea", box(kX0 + 1e6, kY0, kX0 + 1e6 + 300, kY0 - 300)},
               {"huge", box(-1e12, 1e12, 1e12, -1e12)}});
  gmmsig::VectorTraining out;
  std::string error;
  ASSERT_TRUE(gmmsig::rasterize_vector_training(path, *grid_, {"class", "", false}, &out, &error))
      << error;
  std::string named;
  for (const std::string &c : out.classes_without_pixels) named += c + "\n";
  EXPECT_NE(named.find("class \"reed\" (1 feature, the first feature 1): its features hold no "
                       "pixel centre"),
            std::string::npos)
      << named;
  EXPECT_NE(named.find("class \"sea\" (1 feature, the first feature 2): every feature lies "
                       "outside the raster"),
            std::string::npos)
      << named;
  EXPECT_EQ(named.find("forest"), std::string::npos) << named;
  // The square around everything either burns every pixel (then forest's are in conflict) or
  // none; either way nothing about it is silent.
  const bool huge_named = named.find("class \"huge\"") != std::string::npos;
  EXPECT_TRUE(huge_named || out.conflicting_pixels == 16) << named;
  EXPECT_EQ(out.classes_without_pixels.size(), huge_named ? 3u : 2u) << named;
}

// The areas burnt strip by strip, rows asked for in any order, give the labels of the whole grid;
// on a grid of 10^10 pixels, whose labels alone would take 40 GB, only the strips asked for are
// burnt.
TEST_F(VectorTraining, AreasAreBurntByStrips) {
  const std::string path =
      geojson(dir_ + "/two.geojson", {{"a", box(kX0 + 60, kY0 - 30, kX0 + 300, kY0 - 270)},
                                      {"b", box(kX0 + 270, kY0 - 240, kX0 + 450, kY0 - 450)}});
  gmmsig::VectorTraining whole;
  std::string error;
  ASSERT_TRUE(gmmsig::rasterize_vector_training(path, *grid_, {"class", "", false}, &whole, &error))
      << error;
  std::unique_ptr<gmmsig::VectorAreas> areas =
      gmmsig::VectorAreas::open(path, *grid_, {"class", "", false}, &error);
  ASSERT_TRUE(areas) << error;
  EXPECT_FALSE(areas->every_row_burnt());
  std::vector<std::int32_t> labels(kWidth * kHeight, -1);
  const int pieces[][2] = {{13, 3}, {0, 3}, {5, 4}, {9, 4}, {3, 2}, {4, 3}};  // row, rows
  for (const auto &piece : pieces)
    ASSERT_TRUE(areas->burn_rows(piece[0], piece[1],
                                 &labels[static_cast<std::size_t>(piece[0]) * kWidth], &error))
        << error;
  EXPECT_TRUE(areas->every_row_burnt());
  EXPECT_EQ(labels, whole.labels);
  EXPECT_EQ(areas->summary().conflicting_pixels, whole.conflicting_pixels);
  EXPECT_GT(whole.conflicting_pixels, 0);
  EXPECT_TRUE(areas->classes_without_pixels().empty());
  EXPECT_FALSE(areas->burn_rows(kHeight - 1, 2, labels.data(), &error));

  const std::string big = dir_ + "/big.tif";
  const char *sparse[] = {"SPARSE_OK=TRUE", "TILED=YES", "BIGTIFF=YES", nullptr};
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), big.c_str(), 100000, 100000, 1,
                               GDT_Byte, const_cast<char **>(sparse));
  ASSERT_NE(ds, nullptr);
  gmmsig::test::georeference(ds, kX0, kY0, kPixel, 32633);
  GDALClose(ds);
  std::unique_ptr<gmmsig::RasterInput> wide = gmmsig::RasterInput::open(big, &error);
  ASSERT_TRUE(wide) << error;
  areas = gmmsig::VectorAreas::open(path, *wide, {"class", "", false}, &error);
  ASSERT_TRUE(areas) << error;
  std::vector<std::int32_t> rows(static_cast<std::size_t>(5) * 100000);
  ASSERT_TRUE(areas->burn_rows(2, 5, rows.data(), &error)) << error;
  EXPECT_EQ(rows[2], 1);                // pixel (2, 2)
  EXPECT_EQ(rows[4 * 100000 + 12], 0);  // pixel (12, 6): b starts at column 9, row 8
  EXPECT_EQ(rows[4 * 100000 + 9], 1);   // pixel (9, 6): a
  EXPECT_FALSE(areas->every_row_burnt());
}

// Labels of a training raster: nodata is unlabelled; NaN or an infinity that is not the nodata
// value is refused with the pixel named.
TEST_F(VectorTraining, LabelRasterValuesThatAreNoClassAreRefused) {
  struct Case {
    const char *name;
    bool nodata_is_nan;
    float value;          // at pixel (4, 2)
    const char *message;  // "" when the read succeeds with the pixel unlabelled
  } cases[] = {
      {"NaN without nodata", false, NAN,
       "pixel (5, 3) holds nan, which is not a class number; the band has no nodata value"},
      {"infinity", false, INFINITY, "pixel (5, 3) holds inf, which is not a class number"},
      {"NaN as nodata", true, NAN, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/labels.tif";
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 8, 4, 1, GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    std::vector<float> v(32, 1.0f);
    v[2 * 8 + 4] = c.value;
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    if (c.nodata_is_nan) GDALSetRasterNoDataValue(band, NAN);
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, 8, 4, v.data(), 8, 4, GDT_Float32, 0, 0), CE_None);
    GDALClose(ds);
    std::string error;
    std::unique_ptr<gmmsig::RasterInput> labels = gmmsig::RasterInput::open(path, &error);
    ASSERT_TRUE(labels) << error;
    std::vector<double> values(32);
    std::vector<unsigned char> labelled(32);
    const bool ok = labels->read_labels(0, 4, values.data(), labelled.data(), &error);
    if (*c.message == '\0') {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(labelled[2 * 8 + 4], 0);
      EXPECT_EQ(labelled[0], 1);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    labels.reset();
    GDALDeleteDataset(nullptr, path.c_str());
  }
}

}  // namespace
