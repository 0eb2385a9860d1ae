// gmmclassify on signature sets and images the tests write: labels as numbers, positions or
// names; posteriors, priors and rejection against hand-computed values; segmentation by the
// weighted component; output formats; and the faults of outputs (same file twice, the longest
// name, a signal mid-run, threads that cannot start), run as real processes where the process
// itself is what is tested.
#include <gtest/gtest.h>

#include <dirent.h>  // opendir: the threads of a run
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <cpl_string.h>  // CSLCount
#include <gdal.h>

#include "app/cli_common.h"
#include "app/gmmclassify.h"
#include "failing_rename.h"
#include "test_support.h"

namespace {

using gmmsig::test::read_file;
using gmmsig::test::write_file;

// Splits at every separator and knows nothing of quotes, so a quoted CSV title that holds a comma
// comes back in two pieces. Empty fields in the middle are kept ("a,,b" gives three fields), and
// an empty line gives none.
std::vector<std::string> split(const std::string &line, char sep) {
  std::vector<std::string> fields;
  std::stringstream s(line);
  for (std::string f; std::getline(s, f, sep);) fields.push_back(f);
  // getline reports no field after a final separator, so "1," would give one field instead of two.
  // Tests that expect an empty last column need it added here.
  if (!line.empty() && line.back() == sep) fields.push_back("");
  return fields;
}

// Row 0 is the header when the text has one, so the result of sample r stands in row r + 1. The
// newline that ends the text adds no empty row.
std::vector<std::vector<std::string>> csv_rows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) rows.push_back(split(line, ','));
  return rows;
}

// A one-subclass class of a hand-written set: diagonal covariance var over nbands bands.
std::string one_gaussian(long classnum, const std::string &title, const std::vector<double> &mean,
                         double var) {
  // The length of mean decides the number of bands, which must agree with the nbands line that the
  // caller writes in front. A var of 0 is written as it stands and gives a singular covariance,
  // which one test wants.
  std::ostringstream s;
  s << "class:\n classnum: " << classnum << "\n classtitle: " << title << "\n subclass:\n  pi: 1\n"
    << "  means:";
  for (double m : mean) s << " " << m;
  s << "\n  covar:\n";
  // The covariance is written as a full square matrix, one row per band: var on the diagonal and 0
  // elsewhere, so the bands are independent and the hand-computed densities are plain sums of
  // squares.
  for (std::size_t i = 0; i < mean.size(); ++i) {
    s << "   ";
    for (std::size_t j = 0; j < mean.size(); ++j) s << " " << (i == j ? var : 0.0);
    s << "\n";
  }
  s << " endsubclass:\nendclass:\n";
  return s.str();
}

constexpr int kWidth = 60, kHeight = 45;
// One row per region, one column per band. The rows lie far apart against the noise of make_image
// (at most 14 either way), so the expected label of a pixel follows from its column alone.
const double kSpectra[3][3] = {{40, 80, 120}, {120, 60, 30}, {200, 170, 90}};
// Takes a column on the 60-column scale: 0 to 19, 20 to 39, and the rest. For images of another
// width the callers first scale with x * kWidth / width, in integers.
int region_of(int x) { return x < 20 ? 0 : x < 40 ? 1 : 2; }

class Classify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The drivers have to be registered before make_image asks for GTiff by name or read_band
    // opens a file.
    GDALAllRegister();
  }
  std::string path(const std::string &name) const { return tmp_.at(name); }

  // A set, so that comparing folder contents does not depend on the order in which the names are
  // listed. Tests compare it before and after a run to catch stray or missing files.
  std::set<std::string> entries() const {
    const std::vector<std::string> names = tmp_.entries();
    return std::set<std::string>(names.begin(), names.end());
  }

  // Three regions side by side, each with its spectrum plus noise of a few grey levels; band 2 of
  // a few top pixels is 0, the nodata value. width x height pixels, Byte, georeferenced.
  void make_image(const std::string &file, int width = kWidth, int height = kHeight,
                  const char *const *options = nullptr) {
    // The fixed seed gives the same pixels for the same size on each call, so two files made with
    // different creation options hold equal images, and expected results stay put from run to run.
    std::mt19937 rng(7);
    std::vector<unsigned char> px(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int b = 0; b < 3; ++b) {
          double noise = 0;
          // Each term lies in [-3.5, 3.5) and has variance 49 / 12, so the sum of four stays
          // within 14 and has variance about 16.3. The spectra run from 30 to 200, so values stay
          // between 16 and 214: no overflow of a byte, and no accidental 0 that would read as
          // nodata.
          for (int k = 0; k < 4; ++k) noise += (rng() / 4294967296.0 - 0.5) * 7.0;
          double v = std::round(kSpectra[region_of(x * kWidth / width)][b] + noise);
          // Overrides the value after the noise was drawn, so the random sequence is the same with
          // or without it. Only band 2 becomes 0, so the tests also show that one nodata band is
          // enough to give the pixel label 0.
          if (y < 3 && x % 7 == 0 && b == 1) v = 0;
          // Pixels are interleaved by band: band b of pixel (x, y) is at (y * width + x) * 3 + b.
          // The cast comes before the multiplication so that the index is computed in size_t.
          px[(static_cast<std::size_t>(y) * width + x) * 3 + b] = static_cast<unsigned char>(v);
        }
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), file.c_str(), width, height, 3,
                                 GDT_Byte, const_cast<char **>(options));
    ASSERT_NE(ds, nullptr);
    double gt[6] = {400000, 30, 0, 5000000, 0, -30};
    GDALSetGeoTransform(ds, gt);
    for (int b = 1; b <= 3; ++b) GDALSetRasterNoDataValue(GDALGetRasterBand(ds, b), 0);
    // The spacings describe the interleaved buffer: 3 bytes to the next pixel, 3 * width to the
    // next row, 1 to the next band. The null band list stands for bands 1 to 3 in order.
    ASSERT_EQ(GDALDatasetRasterIO(ds, GF_Write, 0, 0, width, height, px.data(), width, height,
                                  GDT_Byte, 3, nullptr, 3, 3 * width, 1),
              CE_None);
    // Closing writes out what GDAL still holds in memory; the program under test opens the file by
    // its name and needs it complete.
    GDALClose(ds);
  }

  // The regions' classes: numbers 10, 20, 30, titled water, forest and field.
  std::string region_set() const {
    // The variance is 4, about a quarter of that of the noise in make_image. This leaves the
    // labels clear but puts many pixels far out in the tails, which the rejection tests use.
    const char *titles[] = {"water", "forest", "field"};
    std::string text = "title: regions\nnbands: 3\n";
    for (int r = 0; r < 3; ++r)
      text += one_gaussian(10 * (r + 1), titles[r],
                           {kSpectra[r][0], kSpectra[r][1], kSpectra[r][2]}, 4.0);
    return text;
  }

  // Returns the band row by row as doubles, so that labels and floating-point outputs are compared
  // the same way; NaN stays NaN and nodata values are not masked. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value. A file that does not open gives an
  // empty vector.
  static std::vector<double> read_band(const std::string &file, int band) {
    GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
    EXPECT_NE(ds, nullptr) << file;
    if (ds == nullptr) return {};
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    std::vector<double> v(static_cast<std::size_t>(w) * h);
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, band), GF_Read, 0, 0, w, h, v.data(), w, h,
                           GDT_Float64, 0, 0),
              CE_None);
    GDALClose(ds);
    return v;
  }

  // Runs the program's entry function inside the test process, so hooks set in this process act on
  // it. The two texts are replaced, not appended to, so one string can serve several runs. Tests
  // about signals, limits or thread creation start the real binary instead.
  int run(const std::vector<std::string> &args, std::string *out_text = nullptr,
          std::string *err_text = nullptr, bool pipeline = true) {
    std::ostringstream out, err;
    const int status = gmmsig::gmmclassify_run(args, out, err, pipeline);
    if (out_text != nullptr) *out_text = out.str();
    if (err_text != nullptr) *err_text = err.str();
    return status;
  }

  gmmsig::test::TempDir tmp_{"gmmclassify_test"};
};

// One band: class 4 "low" at 0 and class 8 "high, wet" at 10, both of variance 1.
const char *const kOneBandSet =
    "title: t\nnbands: 1\n"
    "class:\n classnum: 4\n classtitle: low\n subclass:\n  pi: 1\n  means: 0\n  covar:\n    1\n"
    " endsubclass:\nendclass:\n"
    "class:\n classnum: 8\n classtitle: high, wet\n subclass:\n  pi: 1\n  means: 10\n  covar:\n"
    "    4\n endsubclass:\nendclass:\n";

