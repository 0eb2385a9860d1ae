// The raster formats gmmclassify writes: those on an allow-list of formats that GDAL creates band
// by band as one regular file (and at most GDAL's side file name.aux.xml for what the format
// cannot hold), chosen by name or by the output's extension, with their creation options.
#ifndef GMMSIG_APP_RASTER_FORMATS_H
#define GMMSIG_APP_RASTER_FORMATS_H

#include <string>
#include <vector>

namespace gmmsig {

// The allowed formats' GDAL names, in the order --help lists them.
const std::vector<std::string> &allowed_raster_formats();

// The format of a label-like raster output at path: given (a GDAL format name) when not empty,
// else the allowed format whose declared extensions hold path's extension, else GTiff for a name
// without a known extension. false with *error for a format not on the list, an extension of a
// format that is not (naming --format), and .png/.jpg/.jpeg, which hold pictures, not labels
// (naming --preview). raster_init() must have been called.
bool choose_raster_format(const std::string &path, const std::string &given, std::string *format,
                          std::string *error);

// The creation options for format: the defaults (GTiff: DEFLATE compression, BigTIFF when
// needed, and tiles 256 wide and tile_rows high when tile_rows > 0, a multiple of 16), with each
// NAME=VALUE of user replacing the default of the same NAME. false with *error for an item
// without '=' or without a name, for one the format's driver refuses (a NAME not among its
// creation options or a VALUE outside the option's choices or type: GDAL's reason quoted), and for
// one that is not on the format's allow-list of options that keep every stored value exactly and
// in the one file (lossless compression, its levels and predictors, tiling, BigTIFF; not NBITS,
// PIXELTYPE, lossy compression such as JPEG, WEBP or LERC with MAX_Z_ERROR above 0, or side
// files). Every raster output (labels, posteriors, confidence, log-likelihoods) takes the same
// options, so the list holds for all of them; the check needs no output, so a program refuses
// before any work.
bool raster_creation_options(const std::string &format, int tile_rows,
                             const std::vector<std::string> &user,
                             std::vector<std::string> *options, std::string *error);

}  // namespace gmmsig

#endif  // GMMSIG_APP_RASTER_FORMATS_H
