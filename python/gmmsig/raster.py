"""gmmsig.raster: a raster classified tile by tile. Each task reads its window from the source
path with rasterio, has the library's Classifier decide its pixels and returns the labels (and
optionally every class's log-likelihood and posterior, and the winner's confidence); the caller
writes the results, as they arrive, into GeoTIFFs with the source's size and georeferencing.
With a dask.distributed Client the tasks run on its workers (a local cluster or machines
elsewhere: the same call with another client); without one they run in this process. Labels,
values, rejections and the label raster's type, colour table and category names are those
gmmclassify writes for the same set and options, bit for bit."""

import contextlib
import errno
import numbers
import os
import signal
import threading

import numpy as np
import rasterio
from rasterio.windows import Window

from sklearn.utils.validation import check_is_fitted

from ._classifier import MixtureClassifier
from ._mixture import GaussianMixture
from ._sigset import read_sigset
from . import _bands
from . import _core
from ._fitting import logger

# Compressions that keep every stored value.
_LOSSLESS = ("deflate", "lzw", "zstd", "lzma", "packbits")


class _Decision:
    """How a model decides and labels pixels: the library's Classifier over the model's set
    (classes by their posterior, or segmentation by component), with rejection and priors.
    Pickled as its model and options; the Classifier is made again where it is unpickled."""

    def __init__(self, model, segment, priors, reject_fraction, min_posterior, reject_value,
                 smooth_weight=0.0):
        if isinstance(model, MixtureClassifier):
            check_is_fitted(model)
        elif isinstance(model, GaussianMixture):
            check_is_fitted(model)
            if segment is None:
                segment = "weighted"
        else:
            raise TypeError(f"cannot classify with a {type(model).__name__}")
        self.model = model
        self.segment = segment
        self.reject_fraction = float(reject_fraction)
        self.min_posterior = float(min_posterior)
        self.reject_value = None if reject_value is None else int(reject_value)
        self.smooth_weight = float(smooth_weight)
        self.priors = self._resolve_priors(priors)
        self.core = self._make()

    def _core_model(self):
        model = self.model
        return model._model if isinstance(model, MixtureClassifier) else model._mixture_model

    def _make(self, priors="own"):
        return _core.Classifier(
            self._core_model(), priors=self.priors if priors == "own" else priors,
            reject_fraction=self.reject_fraction, min_posterior=self.min_posterior,
            segment=self.segment or "none", raster=True, reject_value=self.reject_value,
            smooth_weight=self.smooth_weight if priors == "own" else 0.0)

    def _resolve_priors(self, priors):
        """The priors of the decision classes: a class,prior table (a path), an array in class
        order (components when the weights are dropped), 'equal', or None for the model's own
        (a MixtureClassifier's priors_, else equal)."""
        if priors is None:
            if isinstance(self.model, MixtureClassifier) and self.segment != "unweighted":
                return self.model._decision_priors
            return None
        if isinstance(priors, str) and priors == "equal":
            return None
        if isinstance(priors, (str, os.PathLike)):
            return self._make(priors=None).read_priors(os.fspath(priors))
        p = np.array(priors, dtype=np.float64).reshape(-1)
        n = self._make(priors=None).nclasses
        if p.shape != (n,):
            raise ValueError(f"priors must have one entry per class ({n}), got {p.shape}")
        return p

    def __getstate__(self):
        state = dict(self.__dict__)
        state.pop("core", None)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self.core = self._make()


def _read_halo(src, window, bands, halo):
    """The pixels (n, bands) and validity of window grown by halo on every side (clipped at the
    image's edges), with the geometry of Classifier.decide: the grown window's place and the
    window inside it."""
    with rasterio.open(src) as ds:
        col0, row0 = max(0, window.col_off - halo), max(0, window.row_off - halo)
        col1 = min(ds.width, window.col_off + window.width + halo)
        row1 = min(ds.height, window.row_off + window.height + halo)
        grown = Window(col0, row0, col1 - col0, row1 - row0)
        data = ds.read(bands, window=grown, out_dtype=np.float64)
        nodata = [ds.nodatavals[b - 1] for b in bands]
        size = (ds.height, ds.width)
    nb, rows, cols = data.shape
    valid = np.all(np.isfinite(data), axis=0)
    for k, value in enumerate(nodata):
        if value is not None:
            valid &= data[k] != value
    pixels = np.ascontiguousarray(data.reshape(nb, -1).T)
    geometry = (rows, cols, row0, col0, size[0], size[1], window.row_off - row0,
                window.col_off - col0, window.height, window.width)
    return pixels, valid.reshape(-1), geometry


