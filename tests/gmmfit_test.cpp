// gmmfit's fits on awkward data the tests make: float tables with a constant band, collinear bands
// or near-duplicate rows, data far from zero, degenerate fits refused, and the command-line and
// stream cases that a process run shows.
#include <gtest/gtest.h>

#include <fcntl.h>  // posix_openpt
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <cpl_conv.h>  // CPLFree
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "app/cli_common.h"
#include "app/gmmclassify.h"
#include "app/gmmfit.h"
#include "failing_rename.h"
#include "test_support.h"
#include "sigset/sigset.h"

namespace {

using gmmsig::test::read_file;
using gmmsig::test::write_file;

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A standard normal draw from two uniforms (Box-Muller), so the data does not depend on the
// standard library's distributions.
double normal(std::mt19937_64 &rng) {
  const double u1 = (static_cast<double>(rng() >> 11) + 0.5) / 9007199254740992.0;
  const double u2 = static_cast<double>(rng() >> 11) / 9007199254740992.0;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// text with every elapsed time ("0.25 s") written "T s".
std::string without_seconds(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.'))
      ++j;
    if (j > i && text.compare(j, 2, " s") == 0 &&
        (j + 2 == text.size() || !std::isalnum(static_cast<unsigned char>(text[j + 2])))) {
      out += "T s";
      i = j + 2;
    } else {
      out.append(text, i, std::max(j, i + 1) - i);
      i = std::max(j, i + 1);
    }
  }
  return out;
}

class GmmfitTest : public ::testing::Test {
 protected:
  std::string path(const std::string &name) const { return temp_.at(name); }

  static int fit(const std::vector<std::string> &args, std::string *err_text = nullptr) {
    std::ostringstream out, err;
    const int status = gmmsig::gmmfit_run(args, out, err);
    if (err_text != nullptr) *err_text = err.str();
    return status;
  }

  // Share of the rows of a class,b1,b2,... table that gmmclassify labels with their class
  // (classes are numbered 1.. in order, so positions and numbers agree).
  double resubstitution_accuracy(const std::string &table, const std::string &sig) {
    std::ostringstream out, err;
    EXPECT_EQ(gmmsig::gmmclassify_run({sig, table, "-", "--class-column", "c"}, out, err), 0)
        << err.str();
    std::istringstream labels(out.str()), rows(read_file(table));
    std::string label_line, row;
    std::getline(labels, label_line);  // header
    std::getline(rows, row);
    int n = 0, right = 0;
    while (std::getline(rows, row) && std::getline(labels, label_line)) {
      ++n;
      right += label_line.substr(0, label_line.find(',')) == row.substr(0, row.find(','));
    }
    return n > 0 ? static_cast<double>(right) / n : 0.0;
  }

