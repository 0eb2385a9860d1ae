// Every program, run as a process on input nobody planned for: a missing file, a directory, an
// unreadable file, an empty file, binary junk, not-a-number values, CRLF line ends, a band count
// that differs from the data's, an output that cannot be created and /dev/full. Each row checks the
// exit status (never a signal), that standard error names the offending file, and that a failed
// run leaves nothing in its output directory (no partial file, no temporary).
#include <signal.h>    // kill
#include <sys/stat.h>  // chmod, mkdir
#include <sys/wait.h>  // waitpid
#include <unistd.h>    // fork, pipe

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "address_limit.h"  // GMMSIG_ADDRESS_LIMIT_WORKS
#include "test_support.h"

namespace {

using gmmsig::test::read_file;
using gmmsig::test::write_file;

// Paths of the programs that were built with this test; a program that is not built is skipped.
const std::map<std::string, std::string> kPrograms = {
#ifdef GMMSIG_MIXSEP_PATH
    {"mixsep", GMMSIG_MIXSEP_PATH},
#endif
#ifdef GMMSIG_GMMFIT_PATH
    {"gmmfit", GMMSIG_GMMFIT_PATH},
#endif
#ifdef GMMSIG_GMMCLASSIFY_PATH
    {"gmmclassify", GMMSIG_GMMCLASSIFY_PATH},
#endif
#ifdef GMMSIG_GMMACCURACY_PATH
    {"gmmaccuracy", GMMSIG_GMMACCURACY_PATH},
#endif
};

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Fixture files, all made here: CI clones the repository without anything else.
class HostileInput : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    in_ = root_ + "/in";
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(in_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in_ + "/adir").c_str(), 0755), 0);

    const std::string sig = signature_text();
    write_file(in_ + "/good.sig", sig);
    write_file(in_ + "/crlf.sig", replace_all(sig, "\n", "\r\n"));
    write_file(in_ + "/nan.sig", replace_all(sig, "  means: 10", "  means: nan"));
    write_file(in_ + "/unreadable.sig", sig);
    ASSERT_EQ(chmod((in_ + "/unreadable.sig").c_str(), 0), 0);
    // The band count changes after the first subclass: the reader keeps the first one.
    write_file(in_ + "/late_nbands.sig", replace_all(sig, "endclass:\n", "endclass:\nnbands: 2\n"));
    // A band count that no honest file needs: the reader takes it as 0.
    write_file(in_ + "/huge_nbands.sig", replace_all(sig, "nbands: 3", "nbands: 2000000000"));
    write_file(in_ + "/empty", "");
    std::mt19937 rng(7);
    std::string junk;
    for (int i = 0; i < 600; ++i) junk.push_back(static_cast<char>(rng() & 0xff));
    write_file(in_ + "/junk.bin", junk);
    write_file(in_ + "/junk.txt", junk);

    const std::string text = sample_text(3);
    write_file(in_ + "/samples.txt", text);
    write_file(in_ + "/samples_crlf.txt", replace_all(text, "\n", "\r\n"));
    write_file(in_ + "/samples_nan.txt", sample_text(3, "nan"));
    write_file(in_ + "/samples_inf.txt", sample_text(3, "-inf"));
    write_file(in_ + "/samples_2bands.txt", sample_text(2));
    // The second band never varies and the first is not integer-valued: singular with a floor of 0.
    std::string constant_band;
    for (int r = 0; r < 60; ++r)
      constant_band += std::to_string(10 + 8 * (r % 2)) + "." + std::to_string(10 + r) + " 5\n";
    write_file(in_ + "/constant_band.txt", constant_band);
    write_raster(in_ + "/image3", 3);
    write_raster(in_ + "/image2", 2);
    write_file(in_ + "/pairs.txt", "p r\n1 1\n2 2\n1 2\n2 2\n");
    // Georeferenced rasters in UTM zone 33 north, 30 m pixels: an image, training labels on its
    // grid, shifted by 100 pixels, in zone 34, and with a NaN label but no nodata value.
    const std::string utm33 = "UTM, 1, 1, 500000, 5000000, 30, 30, 33, North, WGS-84";
    write_raster(in_ + "/geo3", 3, utm33);
    write_labels(in_ + "/labels", utm33, false);
    write_labels(in_ + "/labels_shifted", "UTM, 1, 1, 503000, 5000000, 30, 30, 33, North, WGS-84",
                 false);
    write_labels(in_ + "/labels_zone34", "UTM, 1, 1, 500000, 5000000, 30, 30, 34, North, WGS-84",
                 false);
    write_labels(in_ + "/labels_nan", utm33, true);
    // Training polygons: two classes that cover pixels, and a sliver between pixel centres.
    write_file(in_ + "/areas.geojson",
               "{\"type\": \"FeatureCollection\", \"crs\": {\"type\": \"name\", \"properties\": "
               "{\"name\": \"urn:ogc:def:crs:EPSG::32633\"}}, \"features\": [" +
                   area("a", 500000, 5000000, 500120, 4999820) + ", " +
                   area("b", 500120, 5000000, 500240, 4999820) + ", " +
                   area("reed", 500032, 4999968, 500040, 4999960) + "]}");
    // A class far beyond the image on each side, and a line among the polygons.
    const std::string collection =
        "{\"type\": \"FeatureCollection\", \"crs\": {\"type\": \"name\", \"properties\": "
        "{\"name\": \"urn:ogc:def:crs:EPSG::32633\"}}, \"features\": [" +
        area("a", 500000, 5000000, 500120, 4999820) + ", ";
    write_file(in_ + "/areas_far.geojson",
               collection + area("far", 1e12, 1e12, 1e12 + 30, 1e12 - 30) + ", " +
                   area("near", -1e12, -1e12, -1e12 + 30, -1e12 - 30) + "]}");
    write_file(in_ + "/areas_line.geojson",
               collection +
                   "{\"type\": \"Feature\", \"properties\": {\"class\": \"b\"}, \"geometry\": "
                   "{\"type\": \"LineString\", \"coordinates\": [[500000, 5000000], [500240, "
                   "4999820]]}}]}");
    // A folder anyone may write, holding a file nobody but root may write.
    ASSERT_EQ(mkdir((in_ + "/rw").c_str(), 0777), 0);
    ASSERT_EQ(chmod((in_ + "/rw").c_str(), 0777), 0);
    write_file(in_ + "/rw/ro.out", "read-only\n");
    ASSERT_EQ(chmod((in_ + "/rw/ro.out").c_str(), 0444), 0);

    // Priors as the sample reader would take them: a byte order mark, '+0.4', class 2.0, a
    // comment after the fields; and priors whose sum is beyond the largest double, which keep
    // their ratio (equal here).
    write_file(in_ + "/priors_loose.csv",
               "\xEF\xBB\xBF"
               "class,prior\n1,+0.4\n2.0,0.6 # second\n");
    write_file(in_ + "/priors_overflow.csv", "1,1e308\n2,1e308\n");
    // Two label columns for gmmaccuracy.
    write_file(in_ + "/labels.csv", "label,truth\n1,1\n2,2\n1,2\n");

    // Held-out cases. A float label band whose nodata value is NaN; a GeoJSON mixing polygons,
    // points and multipolygons, and one with a geometry collection; a priors file of a byte order
    // mark alone; a set that ends inside a subclass; samples in UTF-16; labels 0 where empty
    // fields would say the same; a folder nobody but root may write.
    write_labels(in_ + "/labels_nan_nodata", utm33, true, true);
    write_file(in_ + "/areas_mixed.geojson",
               collection +
                   "{\"type\": \"Feature\", \"properties\": {\"class\": \"a\"}, \"geometry\": "
                   "{\"type\": \"Point\", \"coordinates\": [500135, 4999985]}}, "
                   "{\"type\": \"Feature\", \"properties\": {\"class\": \"b\"}, \"geometry\": "
                   "{\"type\": \"MultiPolygon\", \"coordinates\": [[[[500150, 5000000], [500240, "
                   "5000000], [500240, 4999820], [500150, 4999820], [500150, 5000000]]]]}}]}");
    write_file(in_ + "/areas_collection.geojson",
               collection +
                   "{\"type\": \"Feature\", \"properties\": {\"class\": \"b\"}, \"geometry\": "
                   "{\"type\": \"GeometryCollection\", \"geometries\": [{\"type\": \"Point\", "
                   "\"coordinates\": [500135, 4999985]}]}}]}");
    write_file(in_ + "/priors_bom.csv", "\xEF\xBB\xBF");
    write_file(in_ + "/truncated.sig", sig.substr(0, sig.find("covar:\n    2 0.5") + 12));
    std::string utf16 = "\xFF\xFE";
    for (char c : text) utf16 += std::string(1, c) + '\0';
    write_file(in_ + "/samples_utf16.txt", utf16);
    write_file(in_ + "/pairs_zero.csv", "p,r\n1,1\n0,2\n2,0\n2,2\n1,2\n");
    write_file(in_ + "/pairs_empty.csv", "p,r\n1,1\n,2\n2,\n2,2\n1,2\n");
    ASSERT_EQ(mkdir((in_ + "/ro_dir").c_str(), 0555), 0);
    ASSERT_EQ(chmod((in_ + "/ro_dir").c_str(), 0555), 0);
  }

  // Three bands, two classes of two subclasses, in the writer's layout.
  static std::string signature_text() {
    std::ostringstream s;
    s << "title: hostile\nnbands: 3\n";
    for (int c = 0; c < 2; ++c) {
      s << "class:\n classnum: " << c + 1 << "\n classtitle: c\n classtype: 1\n";
      for (int k = 0; k < 2; ++k) {
        s << " subclass:\n  pi: 0.5\n  means: " << 10 + 8 * c << " " << 10 + 8 * k << " 11\n";
        s << "  covar:\n    2 0.5 0\n    0.5 2 0\n    0 0 2\n endsubclass:\n";
      }
      s << "endclass:\n";
    }
    return s.str();
  }

  // A comment line, then sixty rows of nbands columns in two groups; first_value, if given,
  // replaces the first value of the first row (line 2, column 1).
  static std::string sample_text(int nbands, const char *first_value = nullptr) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> frac(0, 99);
    std::ostringstream s;
    s << "# two groups\n";
    for (int r = 0; r < 60; ++r) {
      for (int b = 0; b < nbands; ++b) {
        const int whole = (r % 2 ? 20 : 12) + b, part = frac(rng);
        s << (b ? " " : "");
        if (r == 0 && b == 0 && first_value != nullptr)
          s << first_value;
        else
          s << whole << "." << part;
      }
      s << "\n";
    }
    return s.str();
  }

  // A polygon feature of class name: the rectangle from (x0, y0) to (x1, y1).
  static std::string area(const char *name, double x0, double y0, double x1, double y1) {
    std::ostringstream f;
    f.precision(12);
    f << "{\"type\": \"Feature\", \"properties\": {\"class\": \"" << name
      << "\"}, \"geometry\": {\"type\": \"Polygon\", \"coordinates\": [[[" << x0 << ", " << y0
      << "], [" << x1 << ", " << y0 << "], [" << x1 << ", " << y1 << "], [" << x0 << ", " << y1
      << "], [" << x0 << ", " << y0 << "]]]}}";
    return f.str();
  }

  // Labels 1 and 2 in the left and right halves of the 8 x 6 grid, in the ENVI layout; with_nan
  // puts a NaN at pixel (3, 2), and nan_nodata makes NaN the nodata value (else there is none).
  static void write_labels(const std::string &base, const std::string &map_info, bool with_nan,
                           bool nan_nodata = false) {
    std::string data;
    for (int i = 0; i < 8 * 6; ++i) {
      float v = i % 8 < 4 ? 1.0f : 2.0f;
      if (with_nan && i == 1 * 8 + 2) v = std::nanf("");
      data.append(reinterpret_cast<const char *>(&v), sizeof v);
    }
    write_file(base + ".raw", data);
    write_file(base + ".hdr",
               "ENVI\nsamples = 8\nlines = 6\nbands = 1\nheader offset = 0\nfile type = ENVI "
               "Standard\ndata type = 4\ninterleave = bsq\nbyte order = 0\nmap info = {" +
                   map_info + "}\n" + (nan_nodata ? "data ignore value = nan\n" : ""));
  }

  // A small float raster in the ENVI layout (raw band-sequential data and a text header), which
  // every GDAL build reads, so the test needs no GDAL of its own; map_info, when given, places it.
  static void write_raster(const std::string &base, int nbands, const std::string &map_info = "") {
    const int width = 8, height = 6;
    std::string data;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int b = 0; b < nbands; ++b)
      for (int i = 0; i < width * height; ++i) {
        const float v = 10.0f + 8.0f * (i % 2) + static_cast<float>(b) + noise(rng);
        data.append(reinterpret_cast<const char *>(&v), sizeof v);  // little-endian host
      }
    write_file(base + ".raw", data);
    std::ostringstream h;
    h << "ENVI\nsamples = " << width << "\nlines = " << height << "\nbands = " << nbands
      << "\nheader offset = 0\nfile type = ENVI Standard\ndata type = 4\ninterleave = bsq\n"
      << "byte order = 0\n";
    if (!map_info.empty()) h << "map info = {" << map_info << "}\n";
    write_file(base + ".hdr", h.str());
  }

  gmmsig::test::TempDir tmp_{"gmmsig-hostile"};
  std::string root_, in_;
};

