// End-to-end tests of gmmfit and gmmclassify on rasters and texts the tests make: segmentation of a
// three-region image, supervised fitting from a training raster, agreement of the text and raster
// paths, the CSV layout, and refused input (run as real processes for statuses and messages).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <cpl_conv.h>  // CPLFree
#include <gdal.h>
#include <ogr_srs_api.h>

#include "app/cli_common.h"
#include "app/gmmclassify.h"
#include "app/gmmfit.h"
#include "app/mixsep_cli.h"
#include "sigset/sigfile.h"
#include "test_support.h"

namespace {

// Checks the two tools against a small made scene whose right answer is known for each pixel. The
// fixture writes the scene as a GeoTIFF and keeps the same bytes in memory, so a test can compare
// a tool's result with the pixels themselves. The usual path is fit, read the signature file,
// split the single fitted class, classify, and read the labels back. Those runs call the tools'
// entry functions inside the test process; the last two tests start the built programs, because
// exit statuses and the two output streams are what they check.
constexpr int kWidth = 60, kHeight = 45, kBands = 3;
// Three regions side by side, each with its own spectrum.
const double kSpectra[3][kBands] = {{40, 80, 120}, {120, 60, 30}, {200, 170, 90}};

// Twenty columns per region: x = 19 is still region 0, 20 starts region 1 and 40 starts region 2.
// The result indexes kSpectra here and the class numbers in the training test, so it must stay
// within 0..2.
int region_of(int x) { return x < 20 ? 0 : x < 40 ? 1 : 2; }
// A few pixels on the top rows are nodata (band 2 at 0, the image's nodata value).
bool nodata_pixel(int x, int y) { return y < 3 && x % 7 == 0; }

using gmmsig::test::read_file;
using gmmsig::test::write_file;

// True for any kind of entry, a directory or device included; a stat that fails for whatever
// reason counts as absent.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own directory
// and a freshly written image and cannot see another test's files. The image is the same each time
// because its noise comes from a fixed seed.
class Tools : public ::testing::Test {
 protected:
  // A fatal assertion leaves only the function it stands in, but GoogleTest does not run the test
  // body after a fatal failure in SetUp or in a function it calls. The tests can therefore take
  // the directory and the image for granted.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    image_ = dir_ + "/image.tif";
    make_image();
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // Byte image with noise of about 4 grey levels (the sum of four uniform draws, so that the
  // values do not depend on the standard library's distributions), georeferenced, nodata 0.
  void make_image() {
    // The C++ standard fixes the number sequence of mt19937 for a given seed, so the thresholds
    // and counts in the tests meet the same pixels on every platform.
    std::mt19937 rng(7);
    // Samples are interleaved by pixel: band b (from 0) of pixel (x, y) is at (y * kWidth + x) *
    // kBands + b. For x = 1, y = 1, b = 2 that is (60 + 1) * 3 + 2 = 185.
    pixels_.assign(static_cast<std::size_t>(kWidth) * kHeight * kBands, 0);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        for (int b = 0; b < kBands; ++b) {
          double noise = 0;
          // Each draw lies in [-3.5, 3.5), so the sum stays within 14 of the spectrum. The darkest
          // spectrum value is 30 and the brightest 200, which keeps results between 16 and 214:
          // the byte cast never overflows, and noise alone never produces the nodata value 0.
          for (int k = 0; k < 4; ++k) noise += (rng() / 4294967296.0 - 0.5) * 7.0;
          double v = std::round(kSpectra[region_of(x)][b] + noise);
          // Only the middle band is zeroed, and only after the noise was drawn, so the random
          // sequence is the same for all later pixels. Bands 1 and 3 keep real values there, which
          // the test with --bands 3,1 depends on.
          if (nodata_pixel(x, y) && b == 1) v = 0;
          pixels_[(static_cast<std::size_t>(y) * kWidth + x) * kBands + b] =
              static_cast<unsigned char>(v);
        }
    // Drivers must be registered before GDALGetDriverByName can find one; calling this again for
    // each test does no harm.
    GDALAllRegister();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), image_.c_str(), kWidth, kHeight,
                                 kBands, GDT_Byte, nullptr);
    ASSERT_NE(ds, nullptr);
    GDALSetGeoTransform(ds, geotransform_);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32633);
    char *wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    // The exported text belongs to the caller and is freed below, so the fixture keeps its own
    // copy for the later comparison of reference systems.
    projection_ = wkt;
    GDALSetProjection(ds, wkt);
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    // GDAL numbers bands from 1, unlike the index b used for pixels_.
    for (int b = 1; b <= kBands; ++b) GDALSetRasterNoDataValue(GDALGetRasterBand(ds, b), 0);
    // The three spacings describe the interleaved buffer: 3 bytes to the next pixel, 180 to the
    // next row, 1 to the next band. They must match the index formula used to fill pixels_, or the
    // bands would be mixed up in the file.
    ASSERT_EQ(GDALDatasetRasterIO(ds, GF_Write, 0, 0, kWidth, kHeight, pixels_.data(), kWidth,
                                  kHeight, GDT_Byte, kBands, nullptr, kBands, kBands * kWidth, 1),
              CE_None);
    // Closing flushes what GDAL still holds in its cache; before that, a tool opening the path
    // could find an incomplete file.
    GDALClose(ds);
  }

  // The valid pixels as text with a header, in raster order.
  std::string pixel_text() const {
    // Gives 2673 data rows: 2700 pixels less the 27 nodata ones. Leaving those out makes the text
    // hold the samples the raster path uses when all three bands are read.
    std::string text = "b1,b2,b3\n";
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        if (nodata_pixel(x, y)) continue;
        const unsigned char *p = &pixels_[(static_cast<std::size_t>(y) * kWidth + x) * kBands];
        text +=
            std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "\n";
      }
    return text;
  }

  // Reads one band, numbered from 1, as doubles in row order, whatever type the file stores. The
  // file's own type goes to *type. The output pointers may be null; if the file does not open, the
  // result is empty and they are left untouched.
  static std::vector<double> read_band(const std::string &file, int band, GDALDataType *type,
                                       int *has_nodata = nullptr, double *nodata = nullptr) {
    GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
    EXPECT_NE(ds, nullptr) << file;
    if (ds == nullptr) return {};
    EXPECT_EQ(GDALGetRasterXSize(ds), kWidth);
    EXPECT_EQ(GDALGetRasterYSize(ds), kHeight);
    GDALRasterBandH h = GDALGetRasterBand(ds, band);
    if (type != nullptr) *type = GDALGetRasterDataType(h);
    // The separate flag is needed because the value alone cannot tell a declared nodata value from
    // none at all.
    int has = 0;
    const double nd = GDALGetRasterNoDataValue(h, &has);
    if (has_nodata != nullptr) *has_nodata = has;
    if (nodata != nullptr) *nodata = nd;
    std::vector<double> v(static_cast<std::size_t>(kWidth) * kHeight);
    EXPECT_EQ(GDALRasterIO(h, GF_Read, 0, 0, kWidth, kHeight, v.data(), kWidth, kHeight,
                           GDT_Float64, 0, 0),
              CE_None);
    GDALClose(ds);
    return v;
  }

  // Runs the fitting tool in this process. The check in here reports the tool's message, while the
  // returned status lets the caller wrap the call in ASSERT_EQ and stop, since the steps after it
  // need the file.
  int fit(const std::vector<std::string> &args) {
    std::ostringstream out, err;
    const int status = gmmsig::gmmfit_run(args, out, err);
    EXPECT_EQ(status, 0) << err.str();
    return status;
  }
  // Works like fit for the classifying tool. When stdout_text is given, it receives what the tool
  // wrote to its output stream, which is how a test gets the CSV for the output name "-".
  int classify(const std::vector<std::string> &args, std::string *stdout_text = nullptr) {
    std::ostringstream out, err;
    const int status = gmmsig::gmmclassify_run(args, out, err);
    EXPECT_EQ(status, 0) << err.str();
    if (stdout_text != nullptr) *stdout_text = out.str();
    return status;
  }

  // Share of valid pixels whose label matches their region under the best one-to-one relabelling
  // found region by region (each region takes its most frequent label; labels may not repeat).
  double agreement(const std::vector<double> &labels) const {
    // Counts per region how often each label occurs. Every region has 891 valid pixels, so with
    // one region at 880 and the other two complete the result is 2662 / 2673, about 0.996.
    std::map<int, std::map<double, int>> counts;
    int valid = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        if (nodata_pixel(x, y)) continue;
        ++valid;
        ++counts[region_of(x)][labels[static_cast<std::size_t>(y) * kWidth + x]];
      }
    std::set<double> used;
    int agree = 0;
    for (auto &region : counts) {
      // Starting at -1 lets the first label win whatever its count. On a tie the smaller label
      // stays, because the map is ordered and the comparison is strict.
      double best = -1;
      int n = -1;
      for (auto &kv : region.second)
        if (kv.second > n) best = kv.first, n = kv.second;
      // insert reports false when an earlier region already took this label. Two regions merged
      // under one label thus score 0 and not a misleading two thirds.
      if (!used.insert(best).second) return 0.0;
      agree += n;
    }
    return static_cast<double>(agree) / valid;
  }

  gmmsig::test::TempDir tmp_{"tools_test"};
  std::string dir_, image_, projection_;
  // In GDAL's order: x of the left edge, pixel width, row rotation, y of the top edge, column
  // rotation, pixel height. The height is negative because y falls as rows go down. Column 20,
  // where region 1 starts, has its left edge at 400000 + 20 * 30 = 400600.
  double geotransform_[6] = {400000, 30, 0, 5000000, 0, -30};
  // What the image file holds, kept so that expected texts and means can be computed without
  // reading the raster back.
  std::vector<unsigned char> pixels_;
};

