// Helpers of the tests that make rasters of their own: a north-up grid in a coordinate reference
// system given by its EPSG code.
#ifndef GMMSIG_TESTS_RASTER_TEST_UTIL_H
#define GMMSIG_TESTS_RASTER_TEST_UTIL_H

#include <gdal.h>
#include <ogr_srs_api.h>

namespace gmmsig {
namespace test {

// The coordinate reference system of EPSG code epsg; the caller releases it with OSRRelease.
inline OGRSpatialReferenceH srs_from_epsg(int epsg) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, epsg);
  return srs;
}

// Gives ds a north-up grid of square pixels of size step with its top left corner at (x0, y0), in
// the coordinate reference system of EPSG code epsg.
inline void georeference(GDALDatasetH ds, double x0, double y0, double step, int epsg) {
  double geotransform[6] = {x0, step, 0.0, y0, 0.0, -step};
  GDALSetGeoTransform(ds, geotransform);
  OGRSpatialReferenceH srs = srs_from_epsg(epsg);
  GDALSetSpatialRef(ds, srs);
  OSRRelease(srs);
}

}  // namespace test
}  // namespace gmmsig

#endif  // GMMSIG_TESTS_RASTER_TEST_UTIL_H
