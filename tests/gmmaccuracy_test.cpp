// gmmaccuracy: hand-counted confusion matrices from two rasters, from a raster and reference
// points and polygons matched by category names, and from two text columns; the CSV and JSON
// outputs; exit statuses and messages of the real program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>  // int32_t
#include <cstdio>
#include <cstdlib>
#include <sstream>  // std::ostringstream
#include <string>
#include <vector>

#include <signal.h>    // kill
#include <sys/stat.h>  // stat
#include <sys/wait.h>  // waitpid
#include <unistd.h>    // fork, pipe

#include <gdal.h>
#include <ogr_srs_api.h>

#include "app/gmmaccuracy.h"
#include "failing_rename.h"
#include "io/rasterio/raster.h"
#include "raster_test_util.h"
#include "test_support.h"

namespace {

// Pixels of 0.001 degree from (10, 50), in lon/lat.
constexpr double kLon0 = 10.0, kLat0 = 50.0, kStep = 0.001;

class Accuracy : public testing::Test {
 protected:
  // raster_init() comes first because GDALGetDriverByName finds nothing until the GDAL drivers are
  // registered. A failed ASSERT inside raster() leaves just that helper, so the remaining rasters
  // are still attempted, but googletest then skips the test body.
  void SetUp() override {
    gmmsig::raster_init();
    ASSERT_FALSE(dir_.path().empty());
    // Predicted (categories water, forest, crops; 255 is the reject value, 0 nodata):
    //   1 1 2 2 / 1 2 2 3 / 0 3 3 255
    // Reference (0 is not assessed):
    //   1 1 1 2 / 1 2 2 2 / 3 3 0 3
    raster("pred.tif", 4, 3, {1, 1, 2, 2, 1, 2, 2, 3, 0, 3, 3, 255}, kLon0,
           {"", "water", "forest", "crops"});
    // Written without category names, so the class names in the reports come from pred.tif.
    raster("ref.tif", 4, 3, {1, 1, 1, 2, 1, 2, 2, 2, 3, 3, 0, 3}, kLon0, {});
    // This raster and the next two each break one condition of a comparison: wide.tif has a fifth
    // column, shifted.tif starts one pixel further east at 10.001, and empty.tif is on the right
    // grid but holds nothing but nodata.
    raster("wide.tif", 5, 3, std::vector<unsigned char>(15, 1), kLon0, {});
    raster("shifted.tif", 4, 3, std::vector<unsigned char>(12, 1), kLon0 + kStep, {});
    raster("empty.tif", 4, 3, std::vector<unsigned char>(12, 0), kLon0, {});
  }
  std::string path(const std::string &name) const { return dir_.at(name); }

  void raster(const std::string &name, int w, int h, std::vector<unsigned char> values, double lon0,
              const std::vector<std::string> &categories) {
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), path(name).c_str(), w, h, 1, GDT_Byte, nullptr);
    ASSERT_NE(ds, nullptr);
    gmmsig::test::georeference(ds, lon0, kLat0, kStep, 4326);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    GDALSetRasterNoDataValue(band, 0);
    if (!categories.empty()) {
      std::vector<char *> list;
      for (const std::string &c : categories) list.push_back(const_cast<char *>(c.c_str()));
      list.push_back(nullptr);
      GDALSetRasterCategoryNames(band, list.data());
    }
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, w, h, values.data(), w, h, GDT_Byte, 0, 0),
              CE_None);
    GDALClose(ds);
  }

  void text(const std::string &name, const std::string &content) {
    gmmsig::test::write_file(path(name), content);
  }

  // Both strings are replaced on each call, so a test that runs twice with the same variables sees
  // the output of the latest run alone.
  int run(const std::vector<std::string> &args, std::string *out, std::string *err) {
    std::ostringstream o, e;
    const int status = gmmsig::gmmaccuracy_run(args, o, e);
    *out = o.str();
    *err = e.str();
    return status;
  }

  std::string read(const std::string &name) { return gmmsig::test::read_file(path(name)); }

  gmmsig::test::TempDir dir_{"gmmaccuracy_test"};
};