// Takes the whole unsupervised path: one class is fitted with up to six subclasses, split into
// classes, and used to label the same image. The label raster is then the reference for the other
// outputs: log-likelihoods, preview and colour table must each agree with it pixel by pixel.
TEST_F(Tools, UnsupervisedSegmentationFindsTheRegionsAndKeepsGeoreferencing) {
  ASSERT_EQ(fit({image_, path("fit.sig"), "--subclasses", "6", "--quiet"}), 0);
  SigSet fitted, split;
  std::string error;
  ASSERT_TRUE(gmmsig::read_signature_file(path("fit.sig"), &fitted, &error)) << error;
  ASSERT_EQ(fitted.nclasses, 1);
  EXPECT_EQ(fitted.classes[0].nsubclasses, 3) << "the Rissanen value picks the three regions";
  // The fitted set has a single class, so labelling with it could not tell the regions apart. The
  // split set is the one that yields the three labels checked below.
  gmmsig::mixsep_split(&fitted, &split);
  ASSERT_TRUE(gmmsig::write_signature_file(path("split.sig"), split, &error)) << error;
  // The two sets are released separately, and only once the split one has been written.
  gmmsig_sigset_release(&fitted);
  gmmsig_sigset_release(&split);

  ASSERT_EQ(classify({path("split.sig"), image_, path("labels.tif"), "--loglik", path("ll.tif"),
                      "--preview", path("preview.png"), "--threads", "3"}),
            0);
  GDALDataType type;
  int has_nodata = 0;
  // Starts at a value other than the expected 0, so the check below cannot pass on an untouched
  // variable.
  double nodata = -1;
  const std::vector<double> labels = read_band(path("labels.tif"), 1, &type, &has_nodata, &nodata);
  // Which region gets which label is up to the fit, so labels are matched to regions first. At
  // 0.99 of 2673 pixels, at most 26 may be wrong.
  EXPECT_GE(agreement(labels), 0.99);
  EXPECT_EQ(type, GDT_Byte);
  EXPECT_TRUE(has_nodata);
  EXPECT_EQ(nodata, 0.0);
  // Checks both directions: 0 appears at every nodata pixel and at no valid one.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const double label = labels[static_cast<std::size_t>(y) * kWidth + x];
      if (nodata_pixel(x, y))
        EXPECT_EQ(label, 0.0);
      else
        EXPECT_TRUE(label >= 1 && label <= 3) << label;
    }

  GDALDatasetH ds = GDALOpen(path("labels.tif").c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  double gt[6];
  ASSERT_EQ(GDALGetGeoTransform(ds, gt), CE_None);
  // Exact equality is fair here, since all six numbers are whole and doubles hold them without
  // rounding.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gt[i], geotransform_[i]);
  // The reference systems are compared as objects because the same system may be written as
  // different WKT text after a trip through the file.
  OGRSpatialReferenceH a = OSRNewSpatialReference(projection_.c_str());
  OGRSpatialReferenceH b = OSRNewSpatialReference(GDALGetProjectionRef(ds));
  EXPECT_TRUE(OSRIsSame(a, b));
  OSRDestroySpatialReference(a);
  OSRDestroySpatialReference(b);
  GDALClose(ds);

  // One log-likelihood band per class, NaN at nodata; the label is the band with the largest.
  std::vector<std::vector<double>> ll;
  for (int c = 1; c <= 3; ++c) {
    ll.push_back(read_band(path("ll.tif"), c, &type));
    EXPECT_EQ(type, GDT_Float32);
  }
  for (std::size_t p = 0; p < labels.size(); ++p) {
    if (labels[p] == 0) {
      for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isnan(ll[c][p]));
      continue;
    }
    // The band index counts from 0 and labels from 1, hence the + 1 below: if the third band is
    // largest, best is 2 and the label must be 3. On equal values the lower band wins.
    int best = 0;
    for (int c = 1; c < 3; ++c)
      if (ll[c][p] > ll[best][p]) best = c;
    EXPECT_EQ(best + 1, labels[p]);
  }

  // The preview: one colour per label, black at nodata, distinct colours for distinct labels.
  GDALDatasetH png = GDALOpen(path("preview.png").c_str(), GA_ReadOnly);
  ASSERT_NE(png, nullptr);
  // The driver that recognised the file shows its real format, which the file name alone would
  // not.
  EXPECT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(png)), "PNG");
  EXPECT_EQ(GDALGetRasterCount(png), 3);
  GDALClose(png);
  std::map<double, std::vector<double>> colour_of;
  std::vector<std::vector<double>> rgb;
  for (int c = 1; c <= 3; ++c) rgb.push_back(read_band(path("preview.png"), c, nullptr));
  for (std::size_t p = 0; p < labels.size(); ++p) {
    const std::vector<double> colour = {rgb[0][p], rgb[1][p], rgb[2][p]};
    // emplace leaves an existing entry alone, so the first pixel of a label fixes its colour and
    // each later pixel with that label is compared with it.
    auto it = colour_of.emplace(labels[p], colour).first;
    EXPECT_EQ(it->second, colour);
  }
  // Had no pixel carried label 0, the index operator would insert an empty colour and this
  // comparison would fail, so it also shows that nodata pixels were seen.
  EXPECT_EQ(colour_of[0], (std::vector<double>{0, 0, 0}));
  // The label raster carries the same colours as its colour table.
  GDALDatasetH lab = GDALOpen(path("labels.tif").c_str(), GA_ReadOnly);
  ASSERT_NE(lab, nullptr);
  // The table belongs to the band, so it may be read only until the dataset is closed.
  GDALColorTableH table = GDALGetRasterColorTable(GDALGetRasterBand(lab, 1));
  ASSERT_NE(table, nullptr);
  for (auto &kv : colour_of) {
    const GDALColorEntry *e = GDALGetColorEntry(table, static_cast<int>(kv.first));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((std::vector<double>{double(e->c1), double(e->c2), double(e->c3)}), kv.second);
  }
  GDALClose(lab);
  // Black for nodata counts as one of the colours, so this also rules out a class drawn in black.
  std::set<std::vector<double>> distinct;
  for (auto &kv : colour_of) distinct.insert(kv.second);
  EXPECT_EQ(distinct.size(), colour_of.size());
  EXPECT_FALSE(exists(path("preview.png.rgb.tif")));
}