def count_window(src, window, bands, decision):
    """The exact counts of the smoothing weight's estimate over one window of src (read with a
    halo of one pixel): a uint64 array that adds up over windows in any order."""
    pixels, valid, geometry = _read_halo(src, window, bands, 1)
    return decision.core.count_context(pixels, valid, geometry)


def classify_window(src, window, bands, decision, want, threads=1):
    """Reads one window of src (with the halo of a contextual decision) and decides its pixels on
    threads threads (0: every core of the process that runs the task). Returns (window, labels (rows, cols), {output: float32 (bands, rows, cols)} of the outputs in
    want ('loglik', 'posteriors', 'confidence'), pixel counts: nodata and unclassified, then
    each label, then rejected)."""
    core = decision.core
    pixels, valid, geometry = _read_halo(src, window, bands, core.contextual_halo)
    rows, cols = window.height, window.width
    result = core.decide(pixels, ["winners", "labels"] + list(want), False, valid, threads,
                         geometry)
    labels = result["labels"].astype(core.label_dtype).reshape(rows, cols)
    raw = np.bincount(result["winners"] + 2, minlength=core.nlabels + 2)
    counts = np.r_[raw[1], raw[2:], raw[0]]
    values = {}
    for name in want:
        v = result[name]
        values[name] = (v.reshape(1, rows, cols) if v.ndim == 1 else
                        v.T.reshape(-1, rows, cols)).astype(np.float32)
    return window, labels, values, counts


def _same_file(a, b):
    """Whether the paths name one file: the same file when both exist, else the same path with
    symbolic links followed (a link whose target does not exist yet stands for that target)."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def _check_distinct(inputs, outputs):
    """Raises ValueError naming both when an output is one file with an input or another output;
    inputs and outputs are (role, path) pairs, None paths left out."""
    for i, (role, path) in enumerate(outputs):
        if path is None:
            continue
        for other_role, other in list(inputs) + outputs[:i]:
            if other is not None and _same_file(other, path):
                raise ValueError(f"{other_role} {other} and {role} {path} are the same file")


# The signals that end a program, besides SIGINT (Python's KeyboardInterrupt): the programs remove
# their temporaries on all four (io/output_file).
_ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


@contextlib.contextmanager
def _terminate_unwinds():
    """SIGTERM, SIGHUP or SIGQUIT during the block unwinds it like Ctrl-C does (so that its
    cleanup runs: no temporary is left in the destination folder), and then ends the process by
    the same signal as it asked. Only for the signals whose default action is in place, and on
    the main thread (signal handlers can be set there only); elsewhere the block runs as it is."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    handled = [s for s in _ENDING_SIGNALS if signal.getsignal(s) is signal.SIG_DFL]

    class _Terminated(BaseException):
        def __init__(self, signum):
            super().__init__(signum)
            self.signum = signum

    def on_signal(signum, frame):
        raise _Terminated(signum)

    for s in handled:
        signal.signal(s, on_signal)
    try:
        yield
    except _Terminated as ended:
        for s in handled:
            signal.signal(s, signal.SIG_DFL)
        os.kill(os.getpid(), ended.signum)
        raise  # not reached: the default action ends the process
    finally:
        for s in handled:
            signal.signal(s, signal.SIG_DFL)


def _windows(width, height, tile):
    for row in range(0, height, tile):
        for col in range(0, width, tile):
            yield Window(col, row, min(tile, width - col), min(tile, height - row))