// Point at the centre of pixel (col, row), and the polygon of pixels [col0, col1) x [row0, row1).
std::string point(int col, int row, const char *cls) {
  char buf[256];
  // Half a pixel is added to reach the centre: (3, 1) gives longitude 10.0035 and latitude
  // 49.9985, which six decimals hold exactly. The class goes into the JSON unescaped and snprintf
  // cuts at 255 characters, so it must be short and free of quotes and backslashes.
  std::snprintf(buf, sizeof buf,
                "{\"type\":\"Feature\",\"properties\":{\"class\":\"%s\"},\"geometry\":{\"type\":"
                "\"Point\",\"coordinates\":[%.6f,%.6f]}}",
                cls, kLon0 + (col + 0.5) * kStep, kLat0 - (row + 0.5) * kStep);
  return buf;
}

std::string box(int col0, int row0, int col1, int row1, const char *cls) {
  const double x0 = kLon0 + col0 * kStep, x1 = kLon0 + col1 * kStep;
  // Latitude falls as the row number grows, so y0 is the northern edge. box(1, 1, 3, 2) spans
  // 10.001 to 10.003 and 49.998 to 49.999, which holds the centres of pixels (1, 1) and (2, 1) and
  // no others. The first corner is repeated at the end because a GeoJSON ring has to be closed.
  const double y0 = kLat0 - row0 * kStep, y1 = kLat0 - row1 * kStep;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"type\":\"Feature\",\"properties\":{\"class\":\"%s\"},\"geometry\":{\"type\":"
                "\"Polygon\",\"coordinates\":[[[%.6f,%.6f],[%.6f,%.6f],[%.6f,%.6f],[%.6f,%.6f],"
                "[%.6f,%.6f]]]}}",
                cls, x0, y0, x1, y0, x1, y1, x0, y1, x0, y0);
  return buf;
}

std::string collection(const std::vector<std::string> &features) {
  std::string t = "{\"type\":\"FeatureCollection\",\"features\":[";
  for (std::size_t i = 0; i < features.size(); ++i) t += (i ? "," : "") + features[i];
  return t + "]}";
}

// Labels span the whole 32-bit range, -2^31 included, as in the other programs.
TEST_F(Accuracy, LabelsOfTheWholeIntRange) {
  // The raster() helper writes bytes, so this test makes its own Int32 files. They declare no
  // nodata value, which leaves all three numbers as ordinary labels, and being identical they must
  // agree fully.
  const std::vector<int32_t> values = {INT32_MIN, INT32_MAX, 7};
  for (const char *name : {"p32.tif", "r32.tif"}) {
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), path(name).c_str(), 3, 1, 1, GDT_Int32, nullptr);
    ASSERT_NE(ds, nullptr);
    gmmsig::test::georeference(ds, kLon0, kLat0, kStep, 4326);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 3, 1,
                           const_cast<int32_t *>(values.data()), 3, 1, GDT_Int32, 0, 0),
              CE_None);
    GDALClose(ds);
  }
  std::string out, err;
  ASSERT_EQ(run({path("p32.tif"), path("r32.tif")}, &out, &err), 0) << err;
  EXPECT_NE(out.find("Overall accuracy: 1.0000"), std::string::npos) << out;
}