// Supervised path: the training raster decides which pixels go to which class, and its values
// become the class numbers. Classifying with those numbers as labels allows a direct comparison
// with the regions, without the matching that agreement does.
TEST_F(Tools, TrainingRasterGivesOneClassPerLabel) {
  // Labels 5, 7 and 9 on a column band inside each region, 0 elsewhere, nodata -1 on one pixel.
  const std::string training = path("training.tif");
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), training.c_str(), kWidth, kHeight, 1,
                               GDT_Int16, nullptr);
  ASSERT_NE(ds, nullptr);
  std::vector<short> t(static_cast<std::size_t>(kWidth) * kHeight, 0);
  const short numbers[3] = {5, 7, 9};
  // Columns 6 to 11 of each region are labelled, 6 * 45 = 270 pixels per class, and the rest stays
  // 0. Some of them, such as x = 7 in the top three rows, are nodata in the image, so the two
  // rasters disagree on which pixels are valid.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (x % 20 >= 6 && x % 20 < 12)
        t[static_cast<std::size_t>(y) * kWidth + x] = numbers[region_of(x)];
  // Overwrites a pixel that had label 5. If the training raster's nodata value were taken for a
  // label, it would be a fourth one beside 5, 7 and 9, and the check for three classes would fail.
  t[static_cast<std::size_t>(20) * kWidth + 8] = -1;
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  GDALSetRasterNoDataValue(band, -1);
  ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, kWidth, kHeight, t.data(), kWidth, kHeight,
                         GDT_Int16, 0, 0),
            CE_None);
  GDALClose(ds);

  ASSERT_EQ(fit({image_, path("sup.sig"), "--training", training, "--subclasses", "2", "--quiet"}),
            0);
  SigSet set;
  std::string error;
  ASSERT_TRUE(gmmsig::read_signature_file(path("sup.sig"), &set, &error)) << error;
  ASSERT_EQ(set.nclasses, 3);
  for (int c = 0; c < 3; ++c) {
    // Classes are expected in ascending order of their numbers, the order of the array.
    EXPECT_EQ(set.classes[c].classnum, numbers[c]);
    EXPECT_GE(set.classes[c].nsubclasses, 1);
  }
  gmmsig_sigset_release(&set);

  ASSERT_EQ(classify({path("sup.sig"), image_, path("sup.tif"), "--label", "classnum"}), 0);
  const std::vector<double> labels = read_band(path("sup.tif"), 1, nullptr);
  int valid = 0, right = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      if (nodata_pixel(x, y)) continue;
      ++valid;
      // The comparison adds 1 for a correct pixel and 0 otherwise.
      right += labels[static_cast<std::size_t>(y) * kWidth + x] == numbers[region_of(x)];
    }
  EXPECT_GE(static_cast<double>(right) / valid, 0.99);
}

