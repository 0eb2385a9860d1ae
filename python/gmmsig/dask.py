"""gmmsig.dask: models fitted from dask arrays of samples (GaussianMixture, MixtureClassifier:
the library's estimation on the driver, every pass as chunk tasks), and models applied to dask
arrays of pixels, block by block (predict, through dask.array.map_blocks). Every block is scored
exactly as in-process predict scores its samples, so the results are the same bits whatever the
chunks and wherever the blocks run."""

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