def _results(client, tasks, src, bands, decision, want, threads):
    """Results of every window, as they arrive; at most a few tasks per worker thread wait at a
    time, so the caller's memory stays bounded by the tile size too."""
    if client is None:
        for window in tasks:
            yield classify_window(src, window, bands, decision, want, threads)
        return
    from distributed import as_completed

    shared = client.scatter(decision, broadcast=True)
    limit = max(4, 4 * sum(client.nthreads().values()))
    pending = as_completed()
    tasks = iter(tasks)
    for window in tasks:
        pending.add(client.submit(classify_window, src, window, bands, shared, want, threads,
                                  pure=False))
        if pending.count() >= limit:
            break
    for future in pending:
        result = future.result()
        future.release()
        for window in tasks:
            pending.add(client.submit(classify_window, src, window, bands, shared, want,
                                      threads, pure=False))
            break
        yield result


def _estimate_smoothing(decision, src, bands, width, height, tile, client):
    """The smoothing weight estimated from src: the counts of every window (a reduction of
    integers, so the same for any tile size and cluster) and the weight from their sum."""
    windows = list(_windows(width, height, tile))
    if client is None:
        parts = [count_window(src, w, bands, decision) for w in windows]
    else:
        shared = client.scatter(decision, broadcast=True)
        parts = client.gather([client.submit(count_window, src, w, bands, shared, pure=False)
                               for w in windows])
    total = np.sum(parts, axis=0, dtype=np.uint64)
    return _core.contextual_estimate(total, decision.core.nlabels)