// Feeds the same samples through both kinds of input, first to the fit and then to the classifier.
// Sampling is turned off with --max-samples 0 and the order is fixed at 3, so both fits see all
// 2673 samples and the split set has three classes.
TEST_F(Tools, TextAndRasterPathsAgree) {
  write_file(path("pixels.csv"), pixel_text());
  // The same samples in the same order give the same signature set, to the last digit; the
  // raster's also records the bands it was fitted on.
  ASSERT_EQ(fit({image_, path("raster.sig"), "--max-samples", "0", "--order", "3", "--quiet"}), 0);
  ASSERT_EQ(
      fit({path("pixels.csv"), path("text.sig"), "--max-samples", "0", "--order", "3", "--quiet"}),
      0);
  // Compares whole files, so one differing digit anywhere fails; the only difference allowed is
  // the extra last line.
  EXPECT_EQ(read_file(path("raster.sig")), read_file(path("text.sig")) + "fitted-bands 3 1 2 3\n");

  SigSet fitted, split;
  std::string error;
  ASSERT_TRUE(gmmsig::read_signature_file(path("text.sig"), &fitted, &error)) << error;
  gmmsig::mixsep_split(&fitted, &split);
  ASSERT_TRUE(gmmsig::write_signature_file(path("split.sig"), split, &error)) << error;
  gmmsig_sigset_release(&fitted);
  gmmsig_sigset_release(&split);

  std::string csv;
  // With "-" as output the CSV arrives on the output stream, and --all adds one log-likelihood
  // column per class.
  ASSERT_EQ(classify({path("split.sig"), path("pixels.csv"), "-", "--all"}, &csv), 0);
  ASSERT_EQ(classify({path("split.sig"), image_, path("labels.tif"), "--loglik", path("ll.tif")}),
            0);
  const std::vector<double> labels = read_band(path("labels.tif"), 1, nullptr);
  std::vector<std::vector<double>> ll;
  for (int c = 1; c <= 3; ++c) ll.push_back(read_band(path("ll.tif"), c, nullptr));

  std::istringstream lines(csv);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "label,loglik,loglik_1,loglik_2,loglik_3");
  // Text rows carry no coordinates, so the loop below walks the pixels in the order pixel_text
  // wrote them and skips the same ones. If the two skipped differently, all later rows would be
  // compared with the wrong pixel.
  int rows = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      if (nodata_pixel(x, y)) continue;
      const std::size_t p = static_cast<std::size_t>(y) * kWidth + x;
      ASSERT_TRUE(std::getline(lines, line));
      ++rows;
      double label, best, v[3];
      ASSERT_EQ(
          std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf", &label, &best, &v[0], &v[1], &v[2]), 5)
          << line;
      EXPECT_EQ(label, labels[p]);
      // Labels count from 1 and v from 0: for label 2 the loglik column must equal loglik_2, which
      // is v[1].
      EXPECT_EQ(best, v[static_cast<int>(label) - 1]);
      // The raster holds the same doubles rounded to Float32.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(static_cast<float>(v[c]), static_cast<float>(ll[c][p]));
    }
  EXPECT_FALSE(std::getline(lines, line)) << "one line per sample: " << line;
  // Nine columns (0, 7, ..., 56) in three rows are nodata, so 2700 - 27 = 2673 rows are expected.
  EXPECT_EQ(rows, kWidth * kHeight - 9 * 3);
}