  gmmsig::test::TempDir temp_{"gmmfit_test"};
  const std::string dir_ = temp_.path();
  std::string error_;
};

// Three float classes in two informative bands, plus what makes a covariance singular.
struct Awkward {
  const char *name;
  bool constant_band;  // a band that holds 5.25 in every row
  bool collinear;      // a band that is 2 b1 - b2, exactly as printed
  bool duplicates;     // every row twice, the copy 1e-9 away in b1
};

std::string awkward_table(const Awkward &a) {
  std::mt19937_64 rng(11);
  const double centre[3][2] = {{0.31, 1.7}, {1.42, 1.05}, {0.6, 0.2}};
  const double spread[3][2] = {{0.21, 0.12}, {0.15, 0.25}, {0.3, 0.1}};
  std::string text = "c,b1,b2";
  if (a.constant_band) text += ",k";
  if (a.collinear) text += ",l";
  text += "\n";
  for (int i = 0; i < 120; ++i)
    for (int c = 0; c < 3; ++c) {
      const double b1 = centre[c][0] + spread[c][0] * normal(rng);
      const double b2 = centre[c][1] + spread[c][1] * normal(rng);
      for (int copy = 0; copy < (a.duplicates ? 2 : 1); ++copy) {
        const double v1 = b1 + copy * 1e-9;
        text += std::to_string(c + 1) + "," + number(v1) + "," + number(b2);
        if (a.constant_band) text += ",5.25";
        if (a.collinear) text += "," + number(2 * v1 - b2);
        text += "\n";
      }
    }
  return text;
}

TEST_F(GmmfitTest, FloatTablesThatMakeSingularCovariancesFitAndClassify) {
  const Awkward cases[] = {{"constant band", true, false, false},
                           {"collinear bands", false, true, false},
                           {"near-duplicate rows", false, false, true},
                           {"all three", true, true, true}};
  for (const Awkward &a : cases) {
    SCOPED_TRACE(a.name);
    const std::string table = path("t.csv");
    write_file(table, awkward_table(a));
    std::string err;
    ASSERT_EQ(fit({table, path("one.sig"), "--class-column", "c", "--order", "1", "--quiet"}, &err),
              0)
        << err;
    ASSERT_EQ(fit({table, path("auto.sig"), "--class-column", "c", "--quiet"}, &err), 0) << err;
    const double one = resubstitution_accuracy(table, path("one.sig"));
    const double mixture = resubstitution_accuracy(table, path("auto.sig"));
    // The classes overlap a little, so a Gaussian per class gets about 0.97 of the rows.
    EXPECT_GE(one, 0.93);
    EXPECT_GE(mixture, one - 0.02);
  }
}

TEST_F(GmmfitTest, DataFarFromZeroFitsAndKeepsItsDigits) {
  // Two clusters of spread 0.01 at 1e6 and 1e6 + 0.2, in two bands: the pooled covariance formed
  // as E[xx] - E[x]^2 on the raw values would lose every digit of the spread.
  std::mt19937_64 rng(5);
  std::string text;
  for (int i = 0; i < 400; ++i) {
    const double shift = i % 2 ? 0.2 : 0.0;
    text += number(1e6 + shift + 0.01 * normal(rng)) + " " +
            number(-3e6 + shift + 0.01 * normal(rng)) + "\n";
  }
  write_file(path("far.txt"), text);
  std::string err;
  ASSERT_EQ(fit({path("far.txt"), path("far.sig"), "--subclasses", "4", "--quiet"}, &err), 0)
      << err;
  SigSet set;
  ASSERT_TRUE(gmmsig::read_signature_file(path("far.sig"), &set, &error_)) << error_;
  ASSERT_EQ(set.nclasses, 1);
  EXPECT_EQ(set.classes[0].nsubclasses, 2) << "the two clusters";
  for (int k = 0; k < set.classes[0].nsubclasses; ++k) {
    const SubSig &sub = set.classes[0].subsigs[k];
    for (int b = 0; b < 2; ++b) EXPECT_GT(sub.covar[b][b], 0.0);
  }
  gmmsig::release_sigset(&set);

  // Two classes near 1e5, four noise widths apart in each band: six significant digits would
  // write both means as 100000, and every sample would go to one class.
  std::string table = "c,x,y\n";
  for (int i = 0; i < 300; ++i) {
    const int c = 1 + i % 2;
    const double shift = c == 2 ? 0.04 : 0.0;
    table += std::to_string(c) + "," + number(1e5 + shift + 0.01 * normal(rng)) + "," +
             number(1e5 + shift + 0.01 * normal(rng)) + "\n";
  }
  write_file(path("near.csv"), table);
  ASSERT_EQ(
      fit({path("near.csv"), path("near.sig"), "--class-column", "c", "--order", "1", "--quiet"},
          &err),
      0)
      << err;
  EXPECT_GE(resubstitution_accuracy(path("near.csv"), path("near.sig")), 0.97);
}

TEST_F(GmmfitTest, DegenerateFitIsRefusedWithWhatToChange) {
  // With an explicit floor of 0: samples whose covariance is singular are refused before the
  // estimation, for that reason (not for the weights the estimation would break down to); a kept
  // model with an empty subclass names it.
  std::string identical = "c,b1,b2\n", empty_subclass = "c,b1,b2\n";
  std::mt19937_64 rng(9);
  for (int i = 0; i < 100; ++i) identical += "1,1.5,2.5\n";
  for (int i = 0; i < 60; ++i)
    empty_subclass += "1,100,100\n1," + number(normal(rng)) + "," + number(normal(rng)) + "\n";
  const struct {
    const char *name, *table, *order, *message, *change;
  } cases[] = {
      {"constant band", "const.csv", "0",
       "gmmfit: class 1: the covariance of its samples is singular",
       "give a positive --cov-floor (or auto)"},
      {"identical rows", "same.csv", "0",
       "gmmfit: class 1: the covariance of its samples is singular",
       "give a positive --cov-floor (or auto)"},
      {"empty subclass", "empty.csv", "2",
       "gmmfit: class 1: the kept model is degenerate (subclass 1 has a weight of 0: the "
       "estimation left it no samples)",
       "give a larger --cov-floor (or auto)"},
  };
  write_file(path("const.csv"), awkward_table({"", true, false, false}));
  write_file(path("same.csv"), identical);
  write_file(path("empty.csv"), empty_subclass);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_EQ(fit({path(c.table), path("o.sig"), "--class-column", "c", "--cov-floor", "0",
                   "--order", c.order, "--quiet"},
                  &err),
              gmmsig::kExitInput);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(c.change), std::string::npos) << err;
    EXPECT_FALSE(exists(path("o.sig")));
  }
}

TEST_F(GmmfitTest, SameFileAndMessagesWhateverTheThreadCount) {
  // Five classes of unequal size, so that classes end at different times and threads move.
  std::mt19937_64 rng(3);
  std::string text = "c x y z\n";
  for (int c = 1; c <= 5; ++c)
    for (int i = 0; i < 150 * c; ++i)
      text += std::to_string(c * 10) + " " + number(c + (i % 3) + 0.3 * normal(rng)) + " " +
              number(2.0 * (i % 2) + 0.2 * normal(rng)) + " " + number(0.5 * normal(rng)) + "\n";
  write_file(path("five.txt"), text);
  std::string first_out, first_err, first_sig;
  for (const char *threads : {"1", "8", "3"}) {
    SCOPED_TRACE(threads);
    std::ostringstream out, err;
    ASSERT_EQ(gmmsig::gmmfit_run({path("five.txt"), path("five.sig"), "--class-column", "c",
                                  "--subclasses", "6", "--verbose", "--threads", threads},
                                 out, err),
              0)
        << err.str();
    // Elapsed times are the one thing that may differ.
    const std::string err_text = without_seconds(err.str());
    if (first_sig.empty()) {
      first_out = out.str(), first_err = err_text, first_sig = read_file(path("five.sig"));
      EXPECT_NE(first_out.find("Subclasses = "), std::string::npos);
      EXPECT_NE(first_err.find("Rissanen"), std::string::npos) << "a line per refined model";
      continue;
    }
    EXPECT_EQ(out.str(), first_out);
    EXPECT_EQ(err_text, first_err);
    EXPECT_EQ(read_file(path("five.sig")), first_sig);
  }
}