// Sample 4.5 is nearer to class 4 but goes to class 8, whose variance is 4: without the common
// constant, class 4 scores -0.5 * 20.25 = -10.125, and class 8 scores -0.693 - 0.5 * 30.25 / 4 =
// -4.474.
TEST_F(Classify, CsvLabelsAsNumbersPositionsOrNames) {
  write_file(path("set.sig"), kOneBandSet);
  write_file(path("x.txt"), "x  w\n0 1\n10 1\n4.5 1\n");
  struct Case {
    std::vector<std::string> extra;
    std::string header;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {{}, "label,loglik", {"4", "8", "8"}},  // distinct numbers: the default
      {{"--label", "position"}, "label,loglik", {"1", "2", "2"}},
      {{"--label", "name", "--all"},
       "label,loglik,loglik_low,\"loglik_high, wet\"",
       {"low", "\"high", "\"high"}},
  };
  for (const Case &c : cases) {
    // The set has one band and the text two columns, so w has to be named as the weight to leave x
    // as the single band.
    std::vector<std::string> args = {path("set.sig"), path("x.txt"), "-", "--weight-column", "w"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string out, err;
    ASSERT_EQ(run(args, &out, &err), 0) << err;
    const auto rows = csv_rows(out);
    ASSERT_EQ(rows.size(), 4u) << out;
    // The header is compared as a whole line because split would cut the quoted title "high, wet"
    // at its comma. For the same reason the expected label of that class is only its first piece,
    // with the opening quote.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.header);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(rows[r + 1][0], c.labels[r]) << out;
  }
  // The log-likelihood column is the winner's: -0.5 ln(6.283185308) - 0.5 ln var - 0.5 d^2 / var.
  std::string out;
  ASSERT_EQ(run({path("set.sig"), path("x.txt"), "-", "--weight-column", "w"}, &out), 0);
  const auto rows = csv_rows(out);
  // The constant is 2 pi cut to ten digits. Its rounding shifts the logarithm term by about
  // 6.5e-11, more than the tolerance of 1e-12 below, so these checks hold only while the program
  // uses the same rounded constant.
  const double c1 = -0.5 * std::log(6.283185308), c2 = c1 - 0.5 * std::log(4.0);
  EXPECT_NEAR(std::stod(rows[1][1]), c1, 1e-12);
  // Sample 4.5 is 5.5 away from the mean of class 8: -1.6121 - 0.5 * 30.25 / 4 = -5.3933.
  EXPECT_NEAR(std::stod(rows[3][1]), c2 - 0.5 * 5.5 * 5.5 / 4, 1e-12);

  // Repeated class numbers (a split mixture) give positions.
  std::string split = kOneBandSet;
  // Gives both classes the number 4. A number no longer tells the classes apart, so the default
  // label changes to the position, and sample 10 reads 2 where it read 8 before.
  split.replace(split.find("classnum: 8"), 11, "classnum: 4");
  write_file(path("split.sig"), split);
  ASSERT_EQ(run({path("split.sig"), path("x.txt"), "-", "--weight-column", "w"}, &out), 0);
  EXPECT_EQ(csv_rows(out)[2][0], "2");
}

TEST_F(Classify, TextGoesByBlocksAndABadRowLeavesNoOutput) {
  write_file(path("set.sig"), kOneBandSet);
  std::string good = "x\n", bad = "x\n";
  // Even i gives 10 and odd i gives 0, so the first and the last data row have different labels (8
  // and 4). Together with the row count, this shows that the blocks come out complete and in order
  // with several threads.
  for (int i = 0; i < 40000; ++i) {
    good += i % 2 ? "0\n" : "10\n";
    bad += i == 35000 ? "y\n" : "1\n";  // line 35002, in the third block of rows
  }
  write_file(path("good.txt"), good);
  write_file(path("bad.txt"), bad);
  std::string err;
  ASSERT_EQ(
      run({path("set.sig"), path("good.txt"), path("good.csv"), "--threads", "4"}, nullptr, &err),
      0)
      << err;
  const auto rows = csv_rows(read_file(path("good.csv")));
  ASSERT_EQ(rows.size(), 40001u);
  EXPECT_EQ(rows[1][0], "8");
  EXPECT_EQ(rows[40000][0], "4");
  EXPECT_EQ(run({path("set.sig"), path("bad.txt"), path("bad.csv")}, nullptr, &err),
            gmmsig::kExitInput);
  EXPECT_NE(err.find(path("bad.txt") + ":35002:"), std::string::npos) << err;
  // bad.csv is absent although many good rows came before the bad one, and no temporary file is
  // left either.
  EXPECT_EQ(entries(), (std::set<std::string>{"set.sig", "good.txt", "bad.txt", "good.csv"}));
}

TEST_F(Classify, RasterLabelsCarryColoursAndCategoryNames) {
  make_image(path("image.tif"));
  write_file(path("regions.sig"), region_set());
  // The same checks on a GeoTIFF and on an Erdas Imagine file, as colours and names have to
  // survive in both formats.
  for (const char *name : {"labels.tif", "labels.img"}) {
    std::string err;
    ASSERT_EQ(run({path("regions.sig"), path("image.tif"), path(name), "--quiet"}, nullptr, &err),
              0)
        << err;
    EXPECT_EQ(err, "");
    GDALDatasetH ds = GDALOpen(path(name).c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    EXPECT_EQ(GDALGetRasterDataType(band), GDT_Byte);
    // This GDAL reads a GeoTIFF's side file when georeferencing is first asked for, as readers do.
    double gt[6];
    EXPECT_EQ(GDALGetGeoTransform(ds, gt), CE_None);
    char **names = GDALGetRasterCategoryNames(band);
    // The names are indexed by label value, so the largest label, 30, needs at least 31 entries;
    // those for unused values are there as fillers.
    ASSERT_GE(CSLCount(names), 31) << name;
    EXPECT_STREQ(names[10], "water");
    EXPECT_STREQ(names[20], "forest");
    EXPECT_STREQ(names[30], "field");
    GDALColorTableH colours = GDALGetRasterColorTable(band);
    ASSERT_NE(colours, nullptr);
    const GDALColorEntry *e0 = GDALGetColorEntry(colours, 0), *e10 = GDALGetColorEntry(colours, 10);
    // Entry 0 belongs to the nodata label. It must be black and, by its fourth component (the
    // alpha), fully transparent, while a class colour must be opaque and not black.
    EXPECT_EQ(e0->c1 + e0->c2 + e0->c3, 0);
    EXPECT_EQ(e0->c4, 0) << name << ": the nodata label is transparent";
    EXPECT_GT(e10->c1 + e10->c2 + e10->c3, 0);
    EXPECT_EQ(e10->c4, 255) << name;
    GDALClose(ds);
    const std::vector<double> labels = read_band(path(name), 1);
    // Mismatches are counted and checked once, so a broken run gives one failure and not up to
    // 2700.
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const double want = (y < 3 && x % 7 == 0) ? 0 : 10.0 * (region_of(x) + 1);
        wrong += labels[static_cast<std::size_t>(y) * kWidth + x] != want;
      }
    EXPECT_EQ(wrong, 0) << name;
  }
  // The category names live in GDAL's side file, committed with the raster.
  EXPECT_EQ(entries(),
            (std::set<std::string>{"image.tif", "regions.sig", "labels.tif", "labels.tif.aux.xml",
                                   "labels.img", "labels.img.aux.xml"}));
}

TEST_F(Classify, ProgressInGdalStyleThenASummaryUnlessQuiet) {
  make_image(path("image.tif"), 300, 2000);  // several windows
  write_file(path("regions.sig"), region_set());
  std::string err;
  // At this fraction the limit for three bands is a squared distance of about 45. Noise of up to
  // 14 per band at variance 4 can reach 3 * 196 / 4 = 147, so some pixels pass it and the summary
  // has rejections to report.
  ASSERT_EQ(
      run({path("regions.sig"), path("image.tif"), path("l.tif"), "--reject-fraction", "1e-9"},
          nullptr, &err),
      0);
  // The model's variance is a quarter of the noise's, so its tails get rejected.
  const std::string head =
      "0...10...20...30...40...50...60...70...80...90...100 - done.\n"
      "gmmclassify: " +
      path("l.tif") +
      ": 300 x 2000 pixels, 3 of 3 classes "
      "present, ";
  // Only the start and the end of the text are compared. The count of rejected pixels in between
  // depends on the noise and is left open.
  EXPECT_EQ(err.substr(0, head.size()), head);
  EXPECT_EQ(err.substr(err.size() - 10), " rejected\n") << err;
  ASSERT_EQ(run({path("regions.sig"), path("image.tif"), path("l.tif"), "--quiet"}, nullptr, &err),
            0);
  // With --quiet, both the progress line and the summary must be gone, so the text is compared
  // with the empty string.
  EXPECT_EQ(err, "");
}

TEST_F(Classify, SmoothingPullsAPixelToItsNeighboursAndIsRefusedWhereItCannotApply) {
  // The regions, with one pixel inside the water between water and forest, a little nearer
  // forest (22.5 nats of margin): a weight of 4 (8 water neighbours, 32) pulls it back.
  make_image(path("image.tif"));
  write_file(path("regions.sig"), region_set());
  GDALDatasetH ds = GDALOpen(path("image.tif").c_str(), GA_Update);
  ASSERT_NE(ds, nullptr);
  // The squared distance is 1600 + 100 + 2116 = 3816 to water and 1600 + 100 + 1936 = 3636 to
  // forest. The difference of 180 over 2 * 4 (twice the variance) is the margin of 22.5 nats.
  unsigned char between[3] = {80, 70, 74};
  ASSERT_EQ(
      GDALDatasetRasterIO(ds, GF_Write, 5, 10, 1, 1, between, 1, 1, GDT_Byte, 3, nullptr, 3, 3, 1),
      CE_None);
  GDALClose(ds);
  // Column 5 of row 10 lies below the three rows with nodata pixels and well inside water, so its
  // eight neighbours are valid and all water.
  const std::size_t planted = 10 * kWidth + 5;
  std::string err;
  ASSERT_EQ(run({path("regions.sig"), path("image.tif"), path("plain.tif"), "--posterior",
                 path("plain_post.tif"), "--quiet"}),
            0);
  ASSERT_EQ(run({path("regions.sig"), path("image.tif"), path("zero.tif"), "--posterior",
                 path("zero_post.tif"), "--smooth-weight", "0", "--quiet"}),
            0);
  ASSERT_EQ(run({path("regions.sig"), path("image.tif"), path("fixed.tif"), "--smooth-weight", "4",
                 "--confidence", path("conf.tif"), "--threads", "3"},
                nullptr, &err),
            0)
      << err;
  // Position 0 means that this line comes before anything else on standard error. The run is not
  // quiet, so progress and a summary may follow.
  EXPECT_EQ(err.find("gmmclassify: smoothing weight 4 (fixed)\n"), 0u) << err;
  ASSERT_EQ(run({path("regions.sig"), path("image.tif"), path("estimated.tif"), "--smooth"},
                nullptr, &err),
            0)
      << err;
  EXPECT_NE(err.find("gmmclassify: smoothing weight "), std::string::npos) << err;
  EXPECT_NE(err.find(" estimated (pseudo-likelihood "), std::string::npos) << err;
  const std::vector<double> plain = read_band(path("plain.tif"), 1);
  EXPECT_EQ(plain[planted], 20);
  EXPECT_EQ(read_band(path("zero.tif"), 1), plain);  // weight 0: today's labels, bit for bit
  const std::vector<double> zero_post = read_band(path("zero_post.tif"), 2),
                            plain_post = read_band(path("plain_post.tif"), 2);
  ASSERT_EQ(zero_post.size(), plain_post.size());
  // The bytes are compared because NaN does not equal itself: a plain comparison of the vectors
  // would fail at a NaN even if the two files were identical.
  EXPECT_EQ(std::memcmp(zero_post.data(), plain_post.data(), sizeof(double) * zero_post.size()), 0);
  const std::vector<double> smooth = read_band(path("fixed.tif"), 1);
  EXPECT_EQ(smooth[planted], 10);
  std::size_t changed = 0;
  for (std::size_t p = 0; p < plain.size(); ++p) changed += smooth[p] != plain[p];
  // The one change is the planted pixel. Elsewhere the class margins are far larger than the
  // neighbour term, also along the borders between regions.
  EXPECT_EQ(changed, 1u);  // nodata stays nodata, the regions stay
  // The estimate (about 1.9 here: the planted pixel, alone among 8 others, holds it down) leaves
  // the planted pixel as it is.
  EXPECT_EQ(read_band(path("estimated.tif"), 1), plain);
  // Without its neighbours the posterior of water here would be about exp(-22.5), or 2e-10. A
  // value above 0.5 therefore shows that the confidence takes the smoothing into account and
  // belongs to the smoothed label.
  EXPECT_GT(read_band(path("conf.tif"), 1)[planted], 0.5);  // the regularised posterior

  // Text has no neighbours; a weight below 0 is refused.
  write_file(path("x.csv"), "1,2,3\n");
  EXPECT_EQ(run({path("regions.sig"), path("x.csv"), "-", "--smooth"}, nullptr, &err), 2);
  EXPECT_EQ(err, "gmmclassify: --smooth applies to raster input only\n");
  // The value -1 looks like an option but must be read as the argument of --smooth-weight and then
  // refused by range, hence the check that the message names the option.
  EXPECT_EQ(run({path("regions.sig"), path("image.tif"), path("bad.tif"), "--smooth-weight", "-1"},
                nullptr, &err),
            2);
  EXPECT_NE(err.find("--smooth-weight"), std::string::npos) << err;
}

TEST_F(Classify, WideImagesGoByTilesWithTheSameLabels) {
  // Wider than a full-width strip may be: the output is tiled and written window by window.
  const int width = 400000, height = 4;  // 93 bytes a pixel here: a row is over 32 MB
  make_image(path("wide.tif"), width, height);
  write_file(path("regions.sig"), region_set());
  std::string err;
  ASSERT_EQ(run({path("regions.sig"), path("wide.tif"), path("labels.tif"), "--posterior",
                 path("post.tif"), "--quiet", "--threads", "3"},
                nullptr, &err),
            0)
      << err;
  GDALDatasetH ds = GDALOpen(path("labels.tif").c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  int bw = 0, bh = 0;
  GDALGetBlockSize(GDALGetRasterBand(ds, 1), &bw, &bh);
  EXPECT_EQ(bw, 256);
  EXPECT_EQ(bh, 16);  // the height, rounded up to the tile unit
  GDALClose(ds);
  const std::vector<double> labels = read_band(path("labels.tif"), 1);
  const std::vector<double> post = read_band(path("post.tif"), 2);
  ASSERT_EQ(labels.size(), static_cast<std::size_t>(width) * height);
  std::size_t wrong = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * width + x;
      // The top three of the four rows hold nodata pixels. The last row has none, so both kinds of
      // row are covered.
      const bool nodata = y < 3 && x % 7 == 0;
      const double want = nodata ? 0 : 10.0 * (region_of(x * kWidth / width) + 1);
      // Band 2 of the posteriors is forest, so it must exceed 0.5 exactly where the label should
      // be 20. This ties the two outputs together across the window borders: a window written at
      // the wrong place in either file would show. Forest begins at column 133334 here, inside a
      // window and not at its edge.
      wrong += labels[p] != want || (!nodata && (post[p] > 0.5) != (want == 20));
    }
  EXPECT_EQ(wrong, 0u);
}

// One row of 6 M pixels in one strip (18 MB): read directly from the file when uncompressed,
// decoded once when compressed; the labels are right and the same bytes either way.
TEST_F(Classify, WideSingleStripInputsGiveTheSameLabels) {
  // 6291456 columns. The scaling x * kWidth in make_image and below reaches about 377 million and
  // still fits in an int; a much wider image would need a wider type.
  const int width = 6 << 20;
  // GDAL expects a list of options to end with a null pointer.
  const char *const deflate[] = {"COMPRESS=DEFLATE", nullptr};
  make_image(path("strip.tif"), width, 1);
  make_image(path("stripz.tif"), width, 1, deflate);
  write_file(path("regions.sig"), region_set());
  for (const char *name : {"strip", "stripz"}) {
    SCOPED_TRACE(name);
    std::string err;
    ASSERT_EQ(run({path("regions.sig"), path(std::string(name) + ".tif"),
                   path(std::string("labels_") + name + ".tif"), "--quiet", "--threads", "3"},
                  nullptr, &err),
              0)
        << err;
  }
  // The inputs hold the same pixels and differ only in compression, so the outputs must match as
  // whole files. That also means that nothing in the output may depend on the name or the layout
  // of the input.
  EXPECT_EQ(read_file(path("labels_strip.tif")), read_file(path("labels_stripz.tif")));
  const std::vector<double> labels = read_band(path("labels_strip.tif"), 1);
  ASSERT_EQ(labels.size(), static_cast<std::size_t>(width));
  std::size_t wrong = 0;
  // The single row is row 0, so every seventh pixel is nodata and no test on y is needed.
  for (int x = 0; x < width; ++x)
    wrong += labels[x] != (x % 7 == 0 ? 0 : 10.0 * (region_of(x * kWidth / width) + 1));
  EXPECT_EQ(wrong, 0u);
}

TEST_F(Classify, OutputsAreTheSameBytesForEveryThreadCountWithOrWithoutThePipeline) {
  // Images of many windows: strips (every output, and contextual labels with their halo) and
  // tiles of a wide image. Each output file and side file must be the bytes of the one-thread run.
  make_image(path("image.tif"), 2000, 1500);
  make_image(path("wide.tif"), 300000, 3);
  write_file(path("regions.sig"), region_set());
  struct Case {
    const char *image;
    std::vector<std::string> options;
    std::vector<std::string> outputs;  // beside labels.tif
  };
  const Case cases[] = {
      {"image.tif",
       {"--loglik", "ll.tif", "--posterior", "post.tif", "--confidence", "conf.tif", "--preview",
        "pic.png"},
       {"ll.tif", "post.tif", "conf.tif", "pic.png"}},
      {"image.tif", {"--smooth-weight", "0.9", "--posterior", "post.tif"}, {"post.tif"}},
      {"image.tif", {"--smooth", "--confidence", "conf.tif"}, {"conf.tif"}},
      {"wide.tif", {"--posterior", "post.tif"}, {"post.tif"}},
  };
  struct Run {
    const char *threads;
    bool pipeline;
  };
  // The first run, with one thread, is the reference for the others. Three threads run both with
  // and without the pipeline, so a difference can be traced to one or the other.
  const Run runs[] = {{"1", true}, {"3", true}, {"3", false}, {"8", true}};
  for (const Case &c : cases) {
    std::vector<std::string> files = c.outputs;
    files.push_back("labels.tif");
    files.push_back("labels.tif.aux.xml");
    std::vector<std::string> first;
    for (const Run &r : runs) {
      std::vector<std::string> args = {path("regions.sig"), path(c.image), path("labels.tif"),
                                       "--quiet",           "--threads",   r.threads};
      // Turns the bare file names among the options into paths in the test folder. Options and the
      // weight 0.9 are passed as they are; another numeric value added to the cases has to be
      // excluded here too.
      for (const std::string &o : c.options)
        args.push_back(o.rfind("--", 0) == 0 || o == "0.9" ? o : path(o));
      std::string err;
      ASSERT_EQ(run(args, nullptr, &err, r.pipeline), 0) << err;
      std::vector<std::string> bytes;
      // The runs write to the same names, so the bytes have to be read before the next run
      // replaces them.
      for (const std::string &f : files) bytes.push_back(read_file(path(f)));
      // True for the first run only: files has at least three entries, so first is not empty after
      // that.
      if (first.empty()) {
        first = bytes;
        continue;
      }
      // Compared as a bool, so that a difference prints the short message below and not megabytes
      // of binary data.
      for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(bytes[i] == first[i])
            << c.image << " " << c.options[0] << ": " << files[i] << " differs with " << r.threads
            << " threads" << (r.pipeline ? "" : " without the pipeline");
    }
  }
}

TEST_F(Classify, PosteriorsSumToOneAndConfidenceIsTheWinners) {
  write_file(path("set.sig"), kOneBandSet);
  write_file(path("x.txt"), "x\n0\n3\n4.4\n10\n");
  std::string out, err;
  ASSERT_EQ(run({path("set.sig"), path("x.txt"), "-", "--posteriors"}, &out, &err), 0) << err;
  const auto rows = csv_rows(out);
  ASSERT_EQ(rows[0], (std::vector<std::string>{"label", "loglik", "posterior_4", "posterior_8"}));
  // Must repeat the samples written to x.txt above, in order. They cover both sides of the
  // boundary: at 3 the posterior of class 4 is about 0.91, at 4.4 about 0.006.
  const double xs[] = {0, 3, 4.4, 10};
  for (int r = 0; r < 4; ++r) {
    const double x = xs[r];
    // Equal priors: p(4) = 1 / (1 + exp(l8 - l4)).
    const double l4 = -0.5 * x * x, l8 = -0.5 * std::log(4.0) - 0.5 * (x - 10) * (x - 10) / 4;
    const double p4 = 1 / (1 + std::exp(l8 - l4));
    const double got4 = std::stod(rows[r + 1][2]), got8 = std::stod(rows[r + 1][3]);
    EXPECT_NEAR(got4, p4, 1e-12) << x;
    EXPECT_NEAR(got4 + got8, 1.0, 1e-15) << x;
    EXPECT_EQ(rows[r + 1][0], p4 > 0.5 ? "4" : "8") << x;
  }

  make_image(path("image.tif"));
  write_file(path("regions.sig"), region_set());
  ASSERT_EQ(run({path("regions.sig"), path("image.tif"), path("labels.tif"), "--posterior",
                 path("post.tif"), "--confidence", path("conf.tif"), "--loglik", path("ll.tif"),
                 "--quiet"},
                nullptr, &err),
            0)
      << err;
  GDALDatasetH ds = GDALOpen(path("post.tif").c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  // One band per class, in the order of the set, with the class title as its description.
  EXPECT_EQ(GDALGetRasterCount(ds), 3);
  EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(ds, 1)), GDT_Float32);
  EXPECT_STREQ(GDALGetDescription(GDALGetRasterBand(ds, 2)), "forest");
  GDALClose(ds);
  ds = GDALOpen(path("ll.tif").c_str(), GA_ReadOnly);
  EXPECT_STREQ(GDALGetDescription(GDALGetRasterBand(ds, 3)), "field");
  GDALClose(ds);
  ds = GDALOpen(path("conf.tif").c_str(), GA_ReadOnly);
  EXPECT_STREQ(GDALGetDescription(GDALGetRasterBand(ds, 1)), "confidence");
  GDALClose(ds);
  std::vector<std::vector<double>> post;
  for (int b = 1; b <= 3; ++b) post.push_back(read_band(path("post.tif"), b));
  const std::vector<double> conf = read_band(path("conf.tif"), 1);
  const std::vector<double> labels = read_band(path("labels.tif"), 1);
  for (std::size_t p = 0; p < labels.size(); ++p) {
    // Label 0 marks nodata, and its confidence must be NaN: a 0 there could be taken for a real,
    // very uncertain pixel.
    if (labels[p] == 0) {
      EXPECT_TRUE(std::isnan(conf[p]));
      continue;
    }
    const double sum = post[0][p] + post[1][p] + post[2][p];
    EXPECT_NEAR(sum, 1.0, 1e-6) << p;  // three Float32 values
    // Exact equality is meant: the confidence is the same stored value as the posterior of the
    // winning class. Label 20 gives 20 / 10 - 1 = 1, the index of the forest band in post.
    EXPECT_EQ(conf[p], post[static_cast<std::size_t>(labels[p] / 10 - 1)][p]) << p;
  }
}

