"""gmmsig.xarray: the estimators on xarray DataArrays of pixels with a band dimension, such as
rioxarray.open_rasterio gives (band, y, x).

Results keep the source's other dimensions, their coordinates (so a rioxarray CRS and transform
stay), its chunks and its laziness: a Dask-backed array gives a Dask-backed result that is
computed block by block when it is asked for, each block scored as the in-process estimator
scores its samples (the same bits whatever the chunks).

Bands: a fit records the bands of data it used in the model's bands_ (their positions: the band
coordinate where it holds integers from 1, as rioxarray's does, else 1, 2, ...; their descriptions:
rioxarray's 'long_name', else a text band coordinate). A prediction takes those bands of data (so
data may hold more, in any order) and refuses data whose descriptions contradict them; bands=
(positions) chooses bands of data instead, unchecked. A model without bands_ takes data as it is.

A pixel is valid when every band is finite and none is at its nodata value (rioxarray's
``rio.nodata``, else the attribute ``_FillValue`` or ``nodata``); invalid pixels take no part in a
fit and get the nodata value of a result (labels) or NaN (probabilities, log-likelihoods).

    fit(estimator, data, labels=None)        fit from the valid (and labelled) pixels
    predict(model, data)                     labels (classes, or components from 0)
    predict_proba(model, data)               one layer per class (component) along 'class'
    score_samples(model, data)               a mixture's log density of every pixel
    class_log_likelihoods(classifier, data)  every class's log-likelihood along 'class'
"""

import numpy as np
import xarray as xr

from . import _bands
from ._classifier import MixtureClassifier
from ._mixture import GaussianMixture


def _nodata_of(data):
    """The source's nodata value, or None."""
    try:
        value = data.rio.nodata
    except AttributeError:  # rioxarray not imported: its accessor is not registered
        value = None
    if value is None:
        value = data.attrs.get("_FillValue", data.attrs.get("nodata"))
    if value is None or (isinstance(value, float) and np.isnan(value)):
        return None
    return value


def _source_bands(data, band_dim):
    """(the position of every band of data: its band coordinate where that holds integers from
    1, else 1, 2, ...; their descriptions: rioxarray's 'long_name' attribute (the file's band
    descriptions), else a text band coordinate, else None)."""
    n = data.sizes[band_dim]
    coord = data.coords.get(band_dim)
    positions = list(range(1, n + 1))
    descriptions = None
    numbered = False
    if coord is not None:
        values = np.asarray(coord.values)
        if values.dtype.kind in "iu" and (values >= 1).all():
            positions = [int(v) for v in values]
            numbered = True
        elif values.dtype.kind in "UO":
            descriptions = [str(v) for v in values]
    names = data.attrs.get("long_name")
    if isinstance(names, str):
        names = (names,)
    if isinstance(names, (tuple, list)):
        # The attribute is the file's, in the file's band order, and stays whole when bands are
        # selected: a numbered band takes the entry of its number.
        names = ["" if v is None else str(v) for v in names]
        if numbered and max(positions) <= len(names):
            descriptions = [names[p - 1] for p in positions]
        elif not numbered and len(names) == n:
            descriptions = names
    return positions, descriptions


def bands_of(data, band_dim="band"):
    """The bands of data as the list of gmmsig.Band that fit records in a model's bands_."""
    positions, descriptions = _source_bands(data, band_dim)
    descriptions = descriptions or [""] * len(positions)
    return [_bands.Band(p, d) for p, d in zip(positions, descriptions)]


def _select_bands(model, data, band_dim, bands):
    """data with the bands the model takes: bands (positions as _source_bands gives them) as
    given; else the model's recorded bands_, refused where data lacks one or its description
    contradicts the record; else data as it is."""
    positions, descriptions = _source_bands(data, band_dim)
    index_of = {p: i for i, p in enumerate(positions)}
    if bands is not None:
        missing = [b for b in bands if b not in index_of]
        if missing:
            raise ValueError(f"data has no band {missing[0]} (its bands: {positions})")
        return data.isel({band_dim: [index_of[b] for b in bands]})
    recorded = _bands.recorded(model)
    if not recorded:
        return data
    translated = []
    for band in recorded:
        if band.position not in index_of:
            raise ValueError(f"the model was fitted on band {band.position}; data's bands along"
                             f" {band_dim!r} are {positions} (give bands= to choose others)")
        translated.append(_bands.Band(index_of[band.position] + 1, band.description))
    chosen = _bands.source_bands(translated, len(positions), descriptions, "data", "the model")
    return data.isel({band_dim: [c - 1 for c in chosen]})