// A class too small for the estimation is fitted as one Gaussian and a class whose order is its
// start says so, on standard error also with --quiet; --rissanen-table writes every refined
// model of each class, and appears with the signature file or not at all.
TEST_F(GmmfitTest, SmallClassesAndOrdersAtTheirStartAreToldAndTheRissanenTableIsWritten) {
  std::mt19937_64 rng(12);
  std::string text = "c,x,y\n";
  const double centres[3][2] = {{0, 0}, {6, 0}, {0, 6}};
  for (int i = 0; i < 300; ++i)
    text += "1," + number(centres[i % 3][0] + 0.4 * normal(rng)) + "," +
            number(centres[i % 3][1] + 0.4 * normal(rng)) + "\n";
  for (int i = 0; i < 4; ++i)
    text += "2," + number(20 + normal(rng)) + "," + number(20 + normal(rng)) + "\n";
  write_file(path("small.csv"), text);
  std::string err;
  ASSERT_EQ(fit({path("small.csv"), path("small.sig"), "--class-column", "c", "--subclasses", "2",
                 "--rissanen-table", path("path.csv"), "--quiet"},
                &err),
            0)
      << err;
  EXPECT_EQ(err,
            "gmmfit: class 1: the Rissanen value chose the starting count of 2 subclasses, so a "
            "larger order may fit better: start from more subclasses with --subclasses\n"
            "gmmfit: class 2 has 4 samples, too few to estimate a mixture of full Gaussians over 2 "
            "bands (at least 9): it is fitted as one Gaussian, the weighted maximum-likelihood "
            "estimate with the covariance floor\n");
  const std::string table = read_file(path("path.csv"));
  ASSERT_EQ(table.rfind("class,subclasses,rissanen\n1,2,", 0), 0u) << table;
  EXPECT_NE(table.find("\n1,1,"), std::string::npos) << table;
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3) << table;
  SigSet set;
  ASSERT_TRUE(gmmsig::read_signature_file(path("small.sig"), &set, &error_)) << error_;
  ASSERT_EQ(set.nclasses, 2);
  EXPECT_EQ(set.classes[0].nsubclasses, 2);
  EXPECT_EQ(set.classes[1].nsubclasses, 1);
  gmmsig::release_sigset(&set);
  // A table that cannot be written leaves no signature file either.
  EXPECT_EQ(fit({path("small.csv"), path("other.sig"), "--class-column", "c", "--rissanen-table",
                 "/dev/full", "--quiet"},
                &err),
            gmmsig::kExitOutput);
  EXPECT_NE(err.find("\ngmmfit: /dev/full: cannot write: "), std::string::npos) << err;
  EXPECT_FALSE(exists(path("other.sig")));
}

// The set, the priors and the Rissanen table of a run are replaced together or not at all: a
// rename that fails at any of them leaves all three old files and no private folder.
TEST_F(GmmfitTest, OutputsAreReplacedTogetherOrNotAtAll) {
  std::mt19937_64 rng(5);
  std::string text = "c,x,y\n";
  for (int i = 0; i < 80; ++i)
    text += std::to_string(1 + i % 2) + "," + number(8 * (i % 2) + normal(rng)) + "," +
            number(normal(rng)) + "\n";
  write_file(path("two.csv"), text);
  const char *const names[] = {"set.sig", "priors.csv", "table.csv"};
  for (const char *fail : {"", "/set.sig", "/priors.csv", "/table.csv"}) {
    SCOPED_TRACE(fail);
    for (const char *name : names) write_file(path(name), "old\n");
    gmmsig::test::fail_rename_to = fail;
    std::string err;
    const int status =
        fit({path("two.csv"), path("set.sig"), "--class-column", "c", "--write-priors",
             path("priors.csv"), "--rissanen-table", path("table.csv"), "--quiet"},
            &err);
    gmmsig::test::fail_rename_to.clear();
    if (*fail == '\0') {
      EXPECT_EQ(status, 0) << err;
      for (const char *name : names) EXPECT_NE(read_file(path(name)), "old\n") << name;
      continue;
    }
    EXPECT_EQ(status, gmmsig::kExitOutput);
    EXPECT_EQ(err, "gmmfit: " + dir_ + fail + ": cannot write: Input/output error\n");
    for (const char *name : names) EXPECT_EQ(read_file(path(name)), "old\n") << name;
    EXPECT_EQ(temp_.entries(),
              (std::vector<std::string>{"priors.csv", "set.sig", "table.csv", "two.csv"}));
  }
}

TEST_F(GmmfitTest, SeedsOnAConstantAreaAreSpreadOverTheOtherValues) {
  // 40 x 40 pixels: the top 30 rows one colour, the bottom 10 rows four stripes with noise. Of 12
  // evenly spaced seeds in raster order 9 fall on the constant area, identical, so only 3 would
  // be left for the four stripes.
  constexpr int kSize = 40;
  const double stripes[4][3] = {{40, 180, 90}, {200, 60, 30}, {120, 120, 220}, {20, 30, 40}};
  std::mt19937_64 rng(9);
  std::vector<unsigned char> pixels(kSize * kSize * 3);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      for (int b = 0; b < 3; ++b)
        pixels[(y * kSize + x) * 3 + b] = static_cast<unsigned char>(
            y < 30 ? 100 : std::lround(stripes[x / 10][b] + 4 * normal(rng)));
  GDALAllRegister();
  const std::string image = path("half.tif");
  GDALDatasetH ds =
      GDALCreate(GDALGetDriverByName("GTiff"), image.c_str(), kSize, kSize, 3, GDT_Byte, nullptr);
  ASSERT_NE(ds, nullptr);
  ASSERT_EQ(GDALDatasetRasterIO(ds, GF_Write, 0, 0, kSize, kSize, pixels.data(), kSize, kSize,
                                GDT_Byte, 3, nullptr, 3, 3 * kSize, 1),
            CE_None);
  GDALClose(ds);
  std::string err;
  ASSERT_EQ(
      fit({image, path("half.sig"), "--subclasses", "12", "--max-samples", "0", "--quiet"}, &err),
      0)
      << err;
  SigSet set;
  ASSERT_TRUE(gmmsig::read_signature_file(path("half.sig"), &set, &error_)) << error_;
  // Every stripe and the constant area have a subclass whose mean lies on them.
  const ClassSig &cls = set.classes[0];
  for (int s = 0; s <= 4; ++s) {
    const double constant[3] = {100, 100, 100};
    const double *want = s < 4 ? stripes[s] : constant;
    bool found = false;
    for (int k = 0; k < cls.nsubclasses; ++k) {
      double d = 0;
      for (int b = 0; b < 3; ++b) d = std::max(d, std::fabs(cls.subsigs[k].means[b] - want[b]));
      found = found || d < 3;
    }
    EXPECT_TRUE(found) << "region " << s << " of " << cls.nsubclasses << " subclasses";
  }
  gmmsig::release_sigset(&set);
}