// The labels with their side file (the category names), the posteriors and the confidence of a
// run are replaced together or not at all: a rename that fails at any of them leaves every old file
// and no private folder.
TEST_F(Classify, RasterOutputsAreReplacedTogetherOrNotAtAll) {
  make_image(path("image.tif"));
  write_file(path("regions.sig"), region_set());
  const std::vector<std::string> args = {path("regions.sig"), path("image.tif"), path("labels.tif"),
                                         "--posterior",       path("post.tif"),  "--confidence",
                                         path("conf.tif"),    "--quiet"};
  const char *const names[] = {"labels.tif", "labels.tif.aux.xml", "post.tif", "conf.tif"};
  // The empty string at the end is the control: with no failing rename the same arguments must
  // replace all four files. Without it the failing cases would also pass if the program replaced
  // nothing.
  for (const char *fail : {"/labels.tif", "/labels.tif.aux.xml", "/post.tif", "/conf.tif", ""}) {
    SCOPED_TRACE(fail);
    // Written anew for each round, so that each starts with four old files whatever the round
    // before did.
    for (const char *name : names) write_file(path(name), "old\n");
    const std::set<std::string> before = entries();
    // A global that the replaced rename consults. It is cleared right after the run, before any
    // check, so that no later rename in this process fails by accident.
    gmmsig::test::fail_rename_to = fail;
    std::string err;
    const int status = run(args, nullptr, &err);
    gmmsig::test::fail_rename_to.clear();
    if (*fail == '\0') {
      EXPECT_EQ(status, 0) << err;
      for (const char *name : names) EXPECT_NE(read_file(path(name)), "old\n") << name;
      continue;
    }
    EXPECT_EQ(status, gmmsig::kExitOutput);
    // A failure at the side file is reported under the name of its raster, so ".aux.xml" is cut
    // off. For the other names find gives npos, and substr then keeps the whole string.
    const std::string failed = std::string(fail).substr(0, std::string(fail).find(".aux.xml"));
    EXPECT_EQ(err, "gmmclassify: " + tmp_.path() + failed + ": cannot write: Input/output error\n");
    for (const char *name : names) EXPECT_EQ(read_file(path(name)), "old\n") << name;
    // The folder must hold exactly the names it held before, which rules out leftovers of outputs
    // that were already finished when the rename failed.
    EXPECT_EQ(entries(), before);
  }
}