def _check_inputs(model, data, band_dim):
    if not isinstance(model, (GaussianMixture, MixtureClassifier)):
        raise TypeError(f"takes a GaussianMixture or a MixtureClassifier, not {type(model).__name__}")
    if not isinstance(data, xr.DataArray):
        raise TypeError(f"data must be an xarray.DataArray, not {type(data).__name__}")
    if band_dim not in data.dims:
        raise ValueError(f"data has no dimension {band_dim!r} (its dimensions: {data.dims})")


def _check_band_count(model, data, band_dim):
    if hasattr(model, "n_features_in_") and data.sizes[band_dim] != model.n_features_in_:
        raise ValueError(
            f"data has {data.sizes[band_dim]} bands along {band_dim!r}, the model"
            f" {model.n_features_in_}")


def _pixels(block, nodata):
    """(pixels as float64 rows, valid mask) of a block whose last axis is the bands."""
    flat = np.ascontiguousarray(block.reshape(-1, block.shape[-1]), dtype=np.float64)
    valid = np.all(np.isfinite(flat), axis=1)
    if nodata is not None:
        valid &= ~np.any(flat == nodata, axis=1)
    return flat, valid


def _apply(model, data, band_dim, bands, method, fill, dtype, new_dim=None, new_coords=None):
    """model.method over every valid pixel of data's bands for the model: a DataArray of data's
    other dimensions (and new_dim, of len(new_coords), last), fill at invalid pixels."""
    _check_inputs(model, data, band_dim)
    data = _select_bands(model, data, band_dim, bands)
    _check_band_count(model, data, band_dim)
    nodata = _nodata_of(data)
    if data.chunks is not None:
        data = data.chunk({band_dim: -1})  # every block holds whole pixels
    width = None if new_dim is None else len(new_coords)

    def per_block(block):
        shape = block.shape[:-1]
        flat, valid = _pixels(block, nodata)
        out = np.full((flat.shape[0],) if width is None else (flat.shape[0], width), fill,
                      dtype=dtype)
        if valid.any():
            out[valid] = getattr(model, method)(flat[valid])
        return out.reshape(shape if width is None else shape + (width,))

    kwargs = {}
    if new_dim is not None:
        kwargs["dask_gufunc_kwargs"] = {"output_sizes": {new_dim: width}}
    result = xr.apply_ufunc(
        per_block, data,
        input_core_dims=[[band_dim]],
        output_core_dims=[[] if new_dim is None else [new_dim]],
        dask="parallelized", output_dtypes=[dtype], keep_attrs=False, **kwargs)
    if new_dim is not None:
        result = result.assign_coords({new_dim: new_coords})
    return result


def _labels(model):
    if isinstance(model, MixtureClassifier):
        return np.asarray(model.classes_)
    return np.arange(model.n_components_)


def _default_nodata(labels):
    """A label value that is no class: 0 (gmmclassify's nodata label) if it is free, else -1,
    else one below the smallest; '' for text labels."""
    if labels.dtype.kind in "UO":
        return ""
    for candidate in (0, -1):
        if candidate not in labels:
            return candidate
    return labels.min() - 1


def predict(model, data, band_dim="band", nodata=None, bands=None):
    """Labels of every pixel of data: the class of largest posterior (MixtureClassifier) or the
    most probable component from 0 (GaussianMixture), as their predict gives them. Invalid
    pixels get nodata (default: 0 where 0 is no class, else -1 where that is no class, else one
    below the smallest class; '' for text classes), which the result also carries as its
    rioxarray nodata / '_FillValue' attribute. A nodata value that is a class raises ValueError."""
    labels = _labels(model)
    if nodata is None:
        nodata = _default_nodata(labels)
    elif nodata in labels:
        raise ValueError(f"nodata {nodata!r} is one of the model's labels")
    dtype = np.result_type(labels.dtype, np.asarray(nodata).dtype)
    result = _apply(model, data, band_dim, bands, "predict", nodata, dtype)
    result.name = "label"
    return _with_nodata(result, nodata)


def _with_nodata(result, nodata):
    try:
        return result.rio.write_nodata(nodata, encoded=False)
    except (AttributeError, TypeError, ValueError):  # no rioxarray, or text labels
        result.attrs["_FillValue"] = nodata
        return result


def predict_proba(model, data, band_dim="band", class_dim="class", bands=None):
    """Posterior of every class (MixtureClassifier) or component (GaussianMixture) of every
    pixel, along a new last dimension class_dim whose coordinates are the classes (components
    from 0); NaN at invalid pixels."""
    return _apply(model, data, band_dim, bands, "predict_proba", np.nan, np.float64, class_dim,
                  _labels(model))