// Covers options that change which data is used or how the work is divided: the sample draw and
// its seed, the choice and order of bands, a fixed number of subclasses, and the thread count,
// which must leave the results unchanged.
TEST_F(Tools, SamplingBandsOrderAndThreads) {
  // A fixed seed gives the same draw and the same file; another seed another draw.
  std::ostringstream out, err;
  ASSERT_EQ(
      gmmsig::gmmfit_run({image_, path("a.sig"), "--max-samples", "500", "--seed", "3"}, out, err),
      0)
      << err.str();
  // This run goes without --quiet, and directly through gmmfit_run, because the message about the
  // draw is what is checked. Its file is later compared with one made under --quiet, so the option
  // must not affect the result.
  EXPECT_NE(err.str().find("500 samples drawn from " + std::to_string(kWidth * kHeight - 9 * 3)),
            std::string::npos)
      << err.str();
  ASSERT_EQ(fit({image_, path("b.sig"), "--max-samples", "500", "--seed", "3", "--quiet"}), 0);
  ASSERT_EQ(fit({image_, path("c.sig"), "--max-samples", "500", "--seed", "4", "--quiet"}), 0);
  EXPECT_EQ(read_file(path("a.sig")), read_file(path("b.sig")));
  EXPECT_NE(read_file(path("a.sig")), read_file(path("c.sig")));

  // --bands 3,1 in that order: one Gaussian's mean is the mean of band 3, then of band 1. Only the
  // bands used decide validity, so the pixels whose band 2 is at nodata count here.
  ASSERT_EQ(fit({image_, path("bands.sig"), "--bands", "3,1", "--subclasses", "1", "--max-samples",
                 "0", "--diagonal", "--quiet"}),
            0);
  SigSet set;
  std::string error;
  ASSERT_TRUE(gmmsig::read_signature_file(path("bands.sig"), &set, &error)) << error;
  ASSERT_EQ(set.nbands, 2);
  ASSERT_EQ(set.classes[0].nsubclasses, 1);
  // No pixel is skipped here, unlike in the other loops: bands 1 and 3 are never 0, so all 2700
  // pixels are valid for this fit.
  double sum3 = 0, sum1 = 0;
  int n = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const unsigned char *p = &pixels_[(static_cast<std::size_t>(y) * kWidth + x) * kBands];
      sum3 += p[2];
      sum1 += p[0];
      ++n;
    }
  // A reference into set, so it must not be used after the release further down.
  const SubSig &sub = set.classes[0].subsigs[0];
  EXPECT_EQ(n, kWidth * kHeight);
  // The file keeps six significant digits.
  EXPECT_NEAR(sub.means[0], sum3 / n, 1e-3);
  // Band 1 averages near 120, which six digits write with three decimals, an error of at most
  // 0.0005. Band 3, near 80, gets four decimals. Both fit within the tolerance.
  EXPECT_NEAR(sub.means[1], sum1 / n, 1e-3);
  EXPECT_EQ(sub.covar[0][1], 0.0) << "--diagonal";
  EXPECT_EQ(sub.covar[1][0], 0.0) << "--diagonal";
  gmmsig_sigset_release(&set);

  // --order 2 keeps two subclasses; the result of scoring does not depend on the thread count.
  ASSERT_EQ(fit({image_, path("two.sig"), "--order", "2", "--quiet"}), 0);
  ASSERT_TRUE(gmmsig::read_signature_file(path("two.sig"), &set, &error)) << error;
  EXPECT_EQ(set.classes[0].nsubclasses, 2);
  gmmsig_sigset_release(&set);
  write_file(path("pixels.txt"), pixel_text());
  std::string one, many;
  ASSERT_EQ(fit({image_, path("three.sig"), "--order", "3", "--quiet"}), 0);
  SigSet fitted, split;
  ASSERT_TRUE(gmmsig::read_signature_file(path("three.sig"), &fitted, &error)) << error;
  gmmsig::mixsep_split(&fitted, &split);
  ASSERT_TRUE(gmmsig::write_signature_file(path("split.sig"), split, &error)) << error;
  gmmsig_sigset_release(&fitted);
  gmmsig_sigset_release(&split);
  ASSERT_EQ(classify({path("split.sig"), path("pixels.txt"), "-", "--all", "--threads", "1"}, &one),
            0);
  ASSERT_EQ(
      classify({path("split.sig"), path("pixels.txt"), "-", "--all", "--threads", "7"}, &many), 0);
  // Compares the complete text, so the order of the rows must not depend on the threads either.
  EXPECT_EQ(one, many);
  ASSERT_EQ(classify({path("split.sig"), image_, path("l1.tif"), "--threads", "1"}), 0);
  ASSERT_EQ(classify({path("split.sig"), image_, path("l7.tif"), "--threads", "7"}), 0);
  // Compares the decoded labels and not the file bytes, as only the pixel values matter here.
  EXPECT_EQ(read_band(path("l1.tif"), 1, nullptr), read_band(path("l7.tif"), 1, nullptr));
}