// A georeferenced 3-band Byte image of three regions side by side (columns 0-9, 10-19, 20-29),
// 30 x 20 pixels of 10 m, and a label raster of the same regions (1, 2, 3 on rows 5-14).
void make_regions(const std::string &image, const std::string &labels, std::string *wkt) {
  GDALAllRegister();
  const double spectra[3][3] = {{40, 80, 120}, {120, 60, 30}, {200, 170, 90}};
  const double gt[6] = {500000, 10, 0, 4000000, 0, -10};
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, 32633);
  char *text = nullptr;
  OSRExportToWkt(srs, &text);
  *wkt = text;
  CPLFree(text);
  OSRDestroySpatialReference(srs);
  std::mt19937_64 rng(2);
  std::vector<unsigned char> pixels(30 * 20 * 3);
  std::vector<unsigned char> label(30 * 20, 0);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      for (int b = 0; b < 3; ++b)
        pixels[(y * 30 + x) * 3 + b] =
            static_cast<unsigned char>(std::lround(spectra[x / 10][b] + 5 * normal(rng)));
      if (y >= 5 && y < 15) label[y * 30 + x] = static_cast<unsigned char>(x / 10 + 1);
    }
  for (const std::string &file : {image, labels}) {
    const int bands = file == image ? 3 : 1;
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), file.c_str(), 30, 20, bands, GDT_Byte, nullptr);
    ASSERT_NE(ds, nullptr);
    GDALSetGeoTransform(ds, const_cast<double *>(gt));
    GDALSetProjection(ds, wkt->c_str());
    ASSERT_EQ(
        GDALDatasetRasterIO(ds, GF_Write, 0, 0, 30, 20, bands == 3 ? pixels.data() : label.data(),
                            30, 20, GDT_Byte, bands, nullptr, bands, bands * 30, 1),
        CE_None);
    GDALClose(ds);
  }
}

// A polygon's WKT: the square of side size whose lower left corner is (x0, y0).
std::string box(double x0, double y0, double size) {
  std::ostringstream polygon;
  polygon.precision(10);
  const double x1 = x0 + size, y1 = y0 + size;
  polygon << "POLYGON((" << x0 << " " << y0 << "," << x1 << " " << y0 << "," << x1 << " " << y1
          << "," << x0 << " " << y1 << "," << x0 << " " << y0 << "))";
  return polygon.str();
}

struct Area {
  std::string cover;    // the class field
  std::string polygon;  // WKT
};

// A GeoPackage of one layer "areas" in the coordinate system wkt, a text field "cover".
void write_areas(const std::string &file, const std::string &wkt, const std::vector<Area> &areas) {
  GDALDatasetH ds =
      GDALCreate(GDALGetDriverByName("GPKG"), file.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  ASSERT_NE(ds, nullptr);
  OGRSpatialReferenceH srs = OSRNewSpatialReference(wkt.c_str());
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "areas", srs, wkbPolygon, nullptr);
  OSRDestroySpatialReference(srs);
  OGRFieldDefnH field = OGR_Fld_Create("cover", OFTString);
  OGR_L_CreateField(layer, field, TRUE);
  OGR_Fld_Destroy(field);
  for (const Area &area : areas) {
    OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    OGR_F_SetFieldString(feature, 0, area.cover.c_str());
    std::string text = area.polygon;
    char *cursor = &text[0];
    OGRGeometryH g = nullptr;
    ASSERT_EQ(OGR_G_CreateFromWkt(&cursor, nullptr, &g), OGRERR_NONE);
    OGR_F_SetGeometryDirectly(feature, g);
    ASSERT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
    OGR_F_Destroy(feature);
  }
  GDALClose(ds);
}

