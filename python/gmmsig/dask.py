"""gmmsig.dask: models fitted from dask arrays of samples (GaussianMixture, MixtureClassifier:
the library's estimation on the driver, every pass as chunk tasks), and models applied to dask
arrays of pixels, block by block (predict, through dask.array.map_blocks; predict_smooth, the
contextual labels of an image, through dask.array.map_overlap). Every block is scored exactly as
in-process predict scores its samples, so the results are the same bits whatever the chunks and
wherever the blocks run."""

import functools

import dask.array as da
import numpy as np

from ._dask_fit import GaussianMixture, MixtureClassifier

__all__ = ["GaussianMixture", "MixtureClassifier", "predict"]

# The methods a model can apply to pixels: one value per pixel, or one per class (or component).
_PER_PIXEL = ("predict", "score_samples")
_PER_CLASS = ("predict_proba", "predict_log_proba")


def _n_outputs(model, method):
    """Values per pixel of the method: None for one, else the length of the last axis."""
    if method in _PER_PIXEL:
        return None
    if method == "decision_function":
        n = len(model.classes_)
        return None if n == 2 else n
    classes = getattr(model, "classes_", None)
    return len(classes) if classes is not None else model.n_components_


def _apply_block(block, model, method, band_axis, n_out):
    pixels = np.moveaxis(block, band_axis, -1)
    shape = pixels.shape[:-1]
    flat = np.ascontiguousarray(pixels.reshape(-1, pixels.shape[-1]), dtype=np.float64)
    out_shape = shape if n_out is None else shape + (n_out,)
    if flat.shape[0] == 0:
        return np.zeros(out_shape, dtype=_result_dtype(model, method))
    values = getattr(model, method)(flat).reshape(out_shape)
    # The class axis takes the band axis's place in the block; it is moved last afterwards.
    return values if n_out is None else np.moveaxis(values, -1, band_axis)


def _result_dtype(model, method):
    if method == "predict":
        classes = getattr(model, "classes_", None)
        return classes.dtype if classes is not None else np.dtype(np.int64)
    return np.dtype(np.float64)


def predict(model, array, band_axis=-1, method="predict"):
    """Applies a fitted GaussianMixture or MixtureClassifier to every pixel of a dask array
    whose bands lie along band_axis (for example (bands, rows, columns) with band_axis=0).
    method: 'predict' (labels), 'score_samples' (one value per pixel), 'decision_function' (one
    value per pixel for two classes, else one per class) or 'predict_proba' /
    'predict_log_proba' (one per class or component). Returns a dask array of the other axes,
    with a last axis of the classes where the method gives one value per class. Nothing is
    computed until the result is. The band axis is made one chunk."""
    allowed = _PER_PIXEL + _PER_CLASS + ("decision_function",)
    if not isinstance(method, str) or method not in allowed or not callable(
            getattr(model, method, None)):
        raise ValueError(
            f"method must be one of {', '.join(repr(m) for m in allowed)} that "
            f"{type(model).__name__} has, got {method!r}")
    array = da.asarray(array)
    axis = band_axis % array.ndim
    nbands = array.shape[axis]
    if nbands != model.n_features_in_:
        raise ValueError(
            f"the array has {nbands} bands along axis {band_axis}, the model"
            f" {model.n_features_in_}"
        )
    array = array.rechunk({axis: -1})
    n_out = _n_outputs(model, method)
    dtype = _result_dtype(model, method)
    if n_out is None:
        return da.map_blocks(_apply_block, array, model, method, axis, n_out, drop_axis=axis,
                             dtype=dtype)
    chunks = tuple((n_out,) if k == axis else c for k, c in enumerate(array.chunks))
    values = da.map_blocks(_apply_block, array, model, method, axis, n_out, chunks=chunks,
                           dtype=dtype)
    return da.moveaxis(values, axis, -1)


def _geometry(block, loc, chunks, shape, depth):
    """Classifier.decide's geometry of an overlapped block: the block grown by depth around
    chunk loc (less at the image's edges, as boundary 'none' leaves them)."""
    i, j = loc[0], loc[1]
    row, col = sum(chunks[0][:i]), sum(chunks[1][:j])
    top, left = min(depth, row), min(depth, col)
    return (block.shape[0], block.shape[1], row - top, col - left, shape[0], shape[1], top, left,
            chunks[0][i], chunks[1][j])


def _pixels(block):
    return np.ascontiguousarray(block.reshape(-1, block.shape[2]), dtype=np.float64)


def _count_block(block, model, chunks, shape, block_info=None):
    from . import _core

    geometry = _geometry(block, block_info[0]["chunk-location"], chunks, shape, 1)
    core = _core.Classifier(model._model, priors=model._decision_priors)
    return core.count_context(_pixels(block), None, geometry).reshape(1, 1, -1)


def _smooth_block(block, model, weight, chunks, shape, depth, block_info=None):
    from . import _core

    geometry = _geometry(block, block_info[0]["chunk-location"], chunks, shape, depth)
    core = _core.Classifier(model._model, priors=model._decision_priors, smooth_weight=weight)
    winners = core.decide(_pixels(block), ["winners"], False, None, 1, geometry)["winners"]
    return model.classes_[np.maximum(winners, 0)].reshape(geometry[8], geometry[9])


def predict_smooth(model, array, band_axis=-1, smooth_weight=None):
    """Contextual labels of a dask array image (rows, columns and a band axis) by a fitted
    MixtureClassifier, the bits of its predict_image and of gmmclassify --smooth for every
    chunking and cluster. The weight is estimated unless smooth_weight fixes it (0 to 16): a
    reduction of exact counts over blocks overlapping by one pixel, computed at once; the labels
    are then blocks overlapping by the halo of the sweeps (dask.array.map_overlap), lazy. Chunks
    must be at least as large as that halo (21 pixels); the band axis is made one chunk.
    Returns a dask array (rows, columns) of the classes."""
    from . import _core

    array = da.asarray(array)
    if array.ndim != 3:
        raise ValueError(f"the array must have rows, columns and bands, got {array.ndim} axes")
    array = da.moveaxis(array, band_axis % 3, -1).rechunk({2: -1})
    if array.shape[2] != model.n_features_in_:
        raise ValueError(f"the array has {array.shape[2]} bands, the model "
                         f"{model.n_features_in_}")
    if smooth_weight is not None and not 0 <= smooth_weight <= 16:
        raise ValueError(f"smooth_weight must be from 0 to 16, got {smooth_weight!r}")
    shape, chunks = array.shape[:2], array.chunks[:2]
    weight = smooth_weight
    if weight is None:
        grown = da.overlap.overlap(array, depth={0: 1, 1: 1, 2: 0}, boundary="none")
        size = 3 + 67 * 9  # what count_context returns
        counts = da.map_blocks(_count_block, grown, model, chunks, shape, dtype=np.uint64,
                               chunks=((1,) * len(chunks[0]), (1,) * len(chunks[1]), (size,)))
        total = counts.sum(axis=(0, 1), dtype=np.uint64).compute()
        weight = _core.contextual_estimate(total, len(model.classes_))["weight"]
    halo = _core.Classifier(model._model, smooth_weight=float(weight)).contextual_halo
    if halo == 0:
        return predict(model, array, band_axis=-1)
    block = functools.partial(_smooth_block, model=model, weight=float(weight), chunks=chunks,
                              shape=shape, depth=halo)
    return da.map_overlap(block, array, depth={0: halo, 1: halo, 2: 0}, boundary="none",
                          trim=False, drop_axis=2, chunks=chunks, dtype=model.classes_.dtype)