def score_samples(model, data, band_dim="band", bands=None):
    """A GaussianMixture's log density of every pixel; NaN at invalid pixels."""
    if not isinstance(model, GaussianMixture):
        raise TypeError("score_samples takes a GaussianMixture; a MixtureClassifier's scores"
                        " are class_log_likelihoods")
    return _apply(model, data, band_dim, bands, "score_samples", np.nan, np.float64)


def class_log_likelihoods(model, data, band_dim="band", class_dim="class", bands=None):
    """A MixtureClassifier's log-likelihood of every class (those gmmclassify computes) for
    every pixel, along a new last dimension class_dim of the classes; NaN at invalid pixels."""
    if not isinstance(model, MixtureClassifier):
        raise TypeError("class_log_likelihoods takes a MixtureClassifier")
    return _apply(model, data, band_dim, bands, "class_log_likelihoods", np.nan, np.float64,
                  class_dim, _labels(model))


def _selection(data, labels, band_dim):
    """(pixels of data as rows, their valid-and-labelled mask, their labels or None, the names
    of data's other dimensions)."""
    if not isinstance(data, xr.DataArray):
        raise TypeError(f"data must be an xarray.DataArray, not {type(data).__name__}")
    if band_dim not in data.dims:
        raise ValueError(f"data has no dimension {band_dim!r} (its dimensions: {data.dims})")
    others = [d for d in data.dims if d != band_dim]
    pixels = data.transpose(*others, band_dim)
    X, valid = _pixels(np.asarray(pixels.values), _nodata_of(data))
    y = None
    if labels is not None:
        y = _per_pixel(labels, pixels.isel({band_dim: 0}, drop=True), others, "labels")
        keep = y != 0
        if y.dtype.kind == "f":
            keep &= ~np.isnan(y)
        label_nodata = _nodata_of(labels)
        if label_nodata is not None:
            keep &= y != label_nodata
        valid &= keep
    return X, valid, y, others


def _per_pixel(values, grid, others, what):
    """values (a DataArray on the pixels' grid) as one flat array in the pixels' order."""
    if not isinstance(values, xr.DataArray):
        raise TypeError(f"{what} must be an xarray.DataArray, not {type(values).__name__}")
    if set(values.dims) != set(others):
        raise ValueError(f"{what} have dimensions {values.dims}; the pixels {tuple(others)}")
    try:
        xr.align(grid, values, join="exact")
    except ValueError as e:
        raise ValueError(f"the {what}' coordinates are not the pixels': {e}") from None
    return np.asarray(values.transpose(*others).values).reshape(-1)


def training_pixels(data, labels=None, band_dim="band"):
    """(X, y) of the valid pixels of data, in the order of data's other dimensions: X of shape
    (n, bands) float64, y the label of each (None without labels). labels: a DataArray of data's
    other dimensions (aligned by name; its coordinates must be the pixels'); pixels where it is
    NaN, 0 or at its nodata value are left out, as gmmfit leaves out a training raster's.
    Dask-backed inputs are computed here."""
    X, valid, y, _ = _selection(data, labels, band_dim)
    return X[valid], None if y is None else y[valid]


def fit(estimator, data, labels=None, band_dim="band", sample_weight=None):
    """Fits estimator (a GaussianMixture, or a MixtureClassifier with labels) from the valid
    pixels of data (see training_pixels) and returns it, with bands_ the bands of data it was
    fitted on (see bands_of), which write_sigset records. sample_weight: a DataArray of data's
    other dimensions, or None."""
    if not isinstance(estimator, (GaussianMixture, MixtureClassifier)):
        raise TypeError(
            f"fit takes a GaussianMixture or a MixtureClassifier, not {type(estimator).__name__}")
    if isinstance(estimator, MixtureClassifier) and labels is None:
        raise ValueError("a MixtureClassifier needs labels")
    X, valid, y, others = _selection(data, labels, band_dim)
    w = None
    if sample_weight is not None:
        grid = data.isel({band_dim: 0}, drop=True)
        w = _per_pixel(sample_weight, grid, others, "sample weights")[valid]
    if isinstance(estimator, MixtureClassifier):
        estimator.fit(X[valid], y[valid], sample_weight=w)
    else:
        estimator.fit(X[valid], sample_weight=w)
    _bands.attach(estimator, bands_of(data, band_dim))
    return estimator
