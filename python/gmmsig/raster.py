"""gmmsig.raster: a raster classified tile by tile. Each task reads its window from the source
path with rasterio, scores it and returns the labels (and optionally every class's
log-likelihood); the caller writes the results, as they arrive, into GeoTIFFs with the source's
size and georeferencing. With a dask.distributed Client the tasks run on its workers (a local
cluster or machines elsewhere: the same call with another client); without one they run in this
process. Labels and log-likelihoods are those gmmclassify writes for the same set, bit for bit."""

import math
import os
import tempfile

import numpy as np
import rasterio
from rasterio.windows import Window

from ._classifier import MixtureClassifier
from ._mixture import GaussianMixture
from ._sigset import read_sigset
from . import _core


def _scorer(model):
    """(library model, offsets added before the winner is chosen, number of labels)."""
    if isinstance(model, MixtureClassifier):
        # Equal priors add the same constant to every class: the winner is the likelihood's, and
        # a sample no class can take stays unclassified, exactly as in gmmclassify.
        equal = np.all(model.priors_ == model.priors_[0])
        offsets = np.zeros(len(model.classes_)) if equal else model._log_priors
        return model._model, offsets, len(model.classes_)
    if isinstance(model, GaussianMixture):
        return model._component_model, model._log_weights, model.n_components_
    raise TypeError(f"cannot classify with a {type(model).__name__}")


def label_dtype(nlabels):
    """Smallest unsigned type that holds labels 0 .. nlabels, as gmmclassify chooses."""
    if nlabels <= 255:
        return np.uint8
    return np.uint16 if nlabels <= 65535 else np.uint32


def label_colours(nlabels):
    """Colour of every label (0, nodata and unclassified, is black) as gmmclassify's label
    rasters carry them: hues a golden angle apart, saturation and value cycling."""
    colours = {0: (0, 0, 0, 255)}
    for c in range(nlabels):
        h = math.fmod(c * 137.50776405, 360.0) / 60.0
        v = 0.95 if c % 3 == 0 else 0.75 if c % 3 == 1 else 0.55
        s = 0.7 if (c // 3) % 2 == 0 else 0.45
        chroma = v * s
        x = chroma * (1 - abs(math.fmod(h, 2.0) - 1))
        r, g, b = [(chroma, x, 0), (x, chroma, 0), (0, chroma, x), (0, x, chroma),
                   (x, 0, chroma), (chroma, 0, x)][min(int(h), 5)]
        m = v - chroma
        # Half-way cases round away from zero, as std::lround does.
        colours[c + 1] = tuple(int(math.floor(255.0 * (t + m) + 0.5)) for t in (r, g, b)) + (255,)
    return colours


def classify_window(src, window, bands, model, want_loglik):
    """Reads one window of src and classifies its pixels. Returns (window, labels (rows, cols),
    log-likelihoods (nclasses, rows, cols) float32 or None, counts per label)."""
    library, offsets, nlabels = _scorer(model)
    with rasterio.open(src) as ds:
        data = ds.read(bands, window=window, out_dtype=np.float64)
        nodata = [ds.nodatavals[b - 1] for b in bands]
    nb, rows, cols = data.shape
    valid = np.all(np.isfinite(data), axis=0)
    for k, value in enumerate(nodata):
        if value is not None:
            valid &= data[k] != value
    pixels = np.ascontiguousarray(data.reshape(nb, -1).T)
    scores = library.score(pixels, 1)
    winners = _core.best_positions(scores, offsets)
    winners[~valid.reshape(-1)] = -1
    labels = (winners + 1).astype(label_dtype(nlabels)).reshape(rows, cols)
    counts = np.bincount(winners + 1, minlength=nlabels + 1)
    loglik = None
    if want_loglik:
        scores[~valid.reshape(-1)] = np.nan
        loglik = scores.T.astype(np.float32).reshape(-1, rows, cols)
    return window, labels, loglik, counts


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
    limit = max(2, 2 * sum(client.nthreads().values()))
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


def classify(sig_or_model, src, dst, tile=512, client=None, bands=None, loglik=None):
    """Classifies every pixel of the raster src and writes the label raster dst (GeoTIFF).

    sig_or_model: a signature-set path (classes by their likelihood, as gmmclassify; labels are
    positions from 1), a fitted MixtureClassifier (classes by their posterior with its priors;
    label c + 1 for classes_[c]) or a fitted GaussianMixture (segmentation: the most probable
    component, weights included; label k + 1 for component k). Label 0 is nodata: pixels where
    a band is at its nodata value or not finite, and pixels no class can take.
    tile: side of the square windows (a multiple of 16: they are the GeoTIFF's blocks).
    client: a dask.distributed Client whose workers read src themselves (so src must be a path
    they can open); None runs every window in this process.
    bands: band numbers of src from 1 (default: all), as many as the model has.
    loglik: also write this Float32 GeoTIFF, one band per class (per component for a
    GaussianMixture) with its log-likelihood, NaN at nodata.
    The outputs appear whole or not at all. Returns the counts of pixels per label (index 0:
    nodata and unclassified)."""
    if isinstance(sig_or_model, (str, os.PathLike)):
        model = read_sigset(sig_or_model)
    else:
        model = sig_or_model
    _, _, nlabels = _scorer(model)
    if not isinstance(tile, int) or tile < 16 or tile % 16:
        raise ValueError(f"tile must be a positive multiple of 16, got {tile!r}")
    src = os.fspath(src)
    with rasterio.open(src) as ds:
        profile = ds.profile
        width, height, count = ds.width, ds.height, ds.count
    bands = list(range(1, count + 1)) if bands is None else [int(b) for b in bands]
    if any(b < 1 or b > count for b in bands):
        raise ValueError(f"{src} has bands 1 to {count}; asked for {bands}")
    if len(bands) != model.n_features_in_:
        raise ValueError(f"{src} has {len(bands)} bands, the model {model.n_features_in_}")

    base = {"driver": "GTiff", "width": width, "height": height, "crs": profile.get("crs"),
            "transform": profile.get("transform"), "tiled": True, "blockxsize": tile,
            "blockysize": tile, "compress": "deflate", "BIGTIFF": "IF_SAFER"}
    outputs = [(os.fspath(dst), dict(base, count=1, dtype=label_dtype(nlabels), nodata=0))]
    if loglik is not None:
        outputs.append((os.fspath(loglik), dict(base, count=nlabels, dtype="float32",
                                                nodata=float("nan"))))
    temporaries, handles = [], []
    try:
        for path, options in outputs:
            fd, tmp = tempfile.mkstemp(prefix=".", suffix=".tif",
                                       dir=os.path.dirname(os.path.abspath(path)))
            os.close(fd)
            temporaries.append(tmp)
            os.chmod(tmp, 0o666 & ~_umask())
            handles.append(rasterio.open(tmp, "w", **options))
        labels_out = handles[0]
        if label_dtype(nlabels) in (np.uint8, np.uint16):
            labels_out.write_colormap(1, label_colours(nlabels))
        counts = np.zeros(nlabels + 1, dtype=np.int64)
        windows = _windows(width, height, tile)
        for window, labels, values, part in _results(client, windows, src, bands, model,
                                                     loglik is not None):
            labels_out.write(labels, 1, window=window)
            if values is not None:
                handles[1].write(values, window=window)
            counts += part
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