TEST_F(GmmfitTest, VectorTrainingAreasNameTheClassesAndPriorsAreWritten) {
  std::string wkt;
  make_regions(path("image.tif"), path("labels.tif"), &wkt);
  // The same three areas as polygons whose edges lie on pixel edges, named by a text field.
  const char *names[3] = {"water", "forest", "town"};
  std::vector<Area> areas;
  for (int c = 0; c < 3; ++c)
    areas.push_back({names[c], box(500000 + 100 * c, 4000000 - 150, 100)});
  write_areas(path("areas.gpkg"), wkt, areas);

  std::string err;
  ASSERT_EQ(fit({path("image.tif"), path("raster.sig"), "--training", path("labels.tif"),
                 "--subclasses", "2", "--quiet"},
                &err),
            0)
      << err;
  ASSERT_EQ(
      fit({path("image.tif"), path("vector.sig"), "--training", path("areas.gpkg"), "--class-field",
           "cover", "--subclasses", "2", "--quiet", "--write-priors", path("priors.csv")},
          &err),
      0)
      << err;
  // The same pixels train the same classes; only the titles differ.
  std::string vector = read_file(path("vector.sig")), raster = read_file(path("raster.sig"));
  for (int c = 0; c < 3; ++c) {
    const std::string numbered = "classtitle: class " + std::to_string(c + 1) + "\n";
    const std::string named = std::string("classtitle: ") + names[c] + "\n";
    ASSERT_NE(raster.find(numbered), std::string::npos);
    raster.replace(raster.find(numbered), numbered.size(), named);
  }
  EXPECT_EQ(vector, raster);
  // Each area holds a third of the training pixels.
  EXPECT_EQ(read_file(path("priors.csv")),
            "class,prior\n1,0.3333333333333333\n2,0.3333333333333333\n3,0.3333333333333333\n");

  // Vector options without vectors, and the priors table on the output itself.
  EXPECT_EQ(fit({path("image.tif"), path("o.sig"), "--training", path("labels.tif"),
                 "--class-field", "cover"},
                &err),
            gmmsig::kExitUsage);
  EXPECT_NE(err.find("apply to vector training only"), std::string::npos) << err;
  EXPECT_EQ(fit({path("image.tif"), path("o.sig"), "--write-priors", dir_ + "/./o.sig"}, &err),
            gmmsig::kExitUsage);
  EXPECT_EQ(err, "gmmfit: OUTPUT " + path("o.sig") + " and --write-priors " + dir_ +
                     "/./o.sig are the same file\n");
  EXPECT_FALSE(exists(path("o.sig")));

  // Features outside the image and pixels two classes claim are told as notes, even with --quiet.
  write_areas(path("overlap.gpkg"), wkt,
              {{"water", box(500000, 4000000 - 150, 100)},
               {"forest", box(500050, 4000000 - 150, 100)},
               {"water", box(600000, 3000000, 100)}});
  ASSERT_EQ(fit({path("image.tif"), path("overlap.sig"), "--training", path("overlap.gpkg"),
                 "--class-field", "cover", "--order", "1", "--quiet"},
                &err),
            0)
      << err;
  EXPECT_EQ(err, "gmmfit: note: 1 of 3 training features lie outside " + path("image.tif") +
                     "\ngmmfit: note: 50 pixels claimed by training features of different classes "
                     "are left unlabelled\n");

  // A band range picks the bands.
  ASSERT_EQ(
      fit({path("image.tif"), path("two.sig"), "--bands", "2-3", "--order", "1", "--quiet"}, &err),
      0)
      << err;
  SigSet two;
  ASSERT_TRUE(gmmsig::read_signature_file(path("two.sig"), &two, &error_)) << error_;
  EXPECT_EQ(two.nbands, 2);
  gmmsig::release_sigset(&two);
  // gmmclassify reads band lists as gmmfit does: ranges, and the same refusals.
  std::ostringstream out, classify_err;
  EXPECT_EQ(gmmsig::gmmclassify_run(
                {path("vector.sig"), path("image.tif"), path("l.tif"), "--bands", "1-3",
                 "--preview", path("l.png"), "--preview-bands", "3-1", "--quiet"},
                out, classify_err),
            gmmsig::kExitUsage);
  EXPECT_EQ(classify_err.str(),
            "gmmclassify: --preview-bands: range '3-1' runs backwards; write 1-3\n");
  EXPECT_EQ(fit({path("image.tif"), path("o.sig"), "--bands", "2-3,3"}, &err), gmmsig::kExitUsage);
  EXPECT_EQ(err, "gmmfit: --bands: band 3 is listed twice\n");
  classify_err.str("");
  EXPECT_EQ(gmmsig::gmmclassify_run(
                {path("two.sig"), path("image.tif"), path("l.tif"), "--bands", "2-3,3"}, out,
                classify_err),
            gmmsig::kExitUsage);
  EXPECT_EQ(classify_err.str(), "gmmclassify: --bands: band 3 is listed twice\n");
  ASSERT_EQ(gmmsig::gmmclassify_run(
                {path("vector.sig"), path("image.tif"), path("l.tif"), "--bands", "1-3",
                 "--preview", path("l.png"), "--preview-bands", "3,1-2", "--quiet"},
                out, classify_err),
            0)
      << classify_err.str();
  EXPECT_TRUE(exists(path("l.png")));
}

TEST_F(GmmfitTest, ClassNamesBecomeTitlesNumberedInOrderOfFirstAppearance) {
  std::string text = "kind,x,y\n";
  const char *kinds[3] = {"oak", "7", "birch"};  // a number among names is a name too
  for (int i = 0; i < 90; ++i)
    text += std::string(kinds[i % 3]) + "," + std::to_string(i % 3 * 10 + i % 4) + "," +
            std::to_string(i % 5) + "\n";
  write_file(path("named.csv"), text);
  std::string err;
  ASSERT_EQ(fit({path("named.csv"), path("named.sig"), "--class-column", "kind", "--order", "1",
                 "--quiet"},
                &err),
            0)
      << err;
  SigSet set;
  ASSERT_TRUE(gmmsig::read_signature_file(path("named.sig"), &set, &error_)) << error_;
  ASSERT_EQ(set.nclasses, 3);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(set.classes[c].classnum, c + 1);
    EXPECT_STREQ(I_GetClassTitle(&set.classes[c]), kinds[c]);
  }
  gmmsig::release_sigset(&set);
}