TEST_F(Accuracy, TwoRastersByHand) {
  // Pairs (reference, predicted): row 1: (1,1) (1,1) (1,2) (2,2); row 2: (1,1) (2,2) (2,2) (2,3);
  // row 3: (3,-) (3,3) not assessed, (3,-) with 255 rejected. Rows 1: 3 1 0 | 0, 2: 0 3 1 | 0,
  // 3: 0 0 1 | 2. N = 11, p_o = 7/11, p_e = (4*3 + 4*4 + 3*2) / 121 = 34/121,
  // kappa = (77 - 34) / (121 - 34) = 43/87.
  std::string out, err;
  ASSERT_EQ(run({path("pred.tif"), path("ref.tif"), "--reject-value", "255", "--csv", path("a.csv"),
                 "--json", path("a.json")},
                &out, &err),
            0)
      << err;
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("Samples assessed: 11 (without a reference label: 1)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Overall accuracy: 0.6364\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Kappa: 0.4943 (standard error "), std::string::npos) << out;
  const std::string csv = read("a.csv");
  EXPECT_EQ(csv.substr(0, csv.find("\n\n")),
            "reference\\predicted,water,forest,crops,unlabelled,total\n"
            "water,3,1,0,0,4\nforest,0,3,1,0,4\ncrops,0,0,1,2,3\ntotal,3,4,2,2,11");
  EXPECT_NE(csv.find("\nwater,1,4,3,3,0.75,1,0.8571428571428571\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\ncrops,3,3,2,1,0.3333333333333333,0.5,0.4\n"), std::string::npos) << csv;
  const std::size_t at = csv.find("\nkappa,");
  ASSERT_NE(at, std::string::npos) << csv;
  EXPECT_NEAR(std::strtod(csv.c_str() + at + 7, nullptr), 43.0 / 87.0, 1e-15);
  // A raster that names its reject value ("rejected") gives the same matrix: the reject value is
  // no class.
  std::vector<std::string> categories(256);
  categories[1] = "water", categories[2] = "forest", categories[3] = "crops";
  categories[255] = "rejected";
  raster("pred_named.tif", 4, 3, {1, 1, 2, 2, 1, 2, 2, 3, 0, 3, 3, 255}, kLon0, categories);
  ASSERT_EQ(run({path("pred_named.tif"), path("ref.tif"), "--reject-value", "255", "--csv",
                 path("b.csv")},
                &out, &err),
            0)
      << err;
  EXPECT_EQ(read("b.csv"), csv);
  const std::string json = read("a.json");
  EXPECT_NE(json.find("\"samples\": 11,"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"label\": 2, \"name\": \"forest\", \"reference\": 4, \"predicted\": 4, "
                      "\"correct\": 3, \"producers_accuracy\": 0.75, \"users_accuracy\": 0.75, "
                      "\"f1\": 0.75}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"counts\": [\n    [3, 1, 0, 0],\n    [0, 3, 1, 0],\n    [0, 0, 1, 2]\n  ]"),
            std::string::npos)
      << json;
}

TEST_F(Accuracy, RasterAgainstReferencePointsAndPolygons) {
  // Points: (0,0) water on water, (2,0) water on forest, (3,1) crops on crops, (1,2) forest on
  // crops; a polygon of forest over pixels (1,1) and (2,1), both forest. Rows: water 1 1 0,
  // forest 0 2 1, crops 0 0 1: N = 6, 4 right.
  text("ref.geojson", collection({point(0, 0, "water"), point(2, 0, "water"), point(3, 1, "crops"),
                                  point(1, 2, "forest"), box(1, 1, 3, 2, "forest")}));
  std::string out, err;
  ASSERT_EQ(run({path("pred.tif"), path("ref.geojson"), "--reference-field", "class", "--csv",
                 path("v.csv"), "--quiet"},
                &out, &err),
            0)
      << err;
  EXPECT_EQ(out, "");
  const std::string csv = read("v.csv");
  EXPECT_EQ(csv.substr(0, csv.find("\n\n")),
            "reference\\predicted,water,forest,crops,unlabelled,total\n"
            "water,1,1,0,0,2\nforest,0,2,1,0,3\ncrops,0,0,1,0,1\ntotal,1,3,2,0,6");
  EXPECT_NE(csv.find("\nnot_assessed,6\n"), std::string::npos) << csv;
}

