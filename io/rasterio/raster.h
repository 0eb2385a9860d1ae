// Raster input and output for the programs, on top of GDAL: opening an image, reading rows of
// chosen bands as doubles with a validity mask, and creating outputs that carry the input's size,
// geotransform and projection. GDAL's own messages are captured and returned, never printed.
#ifndef GMMSIG_RASTERIO_RASTER_H
#define GMMSIG_RASTERIO_RASTER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gdal.h>  // GDALDatasetH, GDALDataType

namespace gmmsig {

// Registers GDAL's drivers, routes its messages to the last-error record instead of standard
// error, and caps GDAL's block cache at 64 MB unless GDAL_CACHEMAX is set. Call once before any
// other function here; further calls do nothing.
void raster_init();

// An open input raster. Reads may come from one thread at a time.
class RasterInput {
 public:
  // Opens path read-only. Returns null with *error ("cannot open raster: <GDAL's reason>").
  static std::unique_ptr<RasterInput> open(const std::string &path, std::string *error);
  ~RasterInput();
  RasterInput(const RasterInput &) = delete;
  RasterInput &operator=(const RasterInput &) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int band_count() const { return band_count_; }
  GDALDatasetH handle() const { return dataset_; }
  // Whether band (from 1) holds integers only (Byte, Int16, UInt32, ...).
  bool integer_band(int band) const;
  // The description of every band, in band order ("" where a band has none).
  std::vector<std::string> band_descriptions() const;

  // Reads rows [row, row + nrows) of the given bands (numbers from 1) into pixels,
  // pixel-interleaved: pixels[(r * width + x) * bands.size() + b]. valid[r * width + x] becomes 1
  // when every band of the pixel is finite and differs from that band's nodata value, else 0. valid
  // may be null. Returns false with *error on a read failure.
  bool read_rows(const std::vector<int> &bands, int row, int nrows, double *pixels,
                 unsigned char *valid, std::string *error) const;
  // The same for the window of ncols columns from column col: pixels[(r * ncols + x) * nbands + b].
  bool read_window(const std::vector<int> &bands, int col, int row, int ncols, int nrows,
                   double *pixels, unsigned char *valid, std::string *error) const;
  // The block size of band 1 (GDAL's natural read unit).
  void block_size(int *width, int *height) const;
  // Whether GDAL reads windows of it from the file directly, without holding its blocks (see
  // open_input_raster).
  bool reads_directly() const { return direct_; }

  // Reads rows [row, row + nrows) of band 1 as class labels: labels[r * width + x], and
  // labelled[r * width + x] 0 where the pixel holds the band's nodata value (a NaN nodata value
  // matches NaN), else 1. A value that no label can be (NaN or an infinity, where it is not the
  // nodata value) is refused: false with *error naming the pixel ("pixel (x, y) holds nan, ...",
  // numbered from 1). 0 and fractional values are left for the caller to judge.
  bool read_labels(int row, int nrows, double *labels, unsigned char *labelled,
                   std::string *error) const;
  // The same for the window of ncols columns from column col: labels[r * ncols + x].
  bool read_label_window(int col, int row, int ncols, int nrows, double *labels,
                         unsigned char *labelled, std::string *error) const;

 private:
  RasterInput() = default;
  GDALDatasetH dataset_ = nullptr;
  int width_ = 0, height_ = 0, band_count_ = 0;
  bool direct_ = false;
  friend std::unique_ptr<RasterInput> open_input_raster(const std::string &path,
                                                        std::string *error);
};

// Opens an input raster (RasterInput::open) so that windows narrower than its blocks keep memory
// bounded: the programs open their input rasters here. GDAL reads a whole block (a strip of one
// row, or of several, in a striped GeoTIFF) whatever window is asked, and holds it in its block
// cache: an uncompressed GeoTIFF whose block holds more than 16 MB is opened for GDAL's direct
// reads instead, which read the data of the window alone from the file (memory stays the window's;
// for the small blocks of other rasters the block reads are faster, so they keep them).
std::unique_ptr<RasterInput> open_input_raster(const std::string &path, std::string *error);

// While it lives, windows narrower than a block of the inputs (other than those read directly, see
// open_input_raster) do not decode a block again for every window: the block cache is raised, if
// need be, to hold one block of every input (of the bands read from it; of every band for a
// pixel-interleaved file). Memory then holds those blocks: a 32 M x 1 Deflate strip of 4 Float32
// bands holds 512 MB, decoded once instead of for each of its 512 windows. inputs: each raster
// with the bands read from it; cols: the width of the windows read.
class WideBlockReads {
 public:
  struct Input {
    const RasterInput *raster;
    std::vector<int> bands;
  };
  WideBlockReads(const std::vector<Input> &inputs, int cols);
  ~WideBlockReads();
  WideBlockReads(const WideBlockReads &) = delete;
  WideBlockReads &operator=(const WideBlockReads &) = delete;

 private:
  long long cache_ = -1;  // the cap before it was raised, or -1
};

// An output raster being written. Nothing is flushed until close().
class RasterOutput {
 public:
  // Creates path with the GDAL driver (e.g. "GTiff"), the size of like, nbands bands of type,
  // and like's geotransform and projection when it has them. Returns null with *error, and
  // nothing left at path, for a format that GDAL cannot create row by row or that writes more
  // than one file. No .aux.xml side file is written unless side_file is true: then GDAL keeps in
  // one (path.aux.xml) what the format cannot hold itself, such as a GeoTIFF's category names.
  static std::unique_ptr<RasterOutput> create(const std::string &path, const char *driver,
                                              const RasterInput &like, int nbands,
                                              GDALDataType type,
                                              const std::vector<std::string> &options,
                                              std::string *error, bool side_file = false);
  // Closes without checking, if close() was not called.
  ~RasterOutput();
  RasterOutput(const RasterOutput &) = delete;
  RasterOutput &operator=(const RasterOutput &) = delete;

  GDALDatasetH handle() const { return dataset_; }

  // Sets the nodata value of every band.
  bool set_nodata(double value, std::string *error);

  // Writes rows [row, row + nrows) of every band from data, pixel-interleaved with nbands values
  // per pixel, each of buffer_type.
  bool write_rows(int row, int nrows, const void *data, GDALDataType buffer_type,
                  std::string *error);
  // The same for the window of ncols columns from column col.
  bool write_window(int col, int row, int ncols, int nrows, const void *data,
                    GDALDataType buffer_type, std::string *error);

  // Flushes and closes; false with *error when any write or the close failed.
  bool close(std::string *error);

 private:
  RasterOutput() = default;
  GDALDatasetH dataset_ = nullptr;
  int width_ = 0, nbands_ = 0;
  bool side_file_ = false;
};

// Whether the raster named b_name lies on the grid of the one named a_name, so that pixel (x, y) of
// one is pixel (x, y) of the other: the same size and, where both are georeferenced, the same
// geotransform (to within 1e-9 of a pixel, and of each pixel size and rotation) and the same
// coordinate reference system. false with *error naming both and what differs.
bool same_grid(const RasterInput &a, const std::string &a_name, const RasterInput &b,
               const std::string &b_name, std::string *error);

// Copies the raster at source into destination with the driver (e.g. "PNG", which only copies).
// GDAL reads the source line by line, so memory stays bounded. false with *error on failure.
bool copy_raster(const std::string &source, const std::string &destination, const char *driver,
                 std::string *error);

// GDAL's last error message, or fallback when it has none.
std::string gdal_error(const char *fallback);

}  // namespace gmmsig

#endif  // GMMSIG_RASTERIO_RASTER_H
