"""gmmsig.dask: models applied to dask arrays of pixels, block by block (dask.array.map_blocks).
Every block is scored exactly as in-process predict scores its samples, so the results are the
same bits whatever the chunks and wherever the blocks run."""

import dask.array as da
import numpy as np


def _apply_block(block, model, method, band_axis):
    pixels = np.moveaxis(block, band_axis, -1)
    shape = pixels.shape[:-1]
    flat = np.ascontiguousarray(pixels.reshape(-1, pixels.shape[-1]), dtype=np.float64)
    if flat.shape[0] == 0:
        return np.zeros(shape, dtype=_result_dtype(model, method))
    return getattr(model, method)(flat).reshape(shape)


def _result_dtype(model, method):
    if method == "predict":
        classes = getattr(model, "classes_", None)
        return classes.dtype if classes is not None else np.dtype(np.int64)
    return np.dtype(np.float64)


def predict(model, array, band_axis=-1, method="predict"):
    """Applies a fitted GaussianMixture or MixtureClassifier to every pixel of a dask array
    whose bands lie along band_axis (for example (bands, rows, columns) with band_axis=0).
    Returns a dask array of the other axes: labels (method='predict'), or one value per pixel of
    another method that gives one ('score_samples', or a two-class 'decision_function').
    Nothing is computed until the result is. The band axis is made one chunk."""
    if not hasattr(model, method):
        raise ValueError(f"{type(model).__name__} has no method {method!r}")
    array = da.asarray(array)
    axis = band_axis % array.ndim
    nbands = array.shape[axis]
    if nbands != model.n_features_in_:
        raise ValueError(
            f"the array has {nbands} bands along axis {band_axis}, the model"
            f" {model.n_features_in_}"
        )
    array = array.rechunk({axis: -1})
    return da.map_blocks(
        _apply_block,
        array,
        model,
        method,
        axis,
        drop_axis=axis,
        dtype=_result_dtype(model, method),
    )