// The real programs as processes: exit statuses, exact messages, and no output left behind.
TEST_F(Tools, RefusedInputAndUnwritableOutput) {
  write_file(path("bad.txt"), "1 2 3\n4 5 6\n7 x 9\n");
  write_file(path("short.txt"), "1 2 3\n4 5\n");
  std::string zero = "c w v\n";
  for (int i = 0; i < 8; ++i)
    zero += "1 1 " + std::to_string(i) + "\n2 0 " + std::to_string(i) + "\n";
  write_file(path("zero.txt"), zero);
  // Each weight is a valid double, but two of them already add up to 2e308, above the largest
  // double of about 1.8e308.
  std::string huge;
  for (int i = 0; i < 8; ++i) huge += std::to_string(i) + " 1e308\n";
  write_file(path("huge.txt"), huge);
  write_file(path("few.txt"), "1 2 3\n");
  write_file(path("two.txt"), "1 2\n3 4\n");
  // One band more than the limit of 512. The file also has just one sample, so the expected
  // message shows that the band limit is reported ahead of the sample count.
  std::string wide;
  for (int i = 0; i < 513; ++i) wide += std::to_string(i % 7) + (i < 512 ? " " : "\n");
  write_file(path("wide.txt"), wide);
  // The explicit length keeps the two NUL bytes; without it the string would end after "ELF". The
  // literal is split because E is a hexadecimal digit and would otherwise be read as part of the
  // \x7f escape.
  write_file(path("junk.sig"), std::string("\x7f"
                                           "ELF\0\0binary",
                                           11));
  write_file(path("three.txt"), pixel_text());
  ASSERT_EQ(fit({path("three.txt"), path("good.sig"), "--order", "1", "--quiet"}), 0);
  std::string num0 = read_file(path("good.sig"));
  // Old and new text are both 11 characters long. If the file did not contain the old text, find
  // would return npos and replace would throw, so a change of the file format shows up here.
  num0.replace(num0.find("classnum: 1"), 11, "classnum: 0");
  write_file(path("num0.sig"), num0);
  // A well-formed set with unit covariance, so that its number of bands is the only thing wrong
  // with it for the three-band image.
  write_file(path("twoband.sig"),
             "nbands: 2\nclass:\n subclass:\n  pi: 1\n  means: 1 2\n  covar:\n 1 0\n 0 1\n"
             " endsubclass:\nendclass:\n");

  // One run of a program and what it must leave behind. In the table, status 2 stands for a bad
  // command line, 3 for refused input and 4 for output that cannot be written. The cases with
  // /dev/full use the Linux device that fails every write with "No space left on device", which
  // gives a write error without filling a disk.
  struct Case {
    std::vector<std::string> args;  // the first is the program
    int status;
    // The prefix form is for messages whose tail is not fixed by the test, such as the reason
    // given after "cannot open raster:".
    std::string err;     // exact standard error, or a prefix when it ends with "..."
    // Empty where there is nothing to look for: no output was named, its directory does not exist,
    // or it is /dev/full, which exists in any case.
    std::string output;  // a file that must not exist afterwards
  };
  const std::string fit_bin = GMMFIT_PATH, classify_bin = GMMCLASSIFY_PATH;
  // clang-format off
  const Case cases[] = {
      {{fit_bin, path("bad.txt"), path("o.sig")}, 3,
       "gmmfit: " + path("bad.txt") + ":3: field 2: 'x' is not a number\n", path("o.sig")},
      {{fit_bin, path("short.txt"), path("o.sig")}, 3,
       "gmmfit: " + path("short.txt") + ":2: expected 3 fields, found 2\n", path("o.sig")},
      {{fit_bin, path("zero.txt"), path("o.sig"), "--class-column", "c", "--weight-column", "w"},
       3, "gmmfit: " + path("zero.txt") + ":3: class 2 has no sample with a positive weight\n",
       path("o.sig")},
      {{fit_bin, path("huge.txt"), path("o.sig"), "--weight-column", "2"}, 3,
       "gmmfit: " + path("huge.txt") +
           ":1: the weights of class 1 add up to more than the largest double\n",
       path("o.sig")},
      {{fit_bin, path("few.txt"), path("o.sig")}, 3,
       "gmmfit: " + path("few.txt") +
           ":1: class 1 has 1 sample; a Gaussian needs at least 2\n",
       path("o.sig")},
      {{fit_bin, path("wide.txt"), path("o.sig")}, 3,
       "gmmfit: " + path("wide.txt") + ": 513 bands; a signature-set file holds at most 512\n",
       path("o.sig")},
      {{fit_bin, "/nonexistent/in.txt", path("o.sig")}, 3,
       "gmmfit: /nonexistent/in.txt: cannot open: No such file or directory\n", path("o.sig")},
      {{fit_bin, dir_, path("o.sig"), "--input-format", "text"}, 3,
       "gmmfit: " + dir_ + ": cannot read: Is a directory\n", path("o.sig")},
      {{fit_bin, path("bad.txt"), path("o.sig"), "--input-format", "raster"}, 3,
       "gmmfit: " + path("bad.txt") + ": cannot open raster: ...", path("o.sig")},
      {{fit_bin, path("three.txt"), path("nodir/o.sig"), "--quiet"}, 4,
       "gmmfit: " + path("nodir/o.sig") + ": cannot create: No such file or directory\n", ""},
      {{fit_bin, path("three.txt"), "/dev/full", "--quiet"}, 4,
       "gmmfit: /dev/full: cannot write: No space left on device\n", ""},
      {{fit_bin}, 2, "INPUT is required\nRun with --help for more information.\n", ""},
      {{fit_bin, image_, path("o.sig"), "--class-column", "1"}, 2,
       "gmmfit: --class-column applies to text input only\n", path("o.sig")},
      {{fit_bin, image_, path("o.sig"), "--bands", "1,4"}, 2,
       "gmmfit: --bands: band 4 does not exist: there are 3 bands\n", path("o.sig")},
      {{classify_bin, path("good.sig"), path("two.txt"), path("o.csv")}, 3,
       "gmmclassify: " + path("two.txt") + " has 2 bands, the signature set " + path("good.sig") +
           " has 3\n",
       path("o.csv")},
      {{classify_bin, path("twoband.sig"), image_, path("o.tif")}, 3,
       "gmmclassify: " + image_ + " has 3 bands, the signature set " + path("twoband.sig") +
           " has 2\n",
       path("o.tif")},
      {{classify_bin, path("junk.sig"), image_, path("o.tif")}, 3,
       "gmmclassify: " + path("junk.sig") + ": not a signature-set file: no positive \"nbands:\"\n",
       path("o.tif")},
      {{classify_bin, path("missing.sig"), image_, path("o.tif")}, 3,
       "gmmclassify: " + path("missing.sig") + ": cannot open: No such file or directory\n",
       path("o.tif")},
      {{classify_bin, path("good.sig"), path("bad.txt"), path("o.csv")}, 3,
       "gmmclassify: " + path("bad.txt") + ":3: field 2: 'x' is not a number\n", path("o.csv")},
      {{classify_bin, path("good.sig"), image_, path("o.tif"), "--preview", path("nodir/p.png")},
       4, "gmmclassify: " + path("nodir/p.png") + ": cannot create: No such file or directory\n",
       path("o.tif")},
      {{classify_bin, path("num0.sig"), image_, path("o.tif"), "--label", "classnum"}, 3,
       "gmmclassify: " + path("num0.sig") + ": class 1 has class number 0...", path("o.tif")},
      {{classify_bin, path("good.sig"), image_, path("o.tif"), "--loglik", "/dev/full"}, 4,
       "gmmclassify: /dev/full: cannot write a raster there: not a regular file\n", path("o.tif")},
      {{classify_bin, path("good.sig"), image_, path("o.tif"), "--preview-bands", "1,2,3"}, 2,
       "gmmclassify: --preview-bands needs --preview\n", path("o.tif")},
      {{classify_bin, path("good.sig"), image_, path("o.tif"), "--preview", path("p.png"),
        "--preview-bands", "1,2"},
       2, "gmmclassify: --preview-bands: give three bands\n", path("o.tif")},
      {{classify_bin, path("good.sig"), path("three.txt"), "/dev/full"}, 4,
       "gmmclassify: /dev/full: cannot write: No space left on device\n", ""},
  };
  // clang-format on
  for (const Case &c : cases) {
    const gmmsig::test::Outcome r = gmmsig::test::run_program(
        c.args[0], std::vector<std::string>(c.args.begin() + 1, c.args.end()));
    // Names the case in failure messages by its first argument; the run without arguments has only
    // the program to show.
    const std::string what = c.args.size() > 1 ? c.args[1] : c.args[0];
    ASSERT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    if (c.err.size() > 3 && c.err.compare(c.err.size() - 3, 3, "...") == 0)
      EXPECT_EQ(r.err.substr(0, c.err.size() - 3), c.err.substr(0, c.err.size() - 3)) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
    // Errors belong on standard error alone, so that a caller piping the results never reads a
    // message as data.
    EXPECT_EQ(r.out, "") << what;
    if (!c.output.empty()) {
      EXPECT_FALSE(exists(c.output)) << c.output;
    }
  }
  // Nothing but the inputs and the one good output is left in the directory (no temporaries).
  const std::vector<std::string> listed = tmp_.entries();
  // A set, because the order of directory entries does not matter. The list also catches files
  // that no single case names, such as a preview or a temporary file left by a failed run.
  const std::set<std::string> names(listed.begin(), listed.end());
  EXPECT_EQ(names, (std::set<std::string>{"image.tif", "bad.txt", "short.txt", "zero.txt",
                                          "few.txt", "huge.txt", "two.txt", "wide.txt", "junk.sig",
                                          "three.txt", "good.sig", "num0.sig", "twoband.sig"}));
}

// Both options must succeed without any input and print to standard output, leaving standard error
// empty.
TEST_F(Tools, HelpAndVersion) {
  for (const char *bin : {GMMFIT_PATH, GMMCLASSIFY_PATH}) {
    for (const char *flag : {"--help", "--version"}) {
      const gmmsig::test::Outcome r = gmmsig::test::run_program(bin, {flag});
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.status, 0) << bin << " " << flag;
      EXPECT_EQ(r.err, "");
      // The version line starts with the bare program name, taken from behind the last slash of
      // the path, so the path must contain one: a path ending in "/gmmfit" expects "gmmfit", a
      // space and the version.
      if (std::string(flag) == "--help")
        EXPECT_NE(r.out.find("Exit status: 0 done; 1 out of memory; 2 bad command line"),
                  std::string::npos)
            << r.out;
      else
        EXPECT_EQ(r.out, std::string(std::strrchr(bin, '/') + 1) + " " + GMMSIG_VERSION + "\n");
    }
  }
}

}  // namespace