TEST_F(Classify, RejectionAtChiSquarePoints) {
  // One band, variance 1 around 0: the 0.95 quantile of chi-square with 1 degree of freedom is
  // 3.841459, so |x| = 1.959 (3.8377) is kept and |x| = 1.961 (3.8455) rejected. Two bands,
  // identity around 0: the quantile is -2 ln 0.05 = 5.991465; r^2 = 5.98 kept, 6.00 rejected.
  write_file(path("one.sig"), "nbands: 1\n" + one_gaussian(1, "a", {0}, 1.0));
  write_file(path("two.sig"), "nbands: 2\n" + one_gaussian(1, "a", {0, 0}, 1.0));
  write_file(path("one.txt"), "x\n1.959\n-1.961\n0\n");
  // Both coordinates get the same size, so r1 gives 2 * 2.99 = 5.98 and r2 gives 2 * 3 = 6.00.
  // to_string keeps six decimals, an error of a few millionths, far below the distance of 0.0085
  // to the quantile.
  const double r1 = std::sqrt(5.98 / 2), r2 = std::sqrt(6.0 / 2);
  write_file(path("two.txt"), "x y\n" + std::to_string(r1) + " " + std::to_string(-r1) + "\n" +
                                  std::to_string(r2) + " " + std::to_string(r2) + "\n");
  std::string out, err;
  ASSERT_EQ(run({path("one.sig"), path("one.txt"), "-", "--reject-fraction", "0.05"}, &out, &err),
            0)
      << err;
  auto rows = csv_rows(out);
  EXPECT_EQ(rows[1][0], "1");
  // In text output a rejected sample keeps its row and has an empty label. The sample is negative
  // to show that the distance counts, not the sign.
  EXPECT_EQ(rows[2][0], "");
  EXPECT_EQ(rows[3][0], "1");
  ASSERT_EQ(run({path("two.sig"), path("two.txt"), "-", "--reject-fraction", "0.05"}, &out), 0);
  rows = csv_rows(out);
  EXPECT_EQ(rows[1][0], "1");
  EXPECT_EQ(rows[2][0], "");

  // The smallest posterior: halfway between two equal classes each has 0.5.
  write_file(path("pair.sig"),
             "nbands: 1\n" + one_gaussian(1, "a", {0}, 1.0) + one_gaussian(2, "b", {2}, 1.0));
  write_file(path("mid.txt"), "x\n1\n0\n");
  // Sample 1 has 0.5 for either class and falls below 0.6. Sample 0 has 1 / (1 + exp(-2)) = 0.88
  // for class 1 and is kept.
  ASSERT_EQ(run({path("pair.sig"), path("mid.txt"), "-", "--min-posterior", "0.6"}, &out), 0);
  rows = csv_rows(out);
  EXPECT_EQ(rows[1][0], "");
  EXPECT_EQ(rows[2][0], "1");

  // Rasters: rejected pixels get one above the largest label, or the value given.
  make_image(path("image.tif"));
  std::string far = region_set();
  // The mean moves 50 away from the region's 200 in band 1. Even with 14 of noise towards it, the
  // squared distance is at least 36 * 36 / 4 = 324, while the limit for a fraction of 0.001 in
  // three bands is about 16.3. So every valid pixel of that region is rejected.
  far.replace(far.find("means: 200"), 10, "means: 250");  // the field class misses its region
  write_file(path("far.sig"), far);
  for (const std::vector<std::string> &extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--reject-value", "99"}}) {
    std::vector<std::string> args = {path("far.sig"),     path("image.tif"), path("labels.tif"),
                                     "--reject-fraction", "0.001",           "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(run(args, nullptr, &err), 0) << err;
    const double reject = extra.empty() ? 31 : 99;
    const std::vector<double> labels = read_band(path("labels.tif"), 1);
    int rejected = 0, field = 0;
    // Starts below the rows with nodata and at the first column of the field region, which leaves
    // 42 * 20 = 840 pixels.
    for (int y = 3; y < kHeight; ++y)
      for (int x = 40; x < kWidth; ++x) {
        const double l = labels[static_cast<std::size_t>(y) * kWidth + x];
        rejected += l == reject;
        field += l == 30;
      }
    EXPECT_EQ(rejected, (kHeight - 3) * 20);
    EXPECT_EQ(field, 0);
    GDALDatasetH ds = GDALOpen(path("labels.tif").c_str(), GA_ReadOnly);
    double gt[6];
    // Asked for before the names, because it makes GDAL read the side file in which they are kept.
    GDALGetGeoTransform(ds, gt);
    char **names = GDALGetRasterCategoryNames(GDALGetRasterBand(ds, 1));
    // The reject value itself must be a valid index of the list: at least 32 names for 31 and 100
    // for 99.
    ASSERT_GT(CSLCount(names), static_cast<int>(reject));
    EXPECT_STREQ(names[static_cast<int>(reject)], "rejected");
    GDALClose(ds);
  }
  // 20 is already the label of forest, so rejected pixels could not be told from that class. The
  // value has to be refused as a usage error.
  ASSERT_EQ(run({path("far.sig"), path("image.tif"), path("l.tif"), "--reject-fraction", "0.01",
                 "--reject-value", "20"},
                nullptr, &err),
            gmmsig::kExitUsage);
  EXPECT_NE(err.find("--reject-value 20"), std::string::npos) << err;
}

TEST_F(Classify, PriorsMoveTheBoundaryAsThePosteriorArithmeticSays) {
  // Classes at 0 and 2, variance 1. Equal priors put the boundary at 1; priors 0.9 and 0.1 move
  // it to 1 + ln(9) / 2 = 2.0986, so 1.5 and 2.05 change class and 2.15 does not.
  write_file(path("pair.sig"),
             "nbands: 1\n" + one_gaussian(1, "a", {0}, 1.0) + one_gaussian(2, "b", {2}, 1.0));
  // Each sample probes one place: 0.9 is class 1 and 2.15 class 2 under both priors, while 1.5 and
  // 2.05 lie between the two boundaries.
  write_file(path("x.txt"), "x\n0.9\n1.5\n2.05\n2.15\n");
  write_file(path("by_number.csv"), "class,prior\n1,0.9\n2,0.1\n");
  // Covers what the first table does not: a comment line, no header, titles in place of numbers,
  // the other order, and weights that sum to 10. After scaling, 9 and 1 are the same priors as 0.9
  // and 0.1.
  write_file(path("by_title.csv"), "# relative weights\nb,1\na,9\n");
  std::string out, err;
  ASSERT_EQ(run({path("pair.sig"), path("x.txt"), "-"}, &out), 0);
  // Keeps the labels under equal priors, header included, so that equal[r] lines up with row r in
  // the comparison further down.
  std::vector<std::string> equal;
  for (const auto &row : csv_rows(out)) equal.push_back(row[0]);
  EXPECT_EQ(equal, (std::vector<std::string>{"label", "1", "2", "2", "2"}));
  for (const char *table : {"by_number.csv", "by_title.csv"}) {
    ASSERT_EQ(run({path("pair.sig"), path("x.txt"), "-", "--priors", path(table), "--posteriors"},
                  &out, &err),
              0)
        << err;
    const auto rows = csv_rows(out);
    const double xs[] = {0.9, 1.5, 2.05, 2.15};
    for (int r = 0; r < 4; ++r) {
      const double x = xs[r];
      // The common factor of the normal density is left out of both, since it cancels in a / (a +
      // b).
      const double a = 0.9 * std::exp(-0.5 * x * x), b = 0.1 * std::exp(-0.5 * (x - 2) * (x - 2));
      EXPECT_NEAR(std::stod(rows[r + 1][2]), a / (a + b), 1e-12) << table << " " << x;
      EXPECT_EQ(rows[r + 1][0], a > b ? "1" : "2") << table << " " << x;
    }
    EXPECT_EQ(rows[2][0], "1");
    EXPECT_EQ(rows[4][0], "2");
  }
  // Priors whose sum overflows keep their ratio: 1e308 each are equal priors.
  write_file(path("huge.csv"), "class,prior\n1,1e308\n2,1e308\n");
  ASSERT_EQ(
      run({path("pair.sig"), path("x.txt"), "-", "--priors", path("huge.csv"), "--posteriors"},
          &out, &err),
      0)
      << err;
  const auto huge = csv_rows(out);
  for (int r = 1; r <= 4; ++r) {
    const double x = std::stod(csv_rows(read_file(path("x.txt")))[r][0]);
    const double a = std::exp(-0.5 * x * x), b = std::exp(-0.5 * (x - 2) * (x - 2));
    EXPECT_EQ(huge[r][0], equal[r]) << x;
    EXPECT_NEAR(std::stod(huge[r][2]), a / (a + b), 1e-12) << x;
  }
  write_file(path("bad.csv"), "class,prior\n1,0.9\n3,0.1\n");
  EXPECT_EQ(run({path("pair.sig"), path("x.txt"), "-", "--priors", path("bad.csv")}, &out, &err),
            gmmsig::kExitInput);
  EXPECT_NE(err.find("--priors: " + path("bad.csv") + ":3:"), std::string::npos) << err;
}

TEST_F(Classify, SegmentationLabelsByTheWeightedComponent) {
  // One class of two components: weight 0.9 at 0 and 0.1 at 3, both of variance 1. By density
  // alone the boundary is 1.5; with the weights it moves to (4.5 + ln 9) / 3 = 2.232.
  write_file(path("mix.sig"),
             "nbands: 1\nclass:\n classnum: 1\n subclass:\n  pi: 0.9\n  means: 0\n  covar:\n"
             "    1\n endsubclass:\n subclass:\n  pi: 0.1\n  means: 3\n  covar:\n    1\n"
             " endsubclass:\nendclass:\n");
  // 1.6 and 2.2 lie between the boundaries 1.5 and 2.232, so they are component 1 with the weights
  // and component 2 without. 2.3 is component 2 both ways. 1.4 is component 1 both ways.
  write_file(path("x.txt"), "x\n1.6\n2.2\n2.3\n1.4\n");
  std::string out, err;
  ASSERT_EQ(run({path("mix.sig"), path("x.txt"), "-", "--segment"}, &out, &err), 0) << err;
  const auto rows = csv_rows(out);
  EXPECT_EQ(rows[1][0], "1");
  EXPECT_EQ(rows[2][0], "1");
  EXPECT_EQ(rows[3][0], "2");

  // The weights dropped: the boundary at 1.5, and every value, label and posterior of the set
  // split into one class per component (as a splitter writes it: numbers 0, so positions).
  ASSERT_EQ(run({path("mix.sig"), path("x.txt"), "-", "--segment", "--unweighted", "--all",
                 "--posteriors", "--reject-fraction", "0.05"},
                &out, &err),
            0)
      << err;
  // The classes keep their weights 0.9 and 0.1, yet the output must equal the unweighted one. So
  // the weight of a lone subclass must not count: if it did, 1.6 would go to class 1.
  write_file(path("split.sig"),
             "nbands: 1\nclass:\n classnum: 0\n subclass:\n  pi: 0.9\n  means: 0\n  covar:\n"
             "    1\n endsubclass:\nendclass:\nclass:\n classnum: 0\n subclass:\n  pi: 0.1\n"
             "  means: 3\n  covar:\n    1\n endsubclass:\nendclass:\n");
  std::string split_out;
  ASSERT_EQ(run({path("split.sig"), path("x.txt"), "-", "--all", "--posteriors",
                 "--reject-fraction", "0.05"},
                &split_out, &err),
            0)
      << err;
  // Compares the whole text, header included, so the names of the columns must agree as well as
  // the values.
  EXPECT_EQ(out, split_out);
  std::vector<std::string> labels;
  for (const auto &row : csv_rows(out)) labels.push_back(row[0]);
  EXPECT_EQ(labels, (std::vector<std::string>{"label", "2", "2", "2", "1"}));
  EXPECT_EQ(run({path("mix.sig"), path("x.txt"), "-", "--unweighted"}, &out, &err),
            gmmsig::kExitUsage);
  EXPECT_EQ(err, "gmmclassify: --unweighted needs --segment\n");
}

TEST_F(Classify, ValuesThatAreNotNumbersReadNanAndOverflowIsMinusInfinity) {
  // Class 1 cannot score (a negative weight makes its mixture sum negative: the logarithm of a
  // negative number); class 2 scores, but a sample far out overflows its quadratic form, whose
  // cross terms then give infinity minus infinity.
  write_file(path("odd.sig"),
             "nbands: 3\nclass:\n classnum: 1\n subclass:\n  pi: 1\n  means: 0 0 0\n"
             "  covar:\n    1 0 0\n    0 1 0\n    0 0 1\n endsubclass:\n subclass:\n  pi: -2\n"
             "  means: 0 0 0\n  covar:\n    1 0 0\n    0 1 0\n    0 0 1\n endsubclass:\n"
             "endclass:\nclass:\n classnum: 2\n classtitle: b\n subclass:\n  pi: 1\n"
             "  means: 0 0 0\n  covar:\n    1 0.3 0.3\n    0.3 1 0.3\n    0.3 0.3 1\n"
             " endsubclass:\nendclass:\n");
  // The square of 1e200 is 1e400, beyond the range of a double. The second sample lies on the
  // means, where class 2 scores normally and the weights 1 and -2 leave class 1 a negative sum.
  write_file(path("x.txt"), "a,b,c\n1e200,1e200,1e200\n0,0,0\n");
  std::string out, err;
  ASSERT_EQ(run({path("odd.sig"), path("x.txt"), "-", "--all", "--posteriors"}, &out, &err), 0)
      << err;
  const auto rows = csv_rows(out);
  // No class has a finite score, so the label is empty and the log-likelihoods are minus infinity.
  // The posteriors read 0, not the NaN that dividing 0 by 0 would give.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"", "-inf", "-inf", "-inf", "0", "0"}));
  EXPECT_EQ(rows[2][0], "2");
  // Column 2 is the log-likelihood of class 1. It is not a number, and it must not keep class 2
  // from winning the sample.
  EXPECT_EQ(rows[2][2], "nan");
  // C and C++ output may print a NaN whose sign bit is set as "-nan", which depends on how it was
  // computed. The output must use one spelling.
  EXPECT_EQ(out.find("-nan"), std::string::npos) << out;
}

TEST_F(Classify, SetsWithAClassThatCanNeverBeScoredAreRefused) {
  write_file(path("x.txt"), "x\n1\n");
  const std::string good = one_gaussian(1, "a", {0}, 1.0);
  // The messages give the position in the set as well as the class number, as the first case
  // shows: the class numbered 9 is class 2. The second case has variance 0, a covariance that
  // cannot be inverted.
  const struct {
    std::string set, why;
  } cases[] = {
      {"nbands: 1\n" + good + "class:\n classnum: 9\n classtitle: empty\nendclass:\n",
       "class 2 (number 9, empty) can never be scored: it has no subclass"},
      {"nbands: 1\n" + good + one_gaussian(2, "flat", {0}, 0.0),
       "class 2 (number 2, flat) can never be scored: subclass 1 has a covariance that is not "
       "positive definite"},
  };
  for (const auto &c : cases) {
    write_file(path("bad.sig"), c.set);
    std::string err;
    EXPECT_EQ(run({path("bad.sig"), path("x.txt"), path("out.csv")}, nullptr, &err),
              gmmsig::kExitInput);
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    // The output was named but must not exist: the set is refused without leaving a file behind.
    EXPECT_EQ(entries(), (std::set<std::string>{"x.txt", "bad.sig"}));
  }
}

TEST_F(Classify, PartlyDegenerateClassesAreScoredWithOneWarningEach) {
  write_file(path("x.txt"), "x y\n0 0\n5 5\n");
  write_file(path("odd.sig"),
             "nbands: 2\n"
             "class:\n classnum: 1\n classtitle: signed\n subclass:\n  pi: 2\n  means: 0 0\n"
             "  covar:\n    1 0\n    0 1\n endsubclass:\n subclass:\n  pi: -1\n  means: 5 5\n"
             "  covar:\n    1 0\n    0 1\n endsubclass:\nendclass:\n"
             "class:\n classnum: 2\n classtitle: idle\n subclass:\n  pi: 1\n  means: 5 5\n"
             "  covar:\n    1 0\n    0 1\n endsubclass:\n subclass:\n  pi: 0\n  means: 9 9\n"
             "  covar:\n    1 0\n    0 1\n endsubclass:\nendclass:\n");
  std::string out, err;
  // Two threads score the samples, but the warnings are compared as exact text below, so a warning
  // given once per thread or per block would fail.
  ASSERT_EQ(run({path("odd.sig"), path("x.txt"), "-", "--threads", "2"}, &out, &err), 0) << err;
  EXPECT_EQ(err,
            "gmmclassify: warning: " + path("odd.sig") +
                ": class 1 (number 1, signed) is partly degenerate: 1 of its 2 subclasses have a "
                "negative weight, so some samples get no score\n"
                "gmmclassify: warning: " +
                path("odd.sig") +
                ": class 2 (number 2, idle) is partly degenerate: 1 of its 2 subclasses have "
                "weight 0 and never count\n");
  const auto rows = csv_rows(out);
  // At (0, 0) the sum of class 1 is about 2 - exp(-25), clearly positive, while class 2 has only
  // about exp(-25) there.
  EXPECT_EQ(rows[1][0], "1");
  EXPECT_EQ(rows[2][0], "2");  // class 1's sum is negative here: no score, class 2 wins
}

TEST_F(Classify, OutputFormatsByNameOrExtension) {
  make_image(path("image.tif"));
  write_file(path("regions.sig"), region_set());
  ASSERT_EQ(run({path("regions.sig"), path("image.tif"), path("ref.tif"), "--quiet"}), 0);
  const std::vector<double> ref = read_band(path("ref.tif"), 1);
  // An extension that belongs to no format, here .out, falls back to GeoTIFF and is not refused.
  const struct { const char *name, *driver; } allowed[] = {{"l.img", "HFA"}, {"l.out", "GTiff"}};
  for (const auto &a : allowed) {
    std::string err;
    ASSERT_EQ(run({path("regions.sig"), path("image.tif"), path(a.name), "--loglik",
                   path(std::string("ll_") + a.name), "--quiet"},
                  nullptr, &err),
              0)
        << a.name << ": " << err;
    GDALDatasetH ds = GDALOpen(path(a.name).c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    EXPECT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(ds)), a.driver);
    GDALClose(ds);
    EXPECT_EQ(read_band(path(a.name), 1), ref) << a.name;
  }
  // Creation options reach GDAL, repeated and before the positionals too.
  ASSERT_EQ(run({"--co", "COMPRESS=NONE", "--co", "TILED=YES", path("regions.sig"),
                 path("image.tif"), path("plain.tif"), "--quiet"}),
            0);
  GDALDatasetH ds = GDALOpen(path("plain.tif").c_str(), GA_ReadOnly);
  EXPECT_EQ(GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE"), nullptr);
  int bw = 0, bh = 0;
  GDALGetBlockSize(GDALGetRasterBand(ds, 1), &bw, &bh);
  EXPECT_EQ(bw, 256);
  GDALClose(ds);
  ds = GDALOpen(path("ref.tif").c_str(), GA_ReadOnly);
  EXPECT_STREQ(GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
  GDALClose(ds);

  // The refused runs share one snapshot, checked after the loop, as none of them may create
  // anything.
  const std::set<std::string> before = entries();
  // An unsuitable format is refused whether it is named or comes from the extension, in either
  // case of letters (o.JPG). Creation options are checked for form, for name and for value, and
  // against the driver of the output: BOGUS is tried with both .tif and .img.
  const struct {
    std::vector<std::string> extra;
    std::string output, message;
  } refused[] = {
      {{"--format", "ENVI"}, "o.dat", "--format ENVI: not a format gmmclassify writes"},
      {{"--format", "PNG"}, "o.dat", "--format PNG: not a format"},
      {{"--format", "NoSuchFormat"}, "o.dat", "--format NoSuchFormat: not a format"},
      {{}, "o.png", "a label raster cannot be a .png picture"},
      {{}, "o.JPG", "give --preview"},
      {{}, "o.bmp", ".bmp is an extension of the format BMP"},
      {{}, "o.ntf", ".ntf is an extension of the format NITF"},
      {{}, "o.pix", ".pix is an extension of the format PCIDSK"},  // loses the coordinate system
      {{"--co", "COMPRESS"}, "o.tif", "--co COMPRESS: give NAME=VALUE"},
      {{"--preview", path("p.jpg")}, "o.tif", "a preview is a PNG picture"},
      {{"--preview", path("png")}, "o.tif", "a preview is a PNG picture"},
      {{"--co", "COMPRESS=NOSUCH"}, "o.tif", "--co COMPRESS=NOSUCH: "},
      {{"--co", "BOGUS=1"}, "o.tif", "--co BOGUS=1: "},
      {{"--co", "BOGUS=1"}, "o.img", "--co BOGUS=1: "},
  };
  for (const auto &r : refused) {
    std::vector<std::string> args = {path("regions.sig"), path("image.tif"), path(r.output)};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    std::string err;
    EXPECT_EQ(run(args, nullptr, &err), gmmsig::kExitUsage) << r.output;
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
  }
  EXPECT_EQ(entries(), before);
}

// Runs the program with args; the child's standard error goes to a pipe whose read end is
// returned in *err_fd (the caller closes it).
pid_t start(const std::vector<std::string> &args, int *err_fd,
            const std::vector<std::string> &env = {}) {
  // On a failed pipe the result is -1 and *err_fd stays untouched. A failed fork also gives -1, so
  // callers have to check that the pid is above 0 before they use it.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard error is redirected first; then both original ends are closed, so the program
    // inherits no extra descriptor of the pipe.
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    // putenv keeps the pointer and does not copy the string. That is enough here, because env
    // lives until execv replaces the process.
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Uses args[0] as a path without searching PATH, and returns only if it fails.
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and buffers copied from the test process, which would
    // otherwise run or be written a second time. 127 is the shell's status for a command that
    // cannot be run.
    _exit(127);
  }
  // The parent has to give up its write end, or drain would never see the end of the pipe after
  // the child is gone.
  close(fds[1]);
  *err_fd = fds[0];
  return pid;
}

// Reads until every write end is closed, which normally means that the child has ended. Call it
// before waitpid: a child that fills the pipe blocks until someone reads, and waiting first could
// then hang. A read error ends the loop as well.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

TEST_F(Classify, OutputFaultsLeaveTheOldOutputsAndNoTemporaries) {
  make_image(path("image.tif"));
  write_file(path("regions.sig"), region_set());
  write_file(path("old.tif"), "old output\n");
  // The target is relative and resolves in the link's own folder, so link.tif and old.tif are one
  // file under two names.
  ASSERT_EQ(symlink("old.tif", path("link.tif").c_str()), 0);
  const std::string bin = GMMCLASSIFY_PATH;
  // 255 bytes is the usual limit for a file name on Linux. The raster itself fits, but its side
  // file with .aux.xml added does not, so the category names have to be dropped with a notice
  // while the run succeeds.
  const std::string long_name(255, 'n');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;              // a part of standard error
    std::set<std::string> added;  // files that the run leaves beside the inputs
  };
  const std::string sig = path("regions.sig"), image = path("image.tif");
  // The same file is recognised by identity, not by spelling: through a link, through "./", and
  // before the file exists. In the fourth case the signature file is missing too, yet the status
  // is that of the output, so outputs are checked before the inputs are read. The last case gives
  // a signature file as text samples, and the input fails.
  const Case cases[] = {
      {{bin, sig, image, path("old.tif"), "--loglik", path("old.tif")},
       2,
       "OUTPUT " + path("old.tif") + " and --loglik " + path("old.tif") + " are the same file",
       {}},
      {{bin, sig, image, path("link.tif"), "--posterior", path("./old.tif")},
       2,
       "are the same file",
       {}},
      {{bin, sig, image, path("new.tif"), "--preview", path("new.tif")},
       2,
       "are the same file",
       {}},
      {{bin, path("missing.sig"), image, path("nodir/x.tif")},
       4,
       path("nodir/x.tif") + ": cannot create",
       {}},
      {{bin, sig, image, path(long_name), "--quiet"},
       0,
       "the category names; they are not kept",
       {long_name}},
      {{bin, sig, path("regions.sig"), path("o.csv"), "--input-format", "text"}, 3, "", {}},
  };
  for (const Case &c : cases) {
    const std::set<std::string> before = entries();
    int err_fd = -1;
    const pid_t pid = start(c.args, &err_fd);
    ASSERT_GT(pid, 0);
    const std::string err = drain(err_fd);
    close(err_fd);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << err;
    EXPECT_EQ(WEXITSTATUS(wstatus), c.status) << c.args[3] << ": " << err;
    // An empty c.err is found in any text, so that case checks the status and the files only.
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    std::set<std::string> after = before;
    after.insert(c.added.begin(), c.added.end());
    // The folder must hold what it held before plus the files the case names, so both a leftover
    // temporary and a lost input would show.
    EXPECT_EQ(entries(), after) << c.args[3];
    EXPECT_EQ(read_file(path("old.tif")), "old output\n");
    for (const std::string &name : c.added) unlink(path(name).c_str());
  }
}

