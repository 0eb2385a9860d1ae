"""gmmsig.raster: a raster classified tile by tile. Each task reads its window from the source
path with rasterio, scores it and returns the labels (and optionally every class's
log-likelihood); the caller writes the results, as they arrive, into GeoTIFFs with the source's
size and georeferencing. With a dask.distributed Client the tasks run on its workers (a local
cluster or machines elsewhere: the same call with another client); without one they run in this
process. Labels and log-likelihoods are those gmmclassify writes for the same set, bit for bit."""

import os
import tempfile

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


class _Labelling:
    """How a model labels pixels: the winner of every pixel and the label value of every winner
    (gmmclassify's default labels: class numbers where they are distinct, not 0 and within 32
    bits, else positions from 1; components from 1 in segmentation), their names, and the values
    of the log-likelihood output."""

    def __init__(self, model):
        if isinstance(model, MixtureClassifier):
            check_is_fitted(model)
            labels, names = model._model.default_labels(True)
            self.values, self.names = np.array(labels, dtype=np.int64), names
            self.band_names = names
        elif isinstance(model, GaussianMixture):
            check_is_fitted(model)
            k = model.n_components_
            self.values = np.arange(1, k + 1, dtype=np.int64)
            self.names = [f"component {j}" for j in range(1, k + 1)]
            self.band_names = model._mixture_model.default_labels(True)[1]
        else:
            raise TypeError(f"cannot classify with a {type(model).__name__}")
        self.model = model

    def winners(self, pixels, want_loglik):
        """(winner of every pixel, -1 for none; the log-likelihood of every class, or None
        unless want_loglik)."""
        model = self.model
        if isinstance(model, MixtureClassifier):
            if not want_loglik:
                return model._model.winners(pixels, model._decision_priors, False, 1), None
            scores = model._model.score(pixels, 1)
            return _core.decide(scores, model._decision_priors)[1], scores
        winners = model._mixture_model.components(pixels, False, 1)
        return winners, model._mixture_model.score(pixels, 1) if want_loglik else None

    def dtype(self):
        """The label type gmmclassify chooses for the label range (0 included)."""
        lowest = min(0, int(self.values.min()))
        highest = int(self.values.max())
        if lowest >= 0:
            return np.uint8 if highest <= 255 else np.uint16 if highest <= 65535 else np.uint32
        return np.int16 if lowest >= -32768 and highest <= 32767 else np.int32


def winner_colours(nlabels):
    """Colour of every winner w (entry w + 1; entry 0, no data and unclassified, is black) as
    gmmclassify's label rasters carry them (the library's label colours)."""
    return [(0, 0, 0, 255)] + [rgb + (255,) for rgb in _core.label_colours(nlabels)]


def classify_window(src, window, bands, model, want_loglik):
    """Reads one window of src and classifies its pixels. Returns (window, labels (rows, cols),
    log-likelihoods (nclasses, rows, cols) float32 or None, pixel counts per winner, index 0
    for none)."""
    labelling = _Labelling(model)
    with rasterio.open(src) as ds:
        data = ds.read(bands, window=window, out_dtype=np.float64)
        nodata = [ds.nodatavals[b - 1] for b in bands]
    nb, rows, cols = data.shape
    valid = np.all(np.isfinite(data), axis=0)
    for k, value in enumerate(nodata):
        if value is not None:
            valid &= data[k] != value
    pixels = np.ascontiguousarray(data.reshape(nb, -1).T)
    winners, scores = labelling.winners(pixels, want_loglik)
    winners[~valid.reshape(-1)] = -1
    values = np.r_[0, labelling.values].astype(labelling.dtype())
    labels = values[winners + 1].reshape(rows, cols)
    counts = np.bincount(winners + 1, minlength=len(labelling.values) + 1)
    loglik = None
    if want_loglik:
        scores[~valid.reshape(-1)] = np.nan
        loglik = scores.T.astype(np.float32).reshape(-1, rows, cols)
    return window, labels, loglik, counts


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


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _windows(width, height, tile):
    for row in range(0, height, tile):
        for col in range(0, width, tile):
            yield Window(col, row, min(tile, width - col), min(tile, height - row))


def _results(client, tasks, src, bands, model, want_loglik):
    """Results of every window, as they arrive; at most a few tasks per worker thread wait at a
    time, so the caller's memory stays bounded by the tile size too."""
    if client is None:
        for window in tasks:
            yield classify_window(src, window, bands, model, want_loglik)
        return
    from distributed import as_completed

    shared = client.scatter(model, broadcast=True)
    limit = max(4, 4 * sum(client.nthreads().values()))
    pending = as_completed()
    tasks = iter(tasks)
    for window in tasks:
        pending.add(client.submit(classify_window, src, window, bands, shared, want_loglik,
                                  pure=False))
        if pending.count() >= limit:
            break
    for future in pending:
        result = future.result()
        future.release()
        for window in tasks:
            pending.add(client.submit(classify_window, src, window, bands, shared, want_loglik,
                                      pure=False))
            break
        yield result


