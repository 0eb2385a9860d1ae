// Tests of the raster helpers: band selection and pixel interleaving, the validity mask (nodata and
// non-finite values), georeferencing carried to outputs, and failures reported as messages.
#include <sched.h>   // sched_getaffinity
#include <unistd.h>  // getppid

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cpl_conv.h>  // CPLFree
#include <gdal.h>
#include <ogr_srs_api.h>

#include "io/rasterio/raster.h"
#include "test_support.h"

namespace {

// The line of /proc/<pid>/status that starts with key, without the key; "" when there is none.
std::string status_line(const std::string &pid, const std::string &key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  return "";
}

// An executable that links GDAL gets, through rasterio, the guard that keeps GDAL's BLAS from
// starting its threads while the libraries load (under a low process limit that BLAS would end the
// process before main). Where the BLAS starts threads, this process would hold more than one
// thread here; the guard narrows the process to one CPU while the libraries load, and must give
// back every CPU before main. Runs first, before any other test of this program starts a thread.
TEST(LoadTime, NoLibraryThreadAndEveryCpuBack) {
  size_t threads = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++threads;
  }
  EXPECT_EQ(threads, 1u) << "threads started before main";

  const std::string parent = std::to_string(getppid());
  const std::string parent_cpus = status_line(parent, "Cpus_allowed_list:");
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  if (parent_cpus.find_first_of(",-") == std::string::npos)
    GTEST_SKIP() << "the parent process may use one CPU only (" << parent_cpus << ")";
  EXPECT_EQ(status_line("self", "Cpus_allowed_list:"), parent_cpus);
  EXPECT_GE(CPU_COUNT(&own), 2);
}

TEST(Raster, ReadsChosenBandsInterleavedWithValidity) {
  gmmsig::raster_init();
  const gmmsig::test::TempDir tmp("rasterio_test");
  const std::string dir = tmp.path();
  const std::string path = dir + "/in.tif";
  // 3 x 2 pixels, three Float32 bands; band b at pixel p holds 10 * b + p. Band 1 has nodata -1
  // at pixel 1, band 3 a NaN at pixel 4 and an infinity at pixel 5.
  GDALDatasetH ds =
      GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 3, 2, 3, GDT_Float32, nullptr);
  ASSERT_NE(ds, nullptr);
  for (int b = 1; b <= 3; ++b) {
    float v[6];
    for (int p = 0; p < 6; ++p) v[p] = static_cast<float>(10 * b + p);
    if (b == 1) v[1] = -1.0f;
    if (b == 3) {
      v[4] = NAN;
      v[5] = INFINITY;
    }
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    if (b == 1) GDALSetRasterNoDataValue(band, -1.0);
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, 3, 2, v, 3, 2, GDT_Float32, 0, 0), CE_None);
  }
  GDALClose(ds);

  std::string error;
  auto in = gmmsig::RasterInput::open(path, &error);
  ASSERT_TRUE(in) << error;
  EXPECT_EQ(in->width(), 3);
  EXPECT_EQ(in->height(), 2);
  EXPECT_EQ(in->band_count(), 3);
  EXPECT_FALSE(in->integer_band(1));

  // Bands 2 and 1, in that order, from the second row only.
  std::vector<double> px(3 * 2);
  std::vector<unsigned char> valid(3);
  ASSERT_TRUE(in->read_rows({2, 1}, 1, 1, px.data(), valid.data(), &error)) << error;
  EXPECT_EQ(px, (std::vector<double>{23, 13, 24, 14, 25, 15}));
  EXPECT_EQ(valid, (std::vector<unsigned char>{1, 1, 1}));

  std::vector<double> all(6 * 3);
  std::vector<unsigned char> mask(6);
  ASSERT_TRUE(in->read_rows({1, 2, 3}, 0, 2, all.data(), mask.data(), &error)) << error;
  EXPECT_EQ(mask, (std::vector<unsigned char>{1, 0, 1, 1, 0, 0}));
  in.reset();
}