TEST_F(Classify, ReadAndWriteFailuresMidRunNameTheirFileAndLeaveTheOldOutputs) {
  // A raster cut short after its first strips (its directory comes first, so it opens), and an
  // output that outgrows the file size limit: each fails in the pipeline's reader or writer
  // thread, and the message names the file.
  make_image(path("image.tif"), 2000, 1500);
  const std::string image = read_file(path("image.tif"));
  write_file(path("cut.tif"), image.substr(0, image.size() / 2));
  write_file(path("regions.sig"), region_set());
  write_file(path("old.tif"), "old output\n");
  struct Case {
    std::string input;
    rlim_t file_size;
    int status;
    std::string err;
  };
  // The second limit is 1 MiB. The log-likelihoods are 2000 * 1500 * 3 = 9 million floating-point
  // values against 3 million label bytes, so ll.tif is the output that outgrows it and the one the
  // message must name.
  const Case cases[] = {
      {"cut.tif", 0, 3, path("cut.tif") + ": cannot read rows "},
      {"image.tif", 1 << 20, 4, path("ll.tif") + ": cannot write: "},
  };
  for (const Case &c : cases) {
    const std::set<std::string> before = entries();
    gmmsig::test::ProcessLimits limits;
    limits.file_size = c.file_size;
    const gmmsig::test::Outcome outcome =
        gmmsig::test::run_program(GMMCLASSIFY_PATH,
                                  {path("regions.sig"), path(c.input), path("old.tif"), "--loglik",
                                   path("ll.tif"), "--threads", "4", "--quiet"},
                                  limits);
    // A write past the file size limit raises SIGXFSZ, which by default kills the process. The
    // test asks for an ordinary exit with a status and a message instead.
    ASSERT_TRUE(outcome.exited) << outcome.err;
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("gmmclassify: " + c.err, 0), 0u) << outcome.err;
    EXPECT_EQ(entries(), before) << c.input;
    EXPECT_EQ(read_file(path("old.tif")), "old output\n");
  }
}