struct Row {
  const char *name;
  const char *program;
  std::vector<std::string> args;  // {in}: input folder, {out}: this row's output folder
  int status;
  const char *message;               // must appear in standard error ({in} and {out} replaced)
  std::vector<std::string> outputs;  // the files {out} holds afterwards (none after a failure)
  const char *same_as;               // a row whose first output must be byte-identical, or ""
  bool as_nobody;                    // run without root's privileges (the unreadable file)
};

TEST_F(HostileInput, EveryProgramFailsCleanly) {
  // clang-format off
  const std::vector<Row> rows = {
      // mixsep keeps its own interface: 255 for what it cannot open, read or write; the content
      // of a file it can read is not validated, and whatever the reader builds is split.
      {"mixsep without arguments", "mixsep", {}, 255, "\nUsage: ", {}, "", false},
      {"mixsep good", "mixsep", {"{in}/good.sig", "{out}/o.sig"}, 0, "", {"o.sig"}, "", false},
      {"mixsep missing input", "mixsep", {"{in}/missing.sig", "{out}/o.sig"}, 255,
       "\nError: Can't open parameter file {in}/missing.sig", {}, "", false},
      {"mixsep directory", "mixsep", {"{in}/adir", "{out}/o.sig"}, 255,
       "\nError: Can't read parameter file {in}/adir: Is a directory", {}, "", false},
      {"mixsep unreadable", "mixsep", {"{in}/unreadable.sig", "{out}/o.sig"}, 255,
       "\nError: Can't open parameter file {in}/unreadable.sig", {}, "", true},
      {"mixsep empty", "mixsep", {"{in}/empty", "{out}/o.sig"}, 0, "", {"o.sig"}, "", false},
      {"mixsep junk", "mixsep", {"{in}/junk.bin", "{out}/o.sig"}, 0, "", {"o.sig"}, "", false},
      {"mixsep not-a-number", "mixsep", {"{in}/nan.sig", "{out}/o.sig"}, 0, "", {"o.sig"}, "",
       false},
      {"mixsep CRLF", "mixsep", {"{in}/crlf.sig", "{out}/o.sig"}, 0, "", {"o.sig"},
       "mixsep good", false},
      {"mixsep band count after a subclass", "mixsep", {"{in}/late_nbands.sig", "{out}/o.sig"}, 0,
       "", {"o.sig"}, "mixsep good", false},
      {"mixsep band count of two billion", "mixsep", {"{in}/huge_nbands.sig", "{out}/o.sig"}, 0,
       "", {"o.sig"}, "", false},
      {"mixsep output folder missing", "mixsep", {"{in}/good.sig", "{out}/no/o.sig"}, 255,
       "\nError: Can't open parameter file {out}/no/o.sig", {}, "", false},
      {"mixsep /dev/full", "mixsep", {"{in}/good.sig", "/dev/full"}, 255,
       "\nError: Can't write parameter file /dev/full: No space left on device", {}, "", false},
      // A file the user may not write is not replaced, though its folder would allow it.
      {"mixsep read-only target", "mixsep", {"{in}/good.sig", "{in}/rw/ro.out"}, 255,
       "\nError: Can't open parameter file {in}/rw/ro.out", {}, "", true},

      // gmmfit: 2 bad command line, 3 bad input, 4 output not written.
      {"gmmfit text", "gmmfit", {"{in}/samples.txt", "{out}/o.sig"}, 0, "", {"o.sig"}, "", false},
      {"gmmfit raster", "gmmfit", {"{in}/image3.raw", "{out}/o.sig"}, 0, "", {"o.sig"}, "", false},
      {"gmmfit missing input", "gmmfit", {"{in}/missing.txt", "{out}/o.sig"}, 3,
       "{in}/missing.txt", {}, "", false},
      {"gmmfit directory", "gmmfit", {"--input-format", "text", "{in}/adir", "{out}/o.sig"}, 3,
       "{in}/adir", {}, "", false},
      {"gmmfit unreadable", "gmmfit",
       {"--input-format", "text", "{in}/unreadable.sig", "{out}/o.sig"}, 3, "{in}/unreadable.sig",
       {}, "", true},
      {"gmmfit empty", "gmmfit", {"--input-format", "text", "{in}/empty", "{out}/o.sig"}, 3,
       "{in}/empty", {}, "", false},
      {"gmmfit junk text", "gmmfit", {"{in}/junk.txt", "{out}/o.sig"}, 3, "{in}/junk.txt:", {}, "",
       false},
      {"gmmfit junk raster", "gmmfit", {"{in}/junk.bin", "{out}/o.sig"}, 3, "{in}/junk.bin", {}, "",
       false},
      {"gmmfit not-a-number", "gmmfit", {"{in}/samples_nan.txt", "{out}/o.sig"}, 3,
       "{in}/samples_nan.txt:2: field 1:", {}, "", false},
      {"gmmfit infinity", "gmmfit", {"{in}/samples_inf.txt", "{out}/o.sig"}, 3,
       "{in}/samples_inf.txt:2: field 1:", {}, "", false},
      {"gmmfit CRLF", "gmmfit", {"{in}/samples_crlf.txt", "{out}/o.sig"}, 0, "", {"o.sig"},
       "gmmfit text", false},
      {"gmmfit constant band without a floor", "gmmfit",
       {"{in}/constant_band.txt", "{out}/o.sig", "--cov-floor", "0"}, 3,
       "class 1: the covariance of its samples is singular",
       {}, "", false},
      {"gmmfit band list beyond the raster", "gmmfit",
       {"--bands", "1,4", "{in}/image3.raw", "{out}/o.sig"}, 2, "--bands", {}, "", false},
      {"gmmfit output folder missing", "gmmfit", {"{in}/samples.txt", "{out}/no/o.sig"}, 4,
       "{out}/no/o.sig", {}, "", false},
      {"gmmfit /dev/full", "gmmfit", {"{in}/samples.txt", "/dev/full"}, 4, "/dev/full", {}, "",
       false},
      // Training rasters on the image's grid only; labels that are no class are refused; every
      // training class that gets no pixel is named.
      {"gmmfit training raster on the grid", "gmmfit",
       {"{in}/geo3.raw", "{out}/o.sig", "--training", "{in}/labels.raw"}, 0, "", {"o.sig"}, "",
       false},
      {"gmmfit training raster shifted", "gmmfit",
       {"{in}/geo3.raw", "{out}/o.sig", "--training", "{in}/labels_shifted.raw"}, 3,
       "the rasters are not aligned", {}, "", false},
      {"gmmfit training raster in another zone", "gmmfit",
       {"{in}/geo3.raw", "{out}/o.sig", "--training", "{in}/labels_zone34.raw"}, 3,
       "different coordinate reference systems", {}, "", false},
      {"gmmfit NaN label without nodata", "gmmfit",
       {"{in}/geo3.raw", "{out}/o.sig", "--training", "{in}/labels_nan.raw"}, 3,
       "{in}/labels_nan.raw: pixel (3, 2) holds nan, which is not a class number", {}, "", false},
      {"gmmfit training class without a pixel", "gmmfit",
       {"{in}/geo3.raw", "{out}/o.sig", "--training", "{in}/areas.geojson", "--class-field",
        "class"}, 3, "class \"reed\" (1 feature, the first feature 2): its features hold no pixel "
        "centre", {}, "", false},
      {"gmmfit training classes at +-1e12", "gmmfit",
       {"{in}/geo3.raw", "{out}/o.sig", "--training", "{in}/areas_far.geojson", "--class-field",
        "class"}, 3, "class \"far\" (1 feature, the first feature 1): every feature lies outside "
        "the raster; class \"near\" (1 feature, the first feature 2): every feature lies outside "
        "the raster", {}, "", false},
      {"gmmfit training line", "gmmfit",
       {"{in}/geo3.raw", "{out}/o.sig", "--training", "{in}/areas_line.geojson", "--class-field",
        "class"}, 3, "feature 1 is a LINESTRING; training and reference features are polygons or "
        "points", {}, "", false},
      {"gmmfit read-only target", "gmmfit", {"{in}/samples.txt", "{in}/rw/ro.out"}, 4,
       "{in}/rw/ro.out: cannot create: Permission denied", {}, "", true},
      {"gmmfit read-only priors", "gmmfit",
       {"{in}/samples.txt", "{out}/o.sig", "--write-priors", "{in}/rw/ro.out"}, 4,
       "{in}/rw/ro.out", {}, "", true},

      // gmmclassify: the same statuses; the signature set is checked before any output is made.
      {"gmmclassify text", "gmmclassify", {"{in}/good.sig", "{in}/samples.txt", "{out}/o.csv"}, 0,
       "", {"o.csv"}, "", false},
      {"gmmclassify raster", "gmmclassify",
       {"{in}/good.sig", "{in}/image3.raw", "{out}/o.tif"}, 0, "", {"o.tif", "o.tif.aux.xml"}, "",
       false},
      // Both classes are titled "c": as name labels they would be one label and two columns.
      {"gmmclassify name labels that repeat", "gmmclassify",
       {"--label", "name", "--all", "{in}/good.sig", "{in}/samples.txt", "{out}/o.csv"}, 3,
       "{in}/good.sig: classes 1 and 2 are both labelled \"c\" by name", {}, "", false},
      {"gmmclassify missing signatures", "gmmclassify",
       {"{in}/missing.sig", "{in}/samples.txt", "{out}/o.csv"}, 3, "{in}/missing.sig", {}, "",
       false},
      {"gmmclassify directory as signatures", "gmmclassify",
       {"{in}/adir", "{in}/samples.txt", "{out}/o.csv"}, 3, "{in}/adir", {}, "", false},
      {"gmmclassify unreadable signatures", "gmmclassify",
       {"{in}/unreadable.sig", "{in}/samples.txt", "{out}/o.csv"}, 3, "{in}/unreadable.sig", {},
       "", true},
      {"gmmclassify empty signatures", "gmmclassify",
       {"{in}/empty", "{in}/samples.txt", "{out}/o.csv"}, 3, "{in}/empty", {}, "", false},
      {"gmmclassify junk signatures", "gmmclassify",
       {"{in}/junk.bin", "{in}/samples.txt", "{out}/o.csv"}, 3, "{in}/junk.bin", {}, "", false},
      {"gmmclassify not-a-number signatures", "gmmclassify",
       {"{in}/nan.sig", "{in}/samples.txt", "{out}/o.csv"}, 3, "{in}/nan.sig", {}, "", false},
      {"gmmclassify band count of two billion", "gmmclassify",
       {"{in}/huge_nbands.sig", "{in}/samples.txt", "{out}/o.csv"}, 3, "{in}/huge_nbands.sig", {},
       "", false},
      {"gmmclassify CRLF signatures and samples", "gmmclassify",
       {"{in}/crlf.sig", "{in}/samples_crlf.txt", "{out}/o.csv"}, 0, "", {"o.csv"},
       "gmmclassify text", false},
      {"gmmclassify missing samples", "gmmclassify",
       {"{in}/good.sig", "{in}/missing.txt", "{out}/o.csv"}, 3, "{in}/missing.txt", {}, "", false},
      {"gmmclassify directory as samples", "gmmclassify",
       {"--input-format", "text", "{in}/good.sig", "{in}/adir", "{out}/o.csv"}, 3, "{in}/adir", {},
       "", false},
      {"gmmclassify empty samples", "gmmclassify",
       {"--input-format", "text", "{in}/good.sig", "{in}/empty", "{out}/o.csv"}, 3, "{in}/empty",
       {}, "", false},
      {"gmmclassify junk samples", "gmmclassify",
       {"{in}/good.sig", "{in}/junk.txt", "{out}/o.csv"}, 3, "{in}/junk.txt:", {}, "", false},
      {"gmmclassify junk raster", "gmmclassify",
       {"{in}/good.sig", "{in}/junk.bin", "{out}/o.tif"}, 3, "{in}/junk.bin", {}, "", false},
      {"gmmclassify not-a-number samples", "gmmclassify",
       {"{in}/good.sig", "{in}/samples_nan.txt", "{out}/o.csv"}, 3, "{in}/samples_nan.txt:2: field 1:",
       {}, "", false},
      {"gmmclassify text with other band count", "gmmclassify",
       {"{in}/good.sig", "{in}/samples_2bands.txt", "{out}/o.csv"}, 3, "{in}/samples_2bands.txt",
       {}, "", false},
      {"gmmclassify raster with other band count", "gmmclassify",
       {"{in}/good.sig", "{in}/image2.raw", "{out}/o.tif"}, 3, "{in}/image2.raw", {}, "", false},
      {"gmmclassify text output folder missing", "gmmclassify",
       {"{in}/good.sig", "{in}/samples.txt", "{out}/no/o.csv"}, 4, "{out}/no/o.csv", {}, "",
       false},
      {"gmmclassify raster output folder missing", "gmmclassify",
       {"{in}/good.sig", "{in}/image3.raw", "{out}/no/o.tif"}, 4, "{out}/no/o.tif", {}, "", false},
      {"gmmclassify preview folder missing", "gmmclassify",
       {"--preview", "{out}/no/p.png", "{in}/good.sig", "{in}/image3.raw", "{out}/o.tif"}, 4,
       "{out}/no/p.png", {}, "", false},
      {"gmmclassify text to /dev/full", "gmmclassify",
       {"{in}/good.sig", "{in}/samples.txt", "/dev/full"}, 4, "/dev/full", {}, "", false},
      {"gmmclassify raster to /dev/full", "gmmclassify",
       {"{in}/good.sig", "{in}/image3.raw", "/dev/full"}, 4, "/dev/full", {}, "", false},
      {"gmmclassify text to a read-only target", "gmmclassify",
       {"{in}/good.sig", "{in}/samples.txt", "{in}/rw/ro.out"}, 4,
       "{in}/rw/ro.out", {}, "", true},
      {"gmmclassify raster with a read-only posterior", "gmmclassify",
       {"--posterior", "{in}/rw/ro.out", "{in}/good.sig", "{in}/image3.raw", "{out}/o.tif"}, 4,
       "{in}/rw/ro.out", {}, "", true},

      // Creation options that would change stored values are refused before any work; lossless
      // ones are taken.
      {"gmmclassify --co NBITS=1", "gmmclassify",
       {"--co", "NBITS=1", "{in}/good.sig", "{in}/image3.raw", "{out}/o.tif"}, 2,
       "--co NBITS=1: changes the stored values", {}, "", false},
      {"gmmclassify --co PIXELTYPE=SIGNEDBYTE", "gmmclassify",
       {"--co", "PIXELTYPE=SIGNEDBYTE", "{in}/good.sig", "{in}/image3.raw", "{out}/o.tif"}, 2,
       "--co PIXELTYPE=SIGNEDBYTE: changes the stored values", {}, "", false},
      {"gmmclassify --co MAX_Z_ERROR=2", "gmmclassify",
       {"--co", "COMPRESS=LERC", "--co", "MAX_Z_ERROR=2", "{in}/good.sig", "{in}/image3.raw",
        "{out}/o.tif"}, 2, "--co MAX_Z_ERROR=2: changes the stored values", {}, "", false},
      {"gmmclassify --co COMPRESS=JPEG", "gmmclassify",
       {"--co", "COMPRESS=JPEG", "--posterior", "{out}/p.tif", "{in}/good.sig", "{in}/image3.raw",
        "{out}/o.tif"}, 2, "--co COMPRESS=JPEG: changes the stored values", {}, "", false},
      {"gmmclassify --co NUM_THREADS=abc", "gmmclassify",
       {"--co", "NUM_THREADS=abc", "{in}/good.sig", "{in}/image3.raw", "{out}/o.tif"}, 2,
       "--co NUM_THREADS=abc: NUM_THREADS must be a number of threads", {}, "", false},
      {"gmmclassify --co NUM_THREADS=0", "gmmclassify",
       {"--co", "NUM_THREADS=0", "{in}/good.sig", "{in}/image3.raw", "{out}/o.tif"}, 2,
       "--co NUM_THREADS=0: NUM_THREADS must be a number of threads", {}, "", false},
      {"gmmclassify --co num_threads=all_cpus", "gmmclassify",
       {"--co", "num_threads=all_cpus", "{in}/good.sig", "{in}/image3.raw", "{out}/o.tif"}, 0,
       "", {"o.tif", "o.tif.aux.xml"}, "gmmclassify raster", false},
      {"gmmclassify --co COMPRESS=WEBP", "gmmclassify",
       {"--co", "COMPRESS=WEBP", "{in}/good.sig", "{in}/image3.raw", "{out}/o.tif"}, 2,
       "--co COMPRESS=WEBP: changes the stored values", {}, "", false},
      {"gmmclassify HFA --co NBITS=4", "gmmclassify",
       {"--co", "NBITS=4", "{in}/good.sig", "{in}/image3.raw", "{out}/o.img"}, 2,
       "--co NBITS=4: changes the stored values", {}, "", false},
      {"gmmclassify --co COMPRESS=LZW", "gmmclassify",
       {"--co", "COMPRESS=LZW", "--co", "predictor=2", "{in}/good.sig", "{in}/image3.raw",
        "{out}/o.tif"}, 0, "", {"o.tif", "o.tif.aux.xml"}, "", false},

      // gmmaccuracy: the same statuses.
      {"gmmaccuracy text", "gmmaccuracy",
       {"{in}/pairs.txt", "{in}/pairs.txt", "--predicted-column", "1", "--reference-column", "2",
        "--csv", "{out}/o.csv", "--quiet"}, 0, "", {"o.csv"}, "", false},
      {"gmmaccuracy read-only target", "gmmaccuracy",
       {"{in}/pairs.txt", "{in}/pairs.txt", "--predicted-column", "1", "--reference-column", "2",
        "--csv", "{in}/rw/ro.out", "--quiet"}, 4, "{in}/rw/ro.out", {}, "", true},

      // Endless tokens: a text without white space or line ends stops at the reader's cap with a
      // message, long before memory runs out (the rows run under an address-space limit).
      {"mixsep /dev/zero", "mixsep", {"/dev/zero", "{out}/o.sig"}, 255,
       "\nError: Can't read parameter file /dev/zero: a word longer than 1048576 bytes; not a "
       "signature-set file\n", {}, "", false},
      {"gmmclassify /dev/zero signatures", "gmmclassify",
       {"/dev/zero", "{in}/samples.txt", "{out}/o.csv"}, 3,
       "/dev/zero: not a signature-set file: a word, number or title longer than 1048576 bytes",
       {}, "", false},
      {"gmmclassify /dev/zero samples", "gmmclassify",
       {"--input-format", "text", "{in}/good.sig", "/dev/zero", "{out}/o.csv"}, 3,
       "/dev/zero:1: line longer than 16777216 bytes", {}, "", false},
      {"gmmclassify /dev/zero priors", "gmmclassify",
       {"--priors", "/dev/zero", "{in}/good.sig", "{in}/samples.txt", "{out}/o.csv"}, 3,
       "/dev/zero:1: line longer than 16777216 bytes", {}, "", false},
      {"gmmfit /dev/zero samples", "gmmfit", {"--input-format", "text", "/dev/zero", "{out}/o.sig"},
       3, "/dev/zero:1: line longer than 16777216 bytes", {}, "", false},
      {"gmmaccuracy /dev/zero labels", "gmmaccuracy",
       {"--input-format", "text", "/dev/zero", "{in}/labels.csv", "--reference-column", "truth"}, 3,
       "/dev/zero:1: line longer than 16777216 bytes", {}, "", false},

      // Priors the sample reader's rules accept, and a sum that overflows.
      {"gmmclassify loose priors", "gmmclassify",
       {"--priors", "{in}/priors_loose.csv", "{in}/good.sig", "{in}/samples.txt", "{out}/o.csv"}, 0,
       "", {"o.csv"}, "", false},
      {"gmmclassify priors overflowing", "gmmclassify",
       {"--priors", "{in}/priors_overflow.csv", "{in}/good.sig", "{in}/samples.txt",
        "{out}/o.csv"},
       0, "", {"o.csv"}, "gmmclassify text", false},

      // gmmaccuracy: outputs checked before any work, "-" as standard output.
      {"gmmaccuracy text to CSV and JSON", "gmmaccuracy",
       {"{in}/labels.csv", "{in}/labels.csv", "--reference-column", "truth", "--csv", "{out}/a.csv",
        "--json", "{out}/a.json"}, 0, "", {"a.csv", "a.json"}, "", false},
      {"gmmaccuracy output folder missing", "gmmaccuracy",
       {"{in}/labels.csv", "{in}/labels.csv", "--reference-column", "truth", "--csv", "{out}/a.csv",
        "--json", "{out}/no/a.json"}, 4, "{out}/no/a.json: cannot create", {}, "", false},
      {"gmmaccuracy CSV to standard output", "gmmaccuracy",
       {"{in}/labels.csv", "{in}/labels.csv", "--reference-column", "truth", "--csv", "-"}, 0, "",
       {}, "", false},
      {"gmmaccuracy to /dev/full", "gmmaccuracy",
       {"{in}/labels.csv", "{in}/labels.csv", "--reference-column", "truth", "--json",
        "/dev/full"}, 4, "/dev/full: cannot write", {}, "", false},
      {"gmmaccuracy missing reference", "gmmaccuracy",
       {"{in}/labels.csv", "{in}/missing.csv", "--reference-column", "truth", "--csv",
        "{out}/a.csv"}, 3, "{in}/missing.csv: cannot open", {}, "", false},

      // Held-out cases, one of each kind.
      {"gmmfit NaN label as nodata", "gmmfit",
       {"{in}/geo3.raw", "{out}/o.sig", "--training", "{in}/labels_nan_nodata.raw"}, 0, "",
       {"o.sig"}, "", false},
      {"gmmaccuracy NaN reference as nodata", "gmmaccuracy",
       {"{in}/labels.raw", "{in}/labels_nan_nodata.raw", "--csv", "{out}/a.csv", "--quiet"}, 0, "",
       {"a.csv"}, "", false},
      {"gmmfit training points, polygons and multipolygons", "gmmfit",
       {"{in}/geo3.raw", "{out}/o.sig", "--training", "{in}/areas_mixed.geojson", "--class-field",
        "class"}, 0, "", {"o.sig"}, "", false},
      {"gmmfit training geometry collection", "gmmfit",
       {"{in}/geo3.raw", "{out}/o.sig", "--training", "{in}/areas_collection.geojson",
        "--class-field", "class"}, 3, "{in}/areas_collection.geojson", {}, "", false},
      {"gmmclassify priors of a byte order mark alone", "gmmclassify",
       {"--priors", "{in}/priors_bom.csv", "{in}/good.sig", "{in}/samples.txt", "{out}/o.csv"}, 3,
       "{in}/priors_bom.csv: no priors", {}, "", false},
      {"gmmclassify set ending inside a subclass", "gmmclassify",
       {"{in}/truncated.sig", "{in}/samples.txt", "{out}/o.csv"}, 3, "{in}/truncated.sig", {}, "",
       false},
      {"gmmfit UTF-16 samples", "gmmfit", {"{in}/samples_utf16.txt", "{out}/o.sig"}, 3,
       "{in}/samples_utf16.txt:", {}, "", false},
      {"gmmclassify --co nbits=1 in lower case", "gmmclassify",
       {"--co", "nbits=1", "{in}/good.sig", "{in}/image3.raw", "{out}/o.tif"}, 2,
       "--co nbits=1: changes the stored values", {}, "", false},
      {"gmmaccuracy empty text labels", "gmmaccuracy",
       {"{in}/pairs_empty.csv", "{in}/pairs_empty.csv", "--predicted-column", "p",
        "--reference-column", "r", "--csv", "{out}/a.csv", "--quiet"}, 0, "", {"a.csv"}, "", false},
      {"gmmaccuracy text label 0 is no class", "gmmaccuracy",
       {"{in}/pairs_zero.csv", "{in}/pairs_zero.csv", "--predicted-column", "p",
        "--reference-column", "r", "--csv", "{out}/a.csv", "--quiet"}, 0, "", {"a.csv"},
       "gmmaccuracy empty text labels", false},
      {"gmmaccuracy NaN reference without nodata", "gmmaccuracy",
       {"{in}/labels.raw", "{in}/labels_nan.raw", "--csv", "{out}/a.csv", "--quiet"}, 3,
       "{in}/labels_nan.raw: pixel (3, 2) holds nan, which is not a class number", {}, "", false},
      {"gmmaccuracy NaN prediction without nodata", "gmmaccuracy",
       {"{in}/labels_nan.raw", "{in}/labels.raw", "--csv", "{out}/a.csv", "--quiet"}, 3,
       "{in}/labels_nan.raw: pixel (3, 2) holds nan, which is not a class number", {}, "", false},
      {"gmmaccuracy --json in a read-only folder", "gmmaccuracy",
       {"{in}/labels.csv", "{in}/labels.csv", "--reference-column", "truth", "--csv", "{out}/a.csv",
        "--json", "{in}/ro_dir/a.json"}, 4, "{in}/ro_dir/a.json: cannot create", {}, "", true},
  };
  // clang-format on

  std::map<std::string, std::string> first_output;  // row name -> its first output's content
  std::set<std::string> skipped;
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const auto program = kPrograms.find(row.program);
    if (program == kPrograms.end()) {
      skipped.insert(row.program);
      continue;
    }
    const std::string out = root_ + "/out" + std::to_string(index++);
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);  // writable for the unprivileged runs too
    auto expand = [&](const std::string &s) {
      return replace_all(replace_all(s, "{in}", in_), "{out}", out);
    };
    std::vector<std::string> args;
    for (const std::string &a : row.args) args.push_back(expand(a));

    // The unprivileged runs drop root's rights, so that a file with mode 000 is unreadable for
    // the program too.
    gmmsig::test::ProcessLimits limits;
    limits.as_nobody = row.as_nobody;
    // Enough for every program and its libraries, far too little for an input read whole.
    if (GMMSIG_ADDRESS_LIMIT_WORKS && std::string(row.name).find("/dev/zero") != std::string::npos)
      limits.address_space = rlim_t{8} << 30;
    const gmmsig::test::Outcome o = gmmsig::test::run_program(program->second, args, limits);
    ASSERT_TRUE(o.exited) << "ended by a signal or not started; stderr:\n" << o.err;
    EXPECT_EQ(o.status, row.status) << o.err;
    if (*row.message != '\0') {
      EXPECT_NE(o.err.find(expand(row.message)), std::string::npos) << o.err;
    }
    if (row.status != 0) {
      EXPECT_NE(o.err, "") << "a failure must say why";
    }

    const std::vector<std::string> listed = gmmsig::test::TempDir::list_folder(out);
    const std::set<std::string> left(listed.begin(), listed.end());
    EXPECT_EQ(left, std::set<std::string>(row.outputs.begin(), row.outputs.end()))
        << "files left in the output folder";
    if (!row.outputs.empty()) {
      first_output[row.name] = read_file(out + "/" + row.outputs[0]);
      EXPECT_FALSE(first_output[row.name].empty());
      if (*row.same_as != '\0') {
        ASSERT_EQ(first_output.count(row.same_as), 1u) << row.same_as;
        EXPECT_EQ(first_output[row.name], first_output[row.same_as]);
      }
    }
  }
  for (const std::string &p : skipped)
    std::printf("program %s not built: its rows skipped\n", p.c_str());
  EXPECT_EQ(read_file(in_ + "/rw/ro.out"), "read-only\n");
  EXPECT_EQ(gmmsig::test::TempDir::list_folder(in_ + "/rw"), std::vector<std::string>{"ro.out"});
}