// Inputs whose single strip is wider than the windows read: an uncompressed GeoTIFF whose block
// holds more than 16 MB (of every band, for a pixel-interleaved file) is read directly from the
// file, other inputs through their blocks; a strip read through its blocks is held in the block
// cache while a WideBlockReads lives, and the cap is put back after. Every read gives the stored
// values.
TEST(Raster, WideStripsAreReadDirectlyOrHeldOnce) {
  gmmsig::raster_init();
  const gmmsig::test::TempDir tmp("rasterio_test");
  constexpr int kWidth = 9 << 20;  // two Byte bands: 18 MB a pixel-interleaved strip
  struct Case {
    const char *name;
    int width;
    const char *interleave, *compress;
    bool direct, held;
  } cases[] = {
      {"uncompressed, pixel-interleaved", kWidth, "PIXEL", "NONE", true, false},
      {"uncompressed, band-interleaved (9 MB strips)", kWidth, "BAND", "NONE", false, true},
      {"Deflate", kWidth, "PIXEL", "DEFLATE", false, true},
      {"narrower than a window", 1000, "PIXEL", "NONE", false, false},
  };
  // A cap below the strips, so that holding them needs it raised.
  const long long old_cap = GDALGetCacheMax64();
  GDALSetCacheMax64(8 << 20);
  std::vector<unsigned char> data(static_cast<std::size_t>(kWidth) * 2);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.path() + "/wide.tif";
    const std::string interleave = std::string("INTERLEAVE=") + c.interleave;
    const std::string compress = std::string("COMPRESS=") + c.compress;
    const char *options[] = {interleave.c_str(), compress.c_str(), nullptr};
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), c.width, 1, 2,
                                 GDT_Byte, const_cast<char **>(options));
    ASSERT_NE(ds, nullptr);
    // Pixel x holds data[2x] in band 1 and data[2x + 1] in band 2.
    ASSERT_EQ(GDALDatasetRasterIO(ds, GF_Write, 0, 0, c.width, 1, data.data(), c.width, 1, GDT_Byte,
                                  2, nullptr, 2, 2 * c.width, 1),
              CE_None);
    GDALClose(ds);

    std::string error;
    const auto in = gmmsig::open_input_raster(path, &error);
    ASSERT_TRUE(in) << error;
    EXPECT_EQ(in->reads_directly(), c.direct);
    const long long cap = GDALGetCacheMax64();
    {
      const gmmsig::WideBlockReads wide({{in.get(), {2, 1}}}, 4096);
      EXPECT_EQ(GDALGetCacheMax64() > 2LL * c.width + cap, c.held) << GDALGetCacheMax64();
      std::vector<double> px(2 * 3);
      ASSERT_TRUE(in->read_window({2, 1}, c.width - 500, 0, 3, 1, px.data(), nullptr, &error))
          << error;
      const std::size_t at = 2 * static_cast<std::size_t>(c.width - 500);
      EXPECT_EQ(px, (std::vector<double>{double(data[at + 1]), double(data[at]),
                                         double(data[at + 3]), double(data[at + 2]),
                                         double(data[at + 5]), double(data[at + 4])}));
    }
    EXPECT_EQ(GDALGetCacheMax64(), cap);
  }
  GDALSetCacheMax64(old_cap);
}

TEST(Raster, OutputCarriesGeoreferencingAndNodata) {
  gmmsig::raster_init();
  const gmmsig::test::TempDir tmp("rasterio_test");
  const std::string dir = tmp.path();
  const std::string src = dir + "/src.tif", dst = dir + "/dst.tif";
  GDALDatasetH ds =
      GDALCreate(GDALGetDriverByName("GTiff"), src.c_str(), 4, 3, 1, GDT_Byte, nullptr);
  ASSERT_NE(ds, nullptr);
  double gt[6] = {500000, 30, 0, 4000000, 0, -30};
  GDALSetGeoTransform(ds, gt);
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, 32633);
  char *wkt = nullptr;
  OSRExportToWkt(srs, &wkt);
  GDALSetProjection(ds, wkt);
  GDALClose(ds);

  std::string error;
  auto in = gmmsig::RasterInput::open(src, &error);
  ASSERT_TRUE(in) << error;
  auto out = gmmsig::RasterOutput::create(dst, "GTiff", *in, 2, GDT_Int16, {}, &error);
  ASSERT_TRUE(out) << error;
  ASSERT_TRUE(out->set_nodata(-5, &error)) << error;
  std::vector<int> values(4 * 3 * 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i);
  ASSERT_TRUE(out->write_rows(0, 3, values.data(), GDT_Int32, &error)) << error;
  ASSERT_TRUE(out->close(&error)) << error;

  GDALDatasetH back = GDALOpen(dst.c_str(), GA_ReadOnly);
  ASSERT_NE(back, nullptr);
  double gt2[6];
  ASSERT_EQ(GDALGetGeoTransform(back, gt2), CE_None);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gt2[i], gt[i]);
  OGRSpatialReferenceH srs2 = OSRNewSpatialReference(GDALGetProjectionRef(back));
  EXPECT_TRUE(OSRIsSame(srs, srs2));
  int has = 0;
  EXPECT_EQ(GDALGetRasterNoDataValue(GDALGetRasterBand(back, 2), &has), -5.0);
  EXPECT_TRUE(has);
  short row[4];
  ASSERT_EQ(
      GDALRasterIO(GDALGetRasterBand(back, 2), GF_Read, 0, 1, 4, 1, row, 4, 1, GDT_Int16, 0, 0),
      CE_None);
  // Pixel-interleaved input: band 2 of pixel (x, 1) is element (4 + x) * 2 + 1.
  EXPECT_EQ(row[0], 9);
  EXPECT_EQ(row[3], 15);
  GDALClose(back);
  OSRDestroySpatialReference(srs);
  OSRDestroySpatialReference(srs2);
  CPLFree(wkt);
  in.reset();
}

// Failing to open yields an empty result and a message, with the system's reason where there is
// one.
TEST(Raster, FailuresComeBackAsMessages) {
  gmmsig::raster_init();
  std::string error;
  EXPECT_FALSE(gmmsig::RasterInput::open("/nonexistent/x.tif", &error));
  EXPECT_EQ(error, "cannot open: No such file or directory");
  EXPECT_FALSE(gmmsig::RasterInput::open("/", &error));
  EXPECT_EQ(error, "cannot open raster: Is a directory");

  const gmmsig::test::TempDir tmp("rasterio_test");
  const std::string dir = tmp.path();
  const std::string junk = dir + "/junk.tif";
  std::FILE *f = std::fopen(junk.c_str(), "wb");
  std::fputs("II*\0 this is no raster", f);
  std::fclose(f);
  EXPECT_FALSE(gmmsig::RasterInput::open(junk, &error));
  // Searching backwards from position 0 can match only at the very start. The rest is GDAL's own
  // wording, so only its presence is checked.
  EXPECT_EQ(error.rfind("cannot open raster: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("cannot open raster: ").size()) << "GDAL's reason follows";
}

}  // namespace