TEST_F(Classify, SignalMidRunRemovesTemporariesAndEndsByTheSignal) {
  // Big enough to be caught mid-run on one thread: progress shows the run has begun.
  make_image(path("big.tif"), 1500, 1500);
  std::string set = "nbands: 3\n";
  // 48 classes over 2.25 million pixels make 108 million density evaluations, which keeps the run
  // busy long after its first progress output.
  for (int c = 0; c < 48; ++c)
    set += one_gaussian(c + 1, "c", {40.0 + c * 3, 80.0 + c, 120.0 - c * 2}, 9.0);
  write_file(path("many.sig"), set);
  write_file(path("old.tif"), "old output\n");
  // With threads, only the main thread may take the signals (so that one arriving while the
  // outputs are moved into place waits for the renames): every other thread blocks them.
  const std::pair<int, const char *> runs[] = {{SIGTERM, "4"}, {SIGINT, "1"}};
  for (const auto &[sig, threads] : runs) {
    int err_fd = -1;
    const pid_t pid = start({GMMCLASSIFY_PATH, path("many.sig"), path("big.tif"), path("old.tif"),
                             "--loglik", path("ll.tif"), "--threads", threads},
                            &err_fd);
    ASSERT_GT(pid, 0);
    std::string err;
    // Read byte by byte so that the loop stops as soon as the first progress mark appears. If the
    // child ends early, read returns 0 and the loop ends too.
    char c;
    while (err.find("0.") == std::string::npos && read(err_fd, &c, 1) == 1) err += c;
    // Linux lists the threads of a process here, one folder each, named by thread id.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    int others = 0, taking = 0;
    if (DIR *dir = opendir(tasks.c_str())) {
      while (const dirent *e = readdir(dir)) {
        // Skips "." and ".." as well as the main thread, whose id equals the process id and which
        // is the one meant to take the signals.
        if (e->d_name[0] == '.' || std::to_string(pid) == e->d_name) continue;
        // A thread may end between the listing and this open. The stream then fails, no line is
        // read, and the thread is not counted.
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
          if (line.rfind("SigBlk:", 0) == 0) {
            ++others;
            // SigBlk is a hexadecimal mask in which signal n is bit n - 1: SIGINT (2) is 0x2 and
            // SIGTERM (15) is 0x4000. A thread counts as taking signals if either bit is clear.
            const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
            taking += (blocked >> (SIGTERM - 1) & 1) == 0 || (blocked >> (SIGINT - 1) & 1) == 0;
          }
      }
      closedir(dir);
    }
    // With four threads at least three must exist beside the main one; otherwise the check on
    // blocked signals could pass with nothing to look at. With one thread no number is asked for.
    if (std::string(threads) != "1") {
      EXPECT_GE(others, 3) << "threads of the run";
    }
    EXPECT_EQ(taking, 0) << "threads besides the main one that take SIGTERM or SIGINT";
    kill(pid, sig);
    drain(err_fd);
    close(err_fd);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // The program must end by the signal itself, not by an exit status, so that a calling shell or
    // script can tell that it was interrupted.
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << err;
    EXPECT_EQ(WTERMSIG(wstatus), sig);
    // Neither ll.tif nor any temporary may be left, and old.tif keeps its old content.
    EXPECT_EQ(entries(), (std::set<std::string>{"big.tif", "many.sig", "old.tif"}));
    EXPECT_EQ(read_file(path("old.tif")), "old output\n");
  }
}