TEST_F(Accuracy, TwoTextColumnsWithNamesAndEmptyFields) {
  // An empty reference is not assessed; an empty prediction (rejected) is unlabelled.
  text("t.csv",
       "label,loglik,truth\nwater,-1,water\nwater,-1,water\nforest,-2,water\n,-3,forest\n"
       "forest,-1,forest\nwater,-1,forest\nforest,-1,\n");
  std::string out, err;
  ASSERT_EQ(
      run({path("t.csv"), path("t.csv"), "--reference-column", "truth", "--csv", path("t_out.csv")},
          &out, &err),
      0)
      << err;
  const std::string csv = read("t_out.csv");
  EXPECT_EQ(csv.substr(0, csv.find("\n\n")),
            "reference\\predicted,water,forest,unlabelled,total\n"
            "water,2,1,0,3\nforest,1,1,1,3\ntotal,3,2,1,6");
  EXPECT_NE(out.find("Samples assessed: 6 (without a reference label: 1)\n"), std::string::npos);
  // Numbers on one side and names on the other cannot be compared.
  text("n.csv", "label\n1\n2\n");
  text("m.csv", "truth\nwater\nforest\n");
  EXPECT_EQ(run({path("n.csv"), path("m.csv"), "--reference-column", "truth"}, &out, &err), 3);
  EXPECT_EQ(err, "gmmaccuracy: " + path("n.csv") + " holds class numbers and " + path("m.csv") +
                     " class names; both must label classes the same way\n");
}

// Text input takes the table options of the other programs and the same table rules: a skipped
// first line, a byte order mark, ';' between fields, quoted names, a comment after the fields,
// and class numbers written 2 or 2.0.
TEST_F(Accuracy, TextTablesTakeTheTableOptions) {
  text("p.txt", "exported by hand\n\xEF\xBB\xBFid;label\na;1\nb;2.0\nc;2 # checked\nd;\"3\"\n");
  text("r.txt", "x\ntruth\n1\n+2\n3\n3\n");
  std::string out, err;
  ASSERT_EQ(run({path("p.txt"), path("r.txt"), "--reference-column", "truth", "--separator", ";",
                 "--skip-lines", "1", "--csv", path("o.csv"), "--quiet"},
                &out, &err),
            0)
      << err;
  const std::string csv = read("o.csv");
  EXPECT_EQ(csv.substr(0, csv.find("\n\n")),
            "reference\\predicted,1,2,3,unlabelled,total\n"
            "1,1,0,0,0,1\n2,0,1,0,0,1\n3,0,1,1,0,2\ntotal,1,2,1,0,4");
  // The same options are refused for rasters, and a header named by a number needs --header.
  const std::string pred = path("pred.tif");
  EXPECT_EQ(run({pred, path("ref.tif"), "--separator", ";"}, &out, &err), 2);
  EXPECT_EQ(err, "gmmaccuracy: --separator applies to text input only\n");
  text("y.csv", "label,2020\n1,1\n");
  EXPECT_EQ(run({path("y.csv"), path("y.csv"), "--reference-column", "2020"}, &out, &err), 3);
  EXPECT_NE(err.find("y.csv:1: predicted column 'label' is a name, but the text has no header "
                     "line: line 1 holds a number (field 2)"),
            std::string::npos)
      << err;
  EXPECT_EQ(run({path("y.csv"), path("y.csv"), "--reference-column", "2", "--header"}, &out, &err),
            0)
      << err;
}

// The two reports are replaced together or not at all: a rename that fails at either leaves both
// old files and no private folder.
TEST_F(Accuracy, ReportsAreReplacedTogetherOrNotAtAll) {
  text("t.csv", "label,truth\n1,1\n2,1\n2,2\n");
  for (const char *fail : {"/r.csv", "/r.json", ""}) {
    SCOPED_TRACE(fail);
    text("r.csv", "old\n");
    text("r.json", "old\n");
    gmmsig::test::fail_rename_to = fail;
    std::string out, err;
    const int status = run({path("t.csv"), path("t.csv"), "--reference-column", "truth", "--csv",
                            path("r.csv"), "--json", path("r.json"), "--quiet"},
                           &out, &err);
    gmmsig::test::fail_rename_to.clear();
    const bool failed = *fail != '\0';
    EXPECT_EQ(status, failed ? 4 : 0) << err;
    if (failed) {
      EXPECT_EQ(err, "gmmaccuracy: " + dir_.path() + fail + ": cannot write: Input/output error\n");
    }
    EXPECT_EQ(read("r.csv") == "old\n", failed);
    EXPECT_EQ(read("r.json") == "old\n", failed);
    for (const std::string &name : gmmsig::test::TempDir::list_folder(dir_.path()))
      EXPECT_EQ(name.find(".gmmsig-"), std::string::npos) << name;
  }
}

