// gmmclassify's pieces: the options built from the command line and the two run functions (text in,
// CSV out; raster in, rasters out) that take opened inputs and report progress through a callback.
// Private to the program and its tests.
#ifndef GMMSIG_APP_GMMCLASSIFY_H
#define GMMSIG_APP_GMMCLASSIFY_H

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli_common.h"  // InputOptions
#include "application/classifier/classifier.h"
#include "sigset/sigset.h"

namespace gmmsig {

class OutputFile;
class RasterInput;
class ThreadPool;
class SampleReader;

// gmmclassify in-process: args without the program name; out and err take what the program prints
// on standard output and standard error. Returns the exit status.
int gmmclassify_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
// The same with a raster's windows decided one after the other on one thread when pipeline is
// false (ClassifyOptions::pipeline), for comparisons.
int gmmclassify_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                    bool pipeline);

struct ClassifyOptions {
  std::string signatures, output;
  InputOptions input;          // INPUT and its options, shared with gmmfit
  std::string label = "auto";  // auto, number (or classnum), position or name
  std::string loglik, posterior, confidence, preview, preview_bands;
  std::string raster_format;                  // empty: from the output's extension
  std::vector<std::string> creation_options;  // NAME=VALUE, passed to GDAL
  std::string priors = "equal";               // equal, or a class,prior table
  bool all = false;                           // text: every class's log-likelihood on each line
  bool posteriors = false;                    // text: every class's posterior on each line
  bool segment = false;     // label by the most probable component of the whole set
  bool unweighted = false;  // with segment: the components' weights dropped
  bool quiet = false;
  double reject_fraction = 0;  // 0: no rejection by distance
  double min_posterior = 0;    // 0: no rejection by posterior
  std::string reject_value;    // raster label of rejected samples; empty: the default
  int threads = -1;            // 0: all cores; -1 (not given): GMMSIG_NUM_THREADS, else all
  bool smooth = false;         // raster: contextual labels, the weight estimated
  double smooth_weight = -1;   // raster: the weight fixed (0: per-pixel labels); -1: not given
  // raster: windows read, decided and written in a pipeline of strips when there are two threads
  // or more; false runs them one after the other on one thread (for comparisons: the outputs are
  // the same bytes either way). Not an option of the command line.
  bool pipeline = true;
};

// Progress of a run: the share of the work done, from 0 to 1, called in increasing order.
using ClassifyProgress = std::function<void(double done)>;

// Where CSV text goes: returns false when it could not be written.
using TextSink = std::function<bool(const std::string &text)>;

// Text in, CSV out: reads the rows of reader (opened, with the set's band count) in blocks of a
// bounded size, scores them and hands the CSV text to write block after block, in row order, so
// neither the input nor the output is ever held whole. Returns the exit status: kExitInput when
// a row is refused (what was written before stays written), kExitOutput when write failed.
int classify_text(const ClassifyOptions &o, const Classifier &classifier, ThreadPool &pool,
                  SampleReader &reader, const TextSink &write, std::ostream &err);

// The weight of the contextual decision estimated from the image (raster windows with a halo of
// one pixel, the classifier's scores and rejection): a pass before classify_raster. Returns
// kExitOk with the estimate, or kExitInput with the message in error when a window cannot be read.
// Exhaustion throws std::bad_alloc.
int estimate_smoothing(const Classifier &classifier, ThreadPool &pool, const RasterInput &image,
                       const std::vector<int> &bands, const ClassifyProgress &progress,
                       gmmsig_contextual_estimate *estimate, std::string *error);

// Raster in, rasters out: the outputs of o (already opened, private to this run) are filled and
// committed together; progress is told by strips. With two threads or more in pool (and
// o.pipeline), windows of a per-pixel decision go through the strip pipeline (application/pipeline): a reader thread reads
// the next window while the pool decides the current one and a writer thread writes the previous
// one, and GDAL compresses GeoTIFF blocks on as many threads as the pool has (its NUM_THREADS
// creation option, unless --co gives one). GDAL is called from those threads on separate dataset
// handles (the image by the reader, the outputs by the writer; GDAL's block cache, which they
// share, has its own lock). Every output's blocks are handed to GDAL's writer after each window,
// and the pipeline runs only where the blocks a read and a write can touch meanwhile take at most
// half of GDAL's block cache (else, for wide images of long input blocks, the windows go one after
// the other), so a read never makes the cache drop an output block half filled: the files are the
// same bytes for every thread count. Returns the exit status.
int classify_raster(const ClassifyOptions &o, const Classifier &classifier, ThreadPool &pool,
                    const RasterInput &image, const std::vector<int> &bands,
                    std::vector<OutputFile *> outputs, const ClassifyProgress &progress,
                    std::ostream &err);

}  // namespace gmmsig

#endif  // GMMSIG_APP_GMMCLASSIFY_H