// A process limit that lets no thread start (RLIMIT_NPROC of 1 for an unprivileged user): the
// libraries loaded with a program start none before main, whatever the environment asks of them,
// and the program does its work on the calling thread, with the output of an unlimited run.
TEST_F(HostileInput, EveryProgramRunsWhereNoThreadCanStart) {
  const struct {
    const char *program;
    std::vector<std::string> args;
    const char *output;
  } runs[] = {
      {"mixsep", {"{in}/good.sig", "{out}/o.sig"}, "o.sig"},
      {"gmmfit", {"{in}/image3.raw", "{out}/o.sig", "--threads", "4"}, "o.sig"},
      {"gmmfit", {"{in}/samples.txt", "{out}/o.sig", "--threads", "4"}, "o.sig"},
      {"gmmclassify",
       {"{in}/good.sig", "{in}/image3.raw", "{out}/o.tif", "--threads", "4"},
       "o.tif"},
      {"gmmclassify",
       {"{in}/good.sig", "{in}/samples.txt", "{out}/o.csv", "--threads", "4"},
       "o.csv"},
      {"gmmaccuracy",
       {"{in}/pairs.txt", "{in}/pairs.txt", "--predicted-column", "1", "--reference-column", "2",
        "--csv", "{out}/o.csv"},
       "o.csv"},
  };
  int index = 0;
  for (const auto &run : runs) {
    SCOPED_TRACE(std::string(run.program) + " " + run.args[0]);
    const auto program = kPrograms.find(run.program);
    if (program == kPrograms.end()) continue;
    std::string outputs[2];
    for (int limited = 0; limited < 2; ++limited) {
      const std::string out = root_ + "/nproc" + std::to_string(index++);
      ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
      ASSERT_EQ(chmod(out.c_str(), 0777), 0);
      std::vector<std::string> args;
      for (const std::string &a : run.args)
        args.push_back(replace_all(replace_all(a, "{in}", in_), "{out}", out));
      gmmsig::test::ProcessLimits limits;
      limits.as_nobody = true;
      if (limited) {
        limits.processes = 1;
        // LeakSanitizer checks from a thread of its own, which cannot start here: under the
        // sanitizers the limited run goes without the leak check (the unlimited one keeps it).
        limits.environment = {"OPENBLAS_NUM_THREADS=8", "OMP_NUM_THREADS=8",
                              "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1"};
      }
      const gmmsig::test::Outcome o = gmmsig::test::run_program(program->second, args, limits);
      if (o.exited && o.status == 121)
        GTEST_SKIP() << "cannot drop to user nobody with a process limit of 1 (root ignores "
                        "RLIMIT_NPROC), so the limit would not apply";
      ASSERT_TRUE(o.exited) << "ended by a signal; stderr:\n" << o.err;
      EXPECT_EQ(o.status, 0) << o.err;
      outputs[limited] = read_file(out + "/" + run.output);
    }
    EXPECT_FALSE(outputs[0].empty());
    EXPECT_EQ(outputs[0], outputs[1]);
  }
}