// Reports: "-" is standard output (no file named "-"), outputs are checked before any work and
// replaced together, names keep their full text in the files but are cut in the printed table,
// and names in another encoding become valid UTF-8.
TEST_F(Accuracy, ReportsAreWholeCheckedFirstAndValidText) {
  const std::string longname(3000, 'n');
  text("t.csv", "label,truth\n\xE9t\xE9,\xE9t\xE9\n" + longname + "," + longname + "\nx,x\n");
  std::string out, err;
  ASSERT_EQ(
      run({path("t.csv"), path("t.csv"), "--reference-column", "truth", "--csv", "-"}, &out, &err),
      0)
      << err;
  EXPECT_EQ(out.rfind("reference\\predicted,\xC3\xA9t\xC3\xA9," + longname + ",x,", 0), 0u);
  EXPECT_EQ(out.find("Confusion matrix"), std::string::npos) << "the CSV takes the table's place";
  struct stat st;
  EXPECT_NE(stat("-", &st), 0) << "a file named - was made";
  ASSERT_EQ(
      run({path("t.csv"), path("t.csv"), "--reference-column", "truth", "--json", path("t.json")},
          &out, &err),
      0)
      << err;
  EXPECT_NE(read("t.json").find("\"name\": \"\xC3\xA9t\xC3\xA9\""), std::string::npos);
  EXPECT_NE(read("t.json").find(longname), std::string::npos);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 400u) << line;
  EXPECT_NE(out.find(std::string(37, 'n') + "..."), std::string::npos) << out;

  // An output that cannot be made fails before any work and leaves the other output as it was;
  // so does an input that is refused after the outputs were prepared.
  text("old.csv", "old\n");
  EXPECT_EQ(run({path("t.csv"), path("t.csv"), "--reference-column", "truth", "--csv",
                 path("old.csv"), "--json", path("missing/x.json")},
                &out, &err),
            4);
  EXPECT_EQ(read("old.csv"), "old\n");
  text("bad.csv", "label,truth\n1,1\n2\n");
  EXPECT_EQ(run({path("bad.csv"), path("bad.csv"), "--reference-column", "truth", "--csv",
                 path("old.csv"), "--json", path("new.json")},
                &out, &err),
            3);
  EXPECT_EQ(err, "gmmaccuracy: " + path("bad.csv") + ":3: expected 2 fields, found 1\n");
  EXPECT_EQ(read("old.csv"), "old\n");
  const std::vector<std::string> left = gmmsig::test::TempDir::list_folder(dir_.path());
  for (const std::string &name : left) {
    EXPECT_EQ(name.find(".gmmsig-"), std::string::npos) << name;
    EXPECT_NE(name, "new.json");
  }
  EXPECT_EQ(run({path("t.csv"), path("t.csv"), "--reference-column", "truth", "--csv", "-",
                 "--json", "-"},
                &out, &err),
            2);
}