// Runs gmmfit as a process with its standard output closed.
gmmsig::test::Outcome run_without_stdout(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  const std::string bin = GMMFIT_PATH;
  argv.push_back(const_cast<char *>(bin.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return gmmsig::test::run_in_child([&] {
    close(STDOUT_FILENO);
    execv(argv[0], argv.data());
  });
}

TEST_F(GmmfitTest, ClosedStandardOutputOneLineTitlesAndOutputCheckedFirst) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += std::to_string(i % 5) + " " + std::to_string(i % 7) + "\n";
  write_file(path("s.txt"), text);
  // With descriptor 1 closed, the output file would get it, and --verbose's lines with it; those
  // lines would be lost, so --verbose fails before the fit.
  const gmmsig::test::Outcome lost =
      run_without_stdout({path("s.txt"), path("o.sig"), "--verbose", "--quiet"});
  ASSERT_TRUE(lost.exited);
  EXPECT_EQ(lost.status, gmmsig::kExitOutput) << lost.err;
  EXPECT_FALSE(exists(path("o.sig")));
  const gmmsig::test::Outcome r = run_without_stdout({path("s.txt"), path("o.sig"), "--quiet"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string sig = read_file(path("o.sig"));
  EXPECT_EQ(sig.rfind("title: ", 0), 0u) << sig.substr(0, 200);
  EXPECT_EQ(sig.find("Subclasses"), std::string::npos);

  for (const char *title : {"x\nnbands: 1\nclass:", "a\rb"}) {
    std::string err;
    EXPECT_EQ(fit({path("s.txt"), path("t.sig"), "--title", title}, &err), gmmsig::kExitUsage);
    EXPECT_EQ(err, "gmmfit: --title: a title is one line; it cannot hold a line break\n");
  }
  EXPECT_FALSE(exists(path("t.sig")));
  // An output that cannot be created is found before the fit: no progress line comes first.
  std::string err;
  EXPECT_EQ(fit({path("s.txt"), path("no/o.sig")}, &err), gmmsig::kExitOutput);
  EXPECT_EQ(err, "gmmfit: " + path("no/o.sig") + ": cannot create: No such file or directory\n");
}

TEST_F(GmmfitTest, ProgressIsABarOnATerminal) {
  std::string text = "c x y\n";
  for (int i = 0; i < 400; ++i)
    text += std::to_string(1 + i % 2) + " " + std::to_string(i % 7 + 10 * (i % 2)) + " " +
            std::to_string(i % 5) + "\n";
  write_file(path("s.txt"), text);
  // Standard error on a pseudo-terminal, whose other side the test reads.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const std::string input = path("s.txt"), output = path("o.sig");
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    dup2(fd, STDERR_FILENO);
    execl(GMMFIT_PATH, GMMFIT_PATH, input.c_str(), output.c_str(), "--class-column", "c",
          "--threads", "2", static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) shown.append(buffer, n);  // EIO at the end
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  // A bar redrawn in place, then each class's summary line, in class order.
  EXPECT_NE(shown.find("\r\033[Kgmmfit: class "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" merges, "), std::string::npos) << shown;
  const std::size_t first = shown.find("gmmfit: class 1 of 2 (class number 1): 200 samples");
  const std::size_t second = shown.find("gmmfit: class 2 of 2 (class number 2): 200 samples");
  EXPECT_NE(first, std::string::npos) << shown;
  EXPECT_NE(second, std::string::npos) << shown;
  EXPECT_LT(first, second);
}

TEST_F(GmmfitTest, SignalDuringTheFitRemovesTheOutputs) {
  // gmmfit reads samples from a pipe that stays open, so it waits with its outputs created.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string output = path("o.sig"), priors = path("p.csv");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(GMMFIT_PATH, GMMFIT_PATH, "-", output.c_str(), "--write-priors", priors.c_str(),
          "--quiet", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  ASSERT_EQ(write(fds[1], "x y\n1 2\n", 8), 8);
  // Wait (at most 60 s) until both private directories hold their file: a directory is made, then
  // registered for removal, then its file is created, so a directory alone may not be registered
  // yet when a loaded machine pauses the program there.
  const auto both_outputs_open = [this] {
    const std::vector<std::string> stages = gmmsig::test::TempDir::list_folder(dir_);
    if (stages.size() != 2) return false;
    for (const std::string &stage : stages)
      if (gmmsig::test::TempDir::list_folder(dir_ + "/" + stage).empty()) return false;
    return true;
  };
  for (int i = 0; i < 6000 && !both_outputs_open(); ++i) usleep(10000);
  EXPECT_TRUE(both_outputs_open())
      << testing::PrintToString(gmmsig::test::TempDir::list_folder(dir_));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(fds[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(gmmsig::test::TempDir::list_folder(dir_), std::vector<std::string>{});
}

// The text reader's settings given on the command line, as both programs read a text.
TEST_F(GmmfitTest, HeaderSkippedLinesAndSeparatorReachTheReaderOfBothPrograms) {
  // Two lines of preamble, a header whose names are numbers, ';' between fields and names with
  // blanks; the same samples written plainly must give the same file, and tab-separated too.
  std::string odd = "exported 2026-12-22; by hand\nunits: none\nkind;2019;2020\n";
  std::string plain = "kind,a,b\n", tabbed = "kind\t2019\t2020\n";
  const char *kinds[2] = {"red oak", "birch"};
  for (int i = 0; i < 60; ++i) {
    const std::string a = std::to_string(i % 2 * 20 + i % 5), b = std::to_string(i % 3 + i % 2);
    odd += std::string(kinds[i % 2]) + " ; " + a + ";" + b + "\n";
    plain += "\"" + std::string(kinds[i % 2]) + "\"," + a + "," + b + "\n";
    tabbed += std::string(kinds[i % 2]) + "\t" + a + "\t" + b + "\n";
  }
  write_file(path("odd.csv"), odd);
  write_file(path("plain.csv"), plain);
  write_file(path("tabbed.tsv"), tabbed);
  const std::vector<std::string> fit_args = {"--class-column", "kind", "--order", "1", "--quiet"};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> odd_reading = {"--skip-lines", "2", "--header", "--separator",
                                                ";"};
  const std::vector<std::string> tab_reading = {"--header", "--separator", "tab"};
  std::string err;
  ASSERT_EQ(fit(with({path("plain.csv"), path("plain.sig")}, fit_args), &err), 0) << err;
  ASSERT_EQ(fit(with(with({path("odd.csv"), path("odd.sig")}, fit_args), odd_reading), &err), 0)
      << err;
  ASSERT_EQ(fit(with(with({path("tabbed.tsv"), path("tab.sig")}, fit_args), tab_reading), &err), 0)
      << err;
  EXPECT_EQ(read_file(path("odd.sig")), read_file(path("plain.sig")));
  EXPECT_EQ(read_file(path("tab.sig")), read_file(path("plain.sig")));
  EXPECT_NE(read_file(path("plain.sig")).find("classtitle: red oak\n"), std::string::npos);
  // Without --header the numbers make the header a data line, as the reader's message says.
  EXPECT_EQ(fit(with({path("tabbed.tsv"), path("x.sig"), "--separator", "tab"}, fit_args), &err),
            gmmsig::kExitInput);
  EXPECT_NE(err.find(":1: class column 'kind' is a name, but the text has no header line"),
            std::string::npos)
      << err;

  // gmmclassify reads the odd texts with the same options, the class column not being a band.
  const std::vector<std::string> label_args = {"-", "--class-column", "kind", "--label", "name"};
  std::ostringstream plain_labels, odd_labels, tab_labels, e;
  ASSERT_EQ(gmmsig::gmmclassify_run(with({path("plain.sig"), path("plain.csv")}, label_args),
                                    plain_labels, e),
            0)
      << e.str();
  ASSERT_EQ(
      gmmsig::gmmclassify_run(
          with(with({path("plain.sig"), path("odd.csv")}, label_args), odd_reading), odd_labels, e),
      0)
      << e.str();
  ASSERT_EQ(gmmsig::gmmclassify_run(
                with(with({path("plain.sig"), path("tabbed.tsv")}, label_args), tab_reading),
                tab_labels, e),
            0)
      << e.str();
  EXPECT_EQ(odd_labels.str(), plain_labels.str());
  EXPECT_EQ(tab_labels.str(), plain_labels.str());
  // Quoted, so that the default reading (blanks separate fields) takes the name back whole.
  EXPECT_NE(plain_labels.str().find("\n\"red oak\","), std::string::npos) << plain_labels.str();

  // Refused on the command line (status 2), by both programs alike.
  write_file(path("image.tif"), "");  // a raster by its name: text options do not apply
  struct Case {
    std::vector<std::string> options;
    std::string input, message;
  };
  const Case cases[] = {
      {{"--separator", ""}, "plain.csv", "--separator: give one character (or tab or space)"},
      {{"--separator", "ab"},
       "plain.csv",
       "--separator: 'ab' is not one character (or tab or space)"},
      {{"--separator", "."},
       "plain.csv",
       "--separator: '.' cannot separate fields: it is part of numbers, quotes or comments (a "
       "letter, a digit, '\"', '#', '.', '+' or '-'), or not printable"},
      {{"--separator", "7"}, "plain.csv", "--separator: '7' cannot separate fields: ..."},
      {{"--separator", "\x01"}, "plain.csv", "--separator: '\\x01' cannot separate fields: ..."},
      {{"--header", "--skip-lines", "1"},
       "image.tif",
       "--header and --skip-lines apply to text input only"},
      {{"--separator", ";"}, "image.tif", "--separator applies to text input only"},
  };
  for (const Case &c : cases) {
    for (const char *program : {"gmmfit", "gmmclassify"}) {
      std::ostringstream out, err_text;
      const bool is_fit = std::string(program) == "gmmfit";
      const std::vector<std::string> args =
          is_fit ? with({path(c.input), path("o.sig")}, c.options)
                 : with({path("plain.sig"), path(c.input), path("o.out")}, c.options);
      const int status = is_fit ? gmmsig::gmmfit_run(args, out, err_text)
                                : gmmsig::gmmclassify_run(args, out, err_text);
      EXPECT_EQ(status, gmmsig::kExitUsage) << program << " " << c.options[0];
      const std::string expected = std::string(program) + ": " + c.message;
      if (expected.compare(expected.size() - 3, 3, "...") == 0)
        EXPECT_EQ(err_text.str().substr(0, expected.size() - 3),
                  expected.substr(0, expected.size() - 3));
      else
        EXPECT_EQ(err_text.str(), expected + "\n");
    }
  }
  EXPECT_EQ(fit({path("plain.csv"), path("o.sig"), "--skip-lines", "-1"}, &err),
            gmmsig::kExitUsage);
  EXPECT_NE(err.find("--skip-lines: Value -1 not in range 0 to 2147483647"), std::string::npos)
      << err;
  EXPECT_FALSE(exists(path("o.sig")));
  EXPECT_FALSE(exists(path("o.out")));
}

// Every 32-bit int is a class number in a text class column and in a training raster alike, and
// --max-classes stops a column or a raster of identifiers at the first class beyond it.
TEST_F(GmmfitTest, ClassNumberRangeAndClassLimitAreTheSameForTextAndRasters) {
  GDALAllRegister();
  constexpr int kW = 8, kH = 6;
  std::vector<unsigned char> pixels(kW * kH);
  std::vector<std::int32_t> labels(kW * kH);
  std::string text = "c,v\n";
  std::mt19937_64 rng(4);
  for (int p = 0; p < kW * kH; ++p) {
    const bool low = p % kW < kW / 2;
    pixels[p] = static_cast<unsigned char>((low ? 20 : 90) + rng() % 9);
    labels[p] = p == kW * kH - 1 ? 77 : low ? INT32_MIN : INT32_MAX;
    text += std::to_string(labels[p]) + "," + std::to_string(pixels[p]) + "\n";
  }
  write_file(path("labels.csv"), text);
  for (const bool image : {true, false}) {
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), path(image ? "image.tif" : "labels.tif").c_str(),
                   kW, kH, 1, image ? GDT_Byte : GDT_Int32, nullptr);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, kW, kH,
                           image ? static_cast<void *>(pixels.data()) : labels.data(), kW, kH,
                           image ? GDT_Byte : GDT_Int32, 0, 0),
              CE_None);
    GDALClose(ds);
  }
  std::string err;
  // Class 77 has one sample: too few even for one Gaussian, so its refusal shows the classes.
  ASSERT_EQ(
      fit({path("labels.csv"), path("t.sig"), "--class-column", "c", "--order", "1", "--quiet"},
          &err),
      gmmsig::kExitInput);
  EXPECT_EQ(err, "gmmfit: " + path("labels.csv") +
                     ":49: class 77 has 1 sample; a Gaussian needs at least 2\n");
  text.erase(text.rfind("77,"));
  write_file(path("labels.csv"), text);
  labels.back() = 0;
  GDALDatasetH ds = GDALOpen(path("labels.tif").c_str(), GA_Update);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, kW, kH, labels.data(), kW, kH,
                         GDT_Int32, 0, 0),
            CE_None);
  GDALClose(ds);
  ASSERT_EQ(
      fit({path("labels.csv"), path("t.sig"), "--class-column", "c", "--order", "1", "--quiet"},
          &err),
      0)
      << err;
  ASSERT_EQ(fit({path("image.tif"), path("r.sig"), "--training", path("labels.tif"), "--order", "1",
                 "--quiet"},
                &err),
            0)
      << err;
  // The same samples in the same order: the same file, to the last digit, and the raster's
  // record of its band.
  EXPECT_EQ(read_file(path("t.sig")) + "fitted-bands 1 1\n", read_file(path("r.sig")));
  SigSet set;
  ASSERT_TRUE(gmmsig::read_signature_file(path("r.sig"), &set, &error_)) << error_;
  ASSERT_EQ(set.nclasses, 2);
  EXPECT_EQ(set.classes[0].classnum, INT32_MIN);
  EXPECT_EQ(set.classes[1].classnum, INT32_MAX);
  gmmsig::release_sigset(&set);

  EXPECT_EQ(
      fit({path("labels.csv"), path("o.sig"), "--class-column", "c", "--max-classes", "1"}, &err),
      gmmsig::kExitInput);
  EXPECT_EQ(err, "gmmfit: " + path("labels.csv") +
                     ":6: field 1: '2147483647' would be class 2; at most 1 distinct classes are "
                     "allowed (is it the right class column?)\n");
  EXPECT_EQ(fit({path("image.tif"), path("o.sig"), "--training", path("labels.tif"),
                 "--max-classes", "1"},
                &err),
            gmmsig::kExitInput);
  EXPECT_EQ(err, "gmmfit: " + path("labels.tif") +
                     ": pixel (5, 1) holds class 2147483647, which would be class 2; at most 1 "
                     "distinct classes are allowed (--max-classes)\n");
  EXPECT_FALSE(exists(path("o.sig")));
}

}  // namespace