// SIGTERM to gmmfit in the middle of its fit (after its first merge, which --verbose reports):
// the process ends by the signal and leaves neither the set nor the priors nor a temporary.
TEST_F(HostileInput, SigtermMidFitLeavesNothing) {
  if (kPrograms.count("gmmfit") == 0) GTEST_SKIP() << "gmmfit not built";
  // Five groups of 12 000 rows in 6 bands: seconds of merges from 30 subclasses.
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 5.0);
  std::ostringstream text;
  for (int r = 0; r < 60000; ++r) {
    for (int b = 0; b < 6; ++b) text << (b ? "," : "") << 50 + 10 * (r % 5) + noise(rng);
    text << "\n";
  }
  write_file(root_ + "/many.csv", text.str());
  const std::string out = root_ + "/fit";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const std::string bin = kPrograms.at("gmmfit"), sig = out + "/o.sig", priors = out + "/p.csv",
                    input = root_ + "/many.csv";
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    execl(bin.c_str(), bin.c_str(), input.c_str(), sig.c_str(), "--write-priors", priors.c_str(),
          "--subclasses", "30", "--max-samples", "0", "--threads", "1", "--verbose",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(err[1]);
  ASSERT_GT(pid, 0);
  std::string seen;
  char buffer[4096];
  for (ssize_t n;
       seen.find(" merges") == std::string::npos && (n = read(err[0], buffer, sizeof buffer)) > 0;)
    seen.append(buffer, static_cast<std::size_t>(n));
  EXPECT_NE(seen.find(" merges"), std::string::npos) << seen;
  EXPECT_EQ(gmmsig::test::TempDir::list_folder(out).size(), 2u) << "both outputs prepared";
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(err[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << "the fit ended before the signal; status " << status;
  EXPECT_EQ(gmmsig::test::TempDir::list_folder(out), std::vector<std::string>{});
}

// mixsep's classes all carry number 0 and one title, as its output always does: priors reach
// them by position only, and the other addresses are refused with the way out named.
TEST_F(HostileInput, PriorsReachMixsepClassesByPosition) {
  for (const char *p : {"mixsep", "gmmclassify"})
    if (kPrograms.count(p) == 0) GTEST_SKIP() << p << " not built";
  const std::string split = root_ + "/split.sig";
  gmmsig::test::Outcome o =
      gmmsig::test::run_program(kPrograms.at("mixsep"), {in_ + "/good.sig", split});
  ASSERT_TRUE(o.exited && o.status == 0) << o.err;
  write_file(root_ + "/by_position.csv", "position,prior\n1,0.1\n2,0.2\n3,0.3\n4,0.4\n");
  write_file(root_ + "/by_class.csv", "class,prior\n0,0.1\n");
  write_file(root_ + "/by_title.csv", "Single Model Class,0.1\n");
  o = gmmsig::test::run_program(
      kPrograms.at("gmmclassify"),
      {"--priors", root_ + "/by_position.csv", split, in_ + "/samples.txt", root_ + "/o.csv"});
  EXPECT_TRUE(o.exited && o.status == 0) << o.err;
  for (const char *table : {"/by_class.csv", "/by_title.csv"}) {
    o = gmmsig::test::run_program(
        kPrograms.at("gmmclassify"),
        {"--priors", root_ + table, split, in_ + "/samples.txt", root_ + "/o2.csv"});
    EXPECT_TRUE(o.exited && o.status == 3) << table << o.err;
    EXPECT_NE(o.err.find("is shared by the classes at positions 1, 2, 3 and 4; address them by "
                         "position (a header line position,prior)"),
              std::string::npos)
        << o.err;
  }
}

}  // namespace