// Memory is bounded by a cap on the classes: identifiers taken for labels are refused early with
// the place of the first label beyond the cap, in text and in rasters; points that share a pixel
// are named.
TEST_F(Accuracy, ClassCapSharedPixelsAndClassesWithoutPixels) {
  std::string ids = "label,truth\n";
  for (int i = 0; i < 50; ++i) ids += "id" + std::to_string(i) + ",id" + std::to_string(i) + "\n";
  text("ids.csv", ids);
  std::string out, err;
  EXPECT_EQ(
      run({path("ids.csv"), path("ids.csv"), "--reference-column", "truth", "--max-classes", "10"},
          &out, &err),
      3);
  EXPECT_EQ(err, "gmmaccuracy: " + path("ids.csv") +
                     ":12: field 2: 'id10' would be label 11; at most 10 distinct labels are "
                     "allowed (is it the right column? --max-classes raises the cap)\n");
  std::vector<unsigned char> unique(12);
  for (int i = 0; i < 12; ++i)
    unique[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i + 1);
  raster("unique.tif", 4, 3, unique, kLon0, {});
  EXPECT_EQ(run({path("unique.tif"), path("unique.tif"), "--max-classes", "5"}, &out, &err), 3);
  EXPECT_EQ(err, "gmmaccuracy: " + path("unique.tif") + " and " + path("unique.tif") +
                     " hold more than 5 distinct labels (the next one at pixel (2, 2)); "
                     "--max-classes raises the cap\n");

  text("twice.geojson",
       collection({point(0, 0, "water"), point(0, 0, "water"), point(3, 1, "crops")}));
  ASSERT_EQ(run({path("pred.tif"), path("twice.geojson"), "--reference-field", "class", "--quiet"},
                &out, &err),
            0)
      << err;
  EXPECT_EQ(err,
            "gmmaccuracy: note: 2 reference features share 1 pixel with features of their class; "
            "each pixel is assessed once\n");

  // A reference class with no pixel is in no row of the matrix: named in a note, not refused.
  text("away.geojson", collection({point(0, 0, "water"), point(-1000, 0, "forest")}));
  ASSERT_EQ(run({path("pred.tif"), path("away.geojson"), "--reference-field", "class", "--quiet"},
                &out, &err),
            0)
      << err;
  EXPECT_EQ(err,
            "gmmaccuracy: note: 1 of 2 reference features lie outside " + path("pred.tif") +
                "\ngmmaccuracy: note: reference class \"forest\" (1 feature, the first feature 1): "
                "every feature lies outside the raster; it is not assessed\n");
}