def classify(sig_or_model, src, dst, tile=512, client=None, bands=None, loglik=None,
             compress="deflate"):
    """Classifies every pixel of the raster src and writes the label raster dst (GeoTIFF).

    sig_or_model: a signature-set path (classes by their likelihood, as gmmclassify), a fitted
    MixtureClassifier (classes by their posterior with its priors) or a fitted GaussianMixture
    (segmentation: the most probable component, weights included; label k + 1 for component k).
    Class labels are gmmclassify's defaults: the class numbers (the labels themselves where
    classes_ are integers) where they are distinct, not 0 and within 32 bits, else positions
    from 1. Label 0 is nodata: pixels where a band is at its nodata value or not finite, and
    pixels no class can take.
    tile: side of the square windows (a multiple of 16: they are the GeoTIFF's blocks).
    client: a dask.distributed Client whose workers read src themselves (so src must be a path
    they can open); None runs every window in this process.
    bands: band numbers of src from 1, as many as the model has (default: the bands the model
    was fitted on where it records them (bands_), refused with ValueError naming both where src's
    band descriptions contradict them; else all).
    loglik: also write this Float32 GeoTIFF, one band per class (one for a GaussianMixture: its
    mixture) with its log-likelihood, NaN at nodata, each band described by its class's name.
    Byte and UInt16 label rasters carry gmmclassify's colour table.
    compress: the outputs' GeoTIFF compression: DEFLATE (as gmmclassify) by default, at its
    fastest level, since the calling process compresses every window; None for none.
    The outputs appear whole or not at all. An output that is one file with sig, src or the other
    output (symbolic links followed) raises ValueError naming both before any work. Returns the pixel counts of every class (component)
    in order, index 0 holding nodata and unclassified pixels."""
    sig_path = os.fspath(sig_or_model) if isinstance(sig_or_model, (str, os.PathLike)) else None
    _check_distinct([("sig", sig_path), ("src", os.fspath(src))],
                    [("dst", os.fspath(dst)),
                     ("loglik", None if loglik is None else os.fspath(loglik))])
    if sig_path is not None:
        model = read_sigset(sig_or_model)
    else:
        model = sig_or_model
    labelling = _Labelling(model)
    if not isinstance(tile, int) or tile < 16 or tile % 16:
        raise ValueError(f"tile must be a positive multiple of 16, got {tile!r}")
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

    base = {"driver": "GTiff", "width": width, "height": height, "crs": profile.get("crs"),
            "transform": profile.get("transform"), "tiled": True, "blockxsize": tile,
            "blockysize": tile, "BIGTIFF": "IF_SAFER"}
    if compress is not None:
        base["compress"] = compress
        if compress.lower() == "deflate":
            # The calling process compresses every window: the fastest level keeps it from
            # holding the workers up (a tenth of level 6's time, files about 1.7 times larger).
            base["zlevel"] = 1
    label_type = labelling.dtype()
    outputs = [(os.fspath(dst), dict(base, count=1, dtype=label_type, nodata=0))]
    if loglik is not None:
        outputs.append((os.fspath(loglik), dict(base, count=len(labelling.band_names),
                                                dtype="float32", nodata=float("nan"))))
    # A small block cache makes GDAL compress and write the finished blocks while the workers
    # go on, instead of all of them when the file is closed (as gmmclassify caps it, unless
    # GDAL_CACHEMAX is set).
    cache = {} if "GDAL_CACHEMAX" in os.environ else {"GDAL_CACHEMAX": 64}
    with rasterio.Env(**cache):
        return _write_outputs(labelling, outputs, src, bands, model, client, width, height, tile,
                              loglik is not None)


def _write_outputs(labelling, outputs, src, bands, model, client, width, height, tile,
                   want_loglik):
    nlabels = len(labelling.values)
    label_type = outputs[0][1]["dtype"]
    dst = outputs[0][0]
    temporaries, handles = [], []
    try:
        for path, options in outputs:
            try:
                fd, tmp = tempfile.mkstemp(prefix=".", suffix=".tif",
                                           dir=os.path.dirname(os.path.abspath(path)))
            except OSError as e:
                # The temporary file is ours: the user knows the output by its own name.
                raise type(e)(e.errno, f"cannot create: {e.strerror}", path) from None
            os.close(fd)
            temporaries.append(tmp)
            os.chmod(tmp, 0o666 & ~_umask())
            handles.append(rasterio.open(tmp, "w", **options))
        labels_out = handles[0]
        if label_type in (np.uint8, np.uint16):
            colours = winner_colours(nlabels)
            table = {v: (0, 0, 0, 255) for v in range(int(labelling.values.max()) + 1)}
            for w, value in enumerate(labelling.values):
                table[int(value)] = colours[w + 1]
            labels_out.write_colormap(1, table)
        if want_loglik:
            for band, name in enumerate(labelling.band_names, start=1):
                handles[1].set_band_description(band, name)
        counts = np.zeros(nlabels + 1, dtype=np.int64)
        windows = _windows(width, height, tile)
        total = -(-width // tile) * -(-height // tile)
        done = 0
        for window, labels, values, part in _results(client, windows, src, bands, model,
                                                     want_loglik):
            labels_out.write(labels, 1, window=window)
            if values is not None:
                handles[1].write(values, window=window)
            counts += part
            done += 1
            if done % max(1, total // 20) == 0 or done == total:
                logger.info("%s: %d of %d windows", dst, done, total)
        for handle in handles:
            handle.close()
        for tmp, (path, _) in zip(temporaries, outputs):
            os.replace(tmp, path)
        temporaries = []
        return counts
    finally:
        for handle in handles:
            if not handle.closed:
                handle.close()
        for tmp in temporaries:
            if os.path.exists(tmp):
                os.unlink(tmp)