// A row wider than the reader's window (2^18 values) is read in windows of columns: the samples
// are the same, in the same order, as the text of the same pixels, and a bad label in a later
// window is named by its own column.
TEST_F(GmmfitTest, WideRasterRowsReadInWindowsGiveTheSamplesOfTheText) {
  GDALAllRegister();
  constexpr int kW = 100000, kH = 3, kBands = 3;  // 300 000 values a row
  std::vector<unsigned char> pixels(static_cast<std::size_t>(kW) * kH * kBands);
  std::vector<std::int32_t> labels(static_cast<std::size_t>(kW) * kH);
  std::string text = "c,b1,b2,b3\n";
  std::mt19937_64 rng(6);
  for (int p = 0; p < kW * kH; ++p) {
    // Class 2 from column 95 001, in the last window only; its bands differ with the row.
    const int x = p % kW, y = p / kW, c = x < 95000 ? 1 : 2;
    labels[p] = c;
    text += std::to_string(c);
    for (int b = 0; b < kBands; ++b) {
      const int v = (c == 1 ? 40 : 120 + 20 * y) + 10 * b + static_cast<int>(rng() % 7);
      pixels[static_cast<std::size_t>(b) * kW * kH + p] = static_cast<unsigned char>(v);
      text += "," + std::to_string(v);
    }
    text += "\n";
  }
  write_file(path("wide.csv"), text);
  const auto write_raster = [&](const std::string &file, int bands, GDALDataType type, void *data) {
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), file.c_str(), kW, kH, bands, type, nullptr);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALDatasetRasterIO(ds, GF_Write, 0, 0, kW, kH, data, kW, kH, type, bands, nullptr, 0,
                                  0, 0),
              CE_None);
    GDALClose(ds);
  };
  write_raster(path("wide.tif"), kBands, GDT_Byte, pixels.data());
  write_raster(path("labels.tif"), 1, GDT_Int32, labels.data());
  std::string err;
  ASSERT_EQ(fit({path("wide.csv"), path("t.sig"), "--class-column", "c", "--order", "2", "--quiet"},
                &err),
            0)
      << err;
  ASSERT_EQ(fit({path("wide.tif"), path("r.sig"), "--training", path("labels.tif"), "--order", "2",
                 "--quiet"},
                &err),
            0)
      << err;
  EXPECT_EQ(read_file(path("t.sig")) + "fitted-bands 3 1 2 3\n", read_file(path("r.sig")));

  std::vector<float> bad(labels.begin(), labels.end());
  bad[static_cast<std::size_t>(2) * kW + 99990] = 1.5f;
  write_raster(path("bad.tif"), 1, GDT_Float32, bad.data());
  EXPECT_EQ(fit({path("wide.tif"), path("o.sig"), "--training", path("bad.tif"), "--quiet"}, &err),
            gmmsig::kExitInput);
  EXPECT_NE(err.find(path("bad.tif") + ": pixel (99991, 3) holds 1.5, which is not an integer"),
            std::string::npos)
      << err;
  EXPECT_FALSE(exists(path("o.sig")));
}