def classify(sig_or_model, src, dst, tile=512, client=None, bands=None, loglik=None,
             compress="deflate", posterior=None, confidence=None, reject_fraction=0.0,
             min_posterior=0.0, reject_value=None, priors=None, segment=None, threads=None,
             smooth=False, smooth_weight=None):
    """Classifies every pixel of the raster src and writes the label raster dst (GeoTIFF), as
    gmmclassify does with the same set and options.

    sig_or_model: a signature-set path (classes by their likelihood, as gmmclassify), a fitted
    MixtureClassifier (classes by their posterior with its priors) or a fitted GaussianMixture
    (segmentation: the most probable component, weights included; label k + 1 for component k).
    Class labels are gmmclassify's defaults: the class numbers (the labels themselves where
    classes_ are integers) where they are distinct, not 0 and within 32 bits, else positions
    from 1. Label 0 is nodata: pixels where a band is at its nodata value or not finite, and
    pixels no class can take.
    segment: None (classes; components for a GaussianMixture), 'weighted' (gmmclassify
    --segment: the most probable component of the whole set) or 'unweighted' (--segment
    --unweighted: the weights dropped, the decision of the set split into one class per
    component, without the six-digit rounding of a split file).
    priors: None (a MixtureClassifier's own, else equal), 'equal', a class,prior table (a path,
    as gmmclassify --priors) or one prior per class (per component with 'unweighted').
    reject_fraction, min_posterior: reject pixels too far from their class (chi-square fraction)
    or whose winner's posterior is below min_posterior (gmmclassify --reject-fraction,
    --min-posterior); rejected pixels get reject_value (default: one above the largest label).
    tile: side of the square windows (a multiple of 16: they are the GeoTIFF's blocks).
    client: a dask.distributed Client whose workers read src themselves (so src must be a path
    they can open); None runs every window in this process.
    threads: threads that score each window (0: every core); the labels and values are the same
    bits for every count. None: in this process the library's thread rule, as gmmclassify
    (GMMSIG_NUM_THREADS when set, else every core); on a client's workers one thread a window,
    since the workers' own threads run windows side by side.
    bands: band numbers of src from 1, as many as the model has (default: the bands the model
    was fitted on where it records them (bands_), refused with ValueError naming both where src's
    band descriptions contradict them; else all).
    loglik, posterior: also write this Float32 GeoTIFF, one band per class (per component in
    unweighted segmentation; one for a GaussianMixture's weighted segmentation: its mixture),
    NaN at nodata, each band described by its class's name. confidence: also write the largest
    posterior of every pixel as one Float32 band.
    Byte and UInt16 label rasters carry gmmclassify's colour table and category names.
    compress: the outputs' GeoTIFF compression, one that keeps every value ('deflate', as
    gmmclassify, 'lzw', 'zstd', 'lzma', 'packbits') or None; DEFLATE at its fastest level, since
    the calling process compresses every window.
    smooth: contextual labels (gmmclassify --smooth): a Potts prior over the 8 neighbours, its
    weight estimated from src in a first pass (logged) unless smooth_weight fixes it (0 to 16;
    0: the per-pixel labels); posterior and confidence then describe the regularised decision.
    The same pixels as gmmclassify for every tile size and client.
    The outputs appear whole or not at all. Options, outputs that are a directory, and an output
    that is one file with sig, src or another output (symbolic links followed) raise before any
    work. Returns the pixel counts: index 0 nodata and unclassified pixels, then every class
    (component) in order, then the rejected ones."""
    sig_path = os.fspath(sig_or_model) if isinstance(sig_or_model, (str, os.PathLike)) else None
    paths = {"dst": dst, "loglik": loglik, "posterior": posterior, "confidence": confidence}
    paths = {role: None if p is None else os.fspath(p) for role, p in paths.items()}
    _check_distinct([("sig", sig_path), ("src", os.fspath(src))], list(paths.items()))
    for role, path in paths.items():
        if path is not None and os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, f"{role} is a directory", path)
    if isinstance(tile, bool) or not isinstance(tile, numbers.Integral) or tile < 16 or tile % 16:
        raise ValueError(f"tile must be a positive multiple of 16, got {tile!r}")
    tile = int(tile)
    if compress is not None and (not isinstance(compress, str) or
                                 compress.lower() not in _LOSSLESS):
        raise ValueError(f"compress must be None or one of {', '.join(_LOSSLESS)} (compressions "
                         f"that keep every value), got {compress!r}")
    if threads is not None and (isinstance(threads, bool) or
                                not isinstance(threads, numbers.Integral) or threads < 0):
        raise ValueError(f"threads must be None or an integer >= 0, got {threads!r}")
    if client is None:
        threads = _core.threads(-1 if threads is None else int(threads))
    else:
        threads = 1 if threads is None else int(threads)
    if segment not in (None, "weighted", "unweighted"):
        raise ValueError(f"segment must be None, 'weighted' or 'unweighted', got {segment!r}")
    if smooth_weight is not None:
        if not isinstance(smooth_weight, numbers.Real) or not 0 <= smooth_weight <= 16:
            raise ValueError(f"smooth_weight must be a number from 0 to 16, got {smooth_weight!r}")
        smooth = True
    model = read_sigset(sig_or_model) if sig_path is not None else sig_or_model
    decision = _Decision(model, segment, priors, reject_fraction, min_posterior, reject_value)
    core = decision.core
    src = os.fspath(src)
    with rasterio.open(src) as ds:
        profile = ds.profile
        width, height, count = ds.width, ds.height, ds.count
        descriptions = ds.descriptions
    if bands is None and _bands.recorded(model):
        bands = _bands.source_bands(_bands.recorded(model), count, descriptions, src,
                                    sig_path or "the model")
    bands = list(range(1, count + 1)) if bands is None else [int(b) for b in bands]
    if any(b < 1 or b > count for b in bands):
        raise ValueError(f"{src} has bands 1 to {count}; asked for {bands}")
    if len(bands) != model.n_features_in_:
        raise ValueError(f"{src} has {len(bands)} bands, the model {model.n_features_in_}")

    if smooth:
        if smooth_weight is None:
            estimate = _estimate_smoothing(decision, src, bands, width, height, tile, client)
            smooth_weight = estimate["weight"]
            logger.info("%s: smoothing weight %.6g estimated (pseudo-likelihood %.6g of the "
                        "per-pixel labels, expected per-pixel error %.4g)", dst, smooth_weight,
                        estimate["pseudo_likelihood"], estimate["error_rate"])
        decision = _Decision(model, segment, priors, reject_fraction, min_posterior,
                             reject_value, smooth_weight)
        core = decision.core
    base = {"driver": "GTiff", "width": width, "height": height, "crs": profile.get("crs"),
            "transform": profile.get("transform"), "tiled": True, "blockxsize": tile,
            "blockysize": tile, "BIGTIFF": "IF_SAFER"}
    if compress is not None:
        base["compress"] = compress
        if compress.lower() == "deflate":
            # The calling process compresses every window: the fastest level keeps it from
            # holding the workers up (a tenth of level 6's time, files about 1.7 times larger).
            base["zlevel"] = 1
    floats = dict(base, dtype="float32", nodata=float("nan"))
    outputs = [(paths["dst"], dict(base, count=1, dtype=core.label_dtype, nodata=0), None, None)]
    for role, name in (("loglik", "loglik"), ("posterior", "posteriors"),
                       ("confidence", "confidence")):
        if paths[role] is not None:
            names = ["confidence"] if role == "confidence" else core.class_names
            outputs.append((paths[role], dict(floats, count=len(names)), name, names))
    # A small block cache makes GDAL compress and write the finished blocks while the workers
    # go on, instead of all of them when the file is closed (as gmmclassify caps it, unless
    # GDAL_CACHEMAX is set).
    cache = {} if "GDAL_CACHEMAX" in os.environ else {"GDAL_CACHEMAX": 64}
    with _terminate_unwinds(), rasterio.Env(**cache):
        return _write_outputs(decision, outputs, src, bands, client, width, height, tile,
                              threads)