TEST_F(Classify, ThreadsThatCannotStartGiveTheirShareToTheCaller) {
  make_image(path("image.tif"), 300, 200);
  write_file(path("regions.sig"), region_set());
  int err_fd = -1;
  // The reference: the same image on one thread, in a process whose thread creation is left alone.
  pid_t pid = start({GMMCLASSIFY_PATH, path("regions.sig"), path("image.tif"), path("one.tif"),
                     "--threads", "1", "--quiet"},
                    &err_fd);
  drain(err_fd);
  close(err_fd);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  // Every pthread_create of the child fails, as under a process limit.
  pid = start({GMMCLASSIFY_PATH, path("regions.sig"), path("image.tif"), path("many.tif"),
               "--threads", "8", "--quiet"},
              &err_fd,
              {std::string("LD_PRELOAD=") + NO_THREADS_PATH,
               "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
  // The environment of this child preloads a library ahead of the others. AddressSanitizer refuses
  // to start when it does not come first, so that check is turned off for builds that use it.
  const std::string err = drain(err_fd);
  close(err_fd);
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus)) << err;
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << err;
  // The labels are compared as decoded pixels. Equality shows that the work meant for the threads
  // that did not start was still done in full, with no window left unwritten.
  EXPECT_EQ(read_band(path("many.tif"), 1), read_band(path("one.tif"), 1));
}

}  // namespace