// The report files exist (as temporaries) while the inputs are read; a run ended by SIGTERM
// leaves none of them behind.
TEST_F(Accuracy, InterruptedRunLeavesNoTemporaries) {
  text("r.csv", "truth\n1\n");
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const std::string bin = GMMACCURACY_PATH, csv = path("o.csv");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    close(input[1]);
    execl(bin.c_str(), bin.c_str(), "--input-format", "text", "-", path("r.csv").c_str(),
          "--predicted-column", "1", "--reference-column", "truth", "--csv", csv.c_str(), "--quiet",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(input[0]);
  ASSERT_GT(pid, 0);
  auto temporaries = [&] {
    int n = 0;
    for (const std::string &name : gmmsig::test::TempDir::list_folder(dir_.path()))
      n += name.rfind(".gmmsig-", 0) == 0;
    return n;
  };
  for (int i = 0; i < 500 && temporaries() == 0; ++i) usleep(10000);
  EXPECT_EQ(temporaries(), 1) << "the CSV is prepared before standard input is read";
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(input[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(temporaries(), 0);
  struct stat st;
  EXPECT_NE(stat(csv.c_str(), &st), 0);
}

TEST_F(Accuracy, StatusesAndMessagesOfTheProgram) {
  text("t.csv", "label,truth\n1,1\n");
  text("snow.geojson", collection({point(0, 0, "snow")}));
  const std::string bin = GMMACCURACY_PATH;
  const std::string pred = path("pred.tif");
  // clang-format off
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or a prefix when it ends in "..."
  } cases[] = {
      // clang-format on
      {{pred, path("wide.tif")},
       3,
       "gmmaccuracy: " + path("wide.tif") + " is 5 x 3 pixels, " + pred +
           " is 4 x 3; the rasters are not aligned\n"},
      {{pred, path("shifted.tif")},
       3,
       "gmmaccuracy: " + path("shifted.tif") + " has origin (10.001, 50)..."},
      {{pred, path("ref.tif")},
       3,
       "gmmaccuracy: " + pred + ": unknown class 255; the classes " + pred +
           " names are 1, 2, 3\n"},
      {{pred, path("empty.tif")},
       3,
       "gmmaccuracy: " + path("empty.tif") + ": no pixel of " + pred + " has a reference label\n"},
      {{pred, path("snow.geojson"), "--reference-field", "class"},
       3,
       "gmmaccuracy: " + path("snow.geojson") + ": unknown class \"snow\"; the classes of " + pred +
           " are water, forest, crops\n"},
      {{pred, path("snow.geojson")},
       2,
       "gmmaccuracy: " + path("snow.geojson") +
           " is a vector source: give its class field with --reference-field\n"},
      {{path("t.csv"), path("t.csv")}, 2, "gmmaccuracy: text input needs --reference-column\n"},
      {{path("t.csv"), path("t.csv"), "--reference-column", "truth", "--skip-lines", "2"},
       3,
       "gmmaccuracy: " + path("t.csv") + ": no labels: the text has no line with fields\n"},
      {{path("t.csv"), pred}, 2, "gmmaccuracy: " + path("t.csv") + " is text and " + pred + "..."},
      {{path("t.csv"), path("t.csv"), "--reference-column", "truth", "--json",
        path("nodir/a.json")},
       4,
       "gmmaccuracy: " + path("nodir/a.json") + ": cannot create: No such file or directory\n"},
      {{pred, path("ref.tif"), "--bogus"}, 2, "..."},
  };
  for (const auto &c : cases) {
    const gmmsig::test::Outcome r = gmmsig::test::run_program(bin, c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.err;
    if (c.err.size() >= 3 && c.err.compare(c.err.size() - 3, 3, "...") == 0)
      EXPECT_EQ(r.err.substr(0, c.err.size() - 3), c.err.substr(0, c.err.size() - 3)) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  const gmmsig::test::Outcome help = gmmsig::test::run_program(bin, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: gmmaccuracy [OPTIONS] PREDICTED REFERENCE"), std::string::npos);
  EXPECT_NE(help.out.find("Exit status: 0 done;"), std::string::npos);
}

}  // namespace

namespace {

// Label 0 is no class whatever the input: a row of rasters wider than the assessment's window
// (2^20 pixels, so read a window of columns at a time) and the text of the same pixels give the
// same report, reference 0 not assessed and predicted 0 unlabelled; a bad label in a later window
// is named by its own column.
TEST_F(Accuracy, WideRowsAndTextAgreeOnLabelZero) {
  constexpr int kW = (1 << 20) + 1000, kH = 2;
  std::vector<float> pred(static_cast<std::size_t>(kW) * kH), ref(pred.size());
  std::string table = "label,truth\n";
  for (std::size_t p = 0; p < pred.size(); ++p) {
    // Every pair of 0..3 as often in the first window of a row, one pair past column 2^20.
    const std::size_t x = p % kW;
    pred[p] = x >= (1u << 20) ? 3.0f : static_cast<float>(x % 4);
    ref[p] = x >= (1u << 20) ? 2.0f : static_cast<float>((x / 4) % 4);
    table += std::to_string(static_cast<int>(pred[p])) + "," +
             std::to_string(static_cast<int>(ref[p])) + "\n";
  }
  text("t.csv", table);
  const auto write = [&](const std::string &name, std::vector<float> &values) {
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path(name).c_str(), kW, kH, 1,
                                 GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    gmmsig::test::georeference(ds, kLon0, kLat0, kStep, 4326);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, kW, kH, values.data(), kW, kH,
                           GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
  };
  write("p.tif", pred);
  write("r.tif", ref);
  std::string out, err;
  ASSERT_EQ(run({path("t.csv"), path("t.csv"), "--reference-column", "truth", "--csv",
                 path("text.csv"), "--quiet"},
                &out, &err),
            0)
      << err;
  ASSERT_EQ(run({path("p.tif"), path("r.tif"), "--csv", path("raster.csv"), "--quiet"}, &out, &err),
            0)
      << err;
  EXPECT_EQ(read("text.csv"), read("raster.csv"));
  // Classes 1 to 3, and the quarter of the first windows' pixels with reference 0 left out.
  const std::string csv = read("raster.csv");
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "reference\\predicted,1,2,3,unlabelled,total");
  EXPECT_NE(csv.find("not_assessed," + std::to_string(kH * (1 << 20) / 4) + "\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("\n2,131072,131072,133072,131072,526288\n"), std::string::npos) << csv;

  ref[static_cast<std::size_t>(kW) + (1 << 20) + 500] = 1.5f;
  write("bad.tif", ref);
  EXPECT_EQ(run({path("p.tif"), path("bad.tif"), "--quiet"}, &out, &err), 3);
  EXPECT_NE(err.find(path("bad.tif") + ": pixel (1049077, 2) holds 1.5, which is not an integer"),
            std::string::npos)
      << err;
}

}  // namespace