def _set_category_names(path, names, shown):
    """Stores the category names of band 1 of the GeoTIFF at path, where GDAL keeps them (its
    side file path + '.aux.xml'), as gmmclassify does; errors name the output shown."""
    from osgeo import gdal

    ds = gdal.OpenEx(path, gdal.OF_RASTER | gdal.OF_UPDATE)
    if ds is None:
        raise OSError(errno.EIO, f"cannot store the category names: {gdal.GetLastErrorMsg()}",
                      shown)
    status = ds.GetRasterBand(1).SetCategoryNames(names)
    ds = None
    if status != 0:
        raise OSError(errno.EIO, f"cannot store the category names: {gdal.GetLastErrorMsg()}",
                      shown)


def _write_outputs(decision, outputs, src, bands, client, width, height, tile, threads):
    """Writes every output into a private folder beside it (the library's output files, as the
    programs write theirs) and commits them together: every file and the label raster's side
    file forced to the disk, renamed into place with the ending signals waiting, the old files
    put back if a later step fails; a stale side file beside the label raster is removed. On any
    failure, Ctrl-C or SIGTERM the private folders go and the old files stay."""
    core = decision.core
    dst = outputs[0][0]
    want = [name for _, _, name, _ in outputs[1:]]
    files, handles = [], []
    try:
        for path, options, _, _ in outputs:
            output = _core.OutputFile(path)
            output.open()
            files.append(output)
            handles.append(rasterio.open(output.write_path, "w", **options))
        # GDAL keeps the label raster's category names in a side file: one left beside dst
        # from an earlier label raster would give the new one wrong names.
        files[0].replaces_side_file(".aux.xml")
        labels_out = handles[0]
        categories = core.categories() if core.has_colour_table else []
        if categories:
            labels_out.write_colormap(1, {value: rgb + (0 if value == 0 else 255,)
                                            for value, rgb, _ in categories})
        for handle, (_, _, _, names) in zip(handles[1:], outputs[1:]):
            for band, name in enumerate(names, start=1):
                handle.set_band_description(band, name)
        counts = np.zeros(core.nlabels + 2, dtype=np.int64)
        windows = _windows(width, height, tile)
        total = -(-width // tile) * -(-height // tile)
        done = 0
        for window, labels, values, part in _results(client, windows, src, bands, decision,
                                                     want, threads):
            labels_out.write(labels, 1, window=window)
            for handle, name in zip(handles[1:], want):
                handle.write(values[name], window=window)
            counts += part
            done += 1
            if done % max(1, total // 20) == 0 or done == total:
                logger.info("%s: %d of %d windows", dst, done, total)
        for handle in handles:
            handle.close()
        if categories:
            _set_category_names(files[0].write_path, [name for _, _, name in categories], dst)
        _core.commit_outputs(files)
        return counts if core.reject_label >= 0 else counts[:-1]
    finally:
        for handle in handles:
            if not handle.closed:
                handle.close()
        for output in files:
            output.discard()


# Whole jobs on raster files (gmmfit's fit of a raster, the main job's segmentation), over the
# functions above, the package's fitting and gmmaccuracy's assessment: gmmsig.raster.fit,
# gmmsig.raster.segment and gmmsig.raster.accuracy.
from ._jobs import accuracy, fit, segment  # noqa: E402
