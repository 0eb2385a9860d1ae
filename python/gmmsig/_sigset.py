"""Signature-set files: the library's reader and its writer that keeps every number exactly, so
models move between Python, gmmfit and gmmclassify without loss."""

import os

import numpy as np

from . import _bands
from . import _core
from . import _fitting
from ._classifier import MixtureClassifier
from ._mixture import GaussianMixture


def read_sigset(path):
    """Reads a signature-set file as a fitted MixtureClassifier with equal priors (so its labels
    are gmmclassify's): classes_ are the class numbers where they are distinct, else positions
    from 1; class_titles_ and title_ hold the file's titles; mixtures_[c] is class c's mixture.
    covariance_type is 'diag' when every covariance of the file is diagonal. A class without
    subclasses is kept and takes no sample. bands_ holds the bands the set was fitted on (a list
    of gmmsig.Band(position, description)) where the file records them, else None. Raises FileNotFoundError/OSError when the file
    cannot be opened (IsADirectoryError for a directory) and ValueError when it holds no band count or no class."""
    path = os.fspath(path)
    model, texts = _core.Model.read(path)
    _fitting.log_texts(texts, _fitting.logging.DEBUG)
    _fitting.log_texts(model.warnings, _fitting.logging.WARNING)
    classes = model.classes()
    nums = [c["classnum"] for c in classes]
    labels = np.array(nums if len(set(nums)) == len(nums) else range(1, len(nums) + 1))
    diagonal = all(
        np.count_nonzero(cov - np.diag(np.diag(cov))) == 0
        for c in classes for cov in c["covariances"]
    )
    params = {"covariance_type": "diag" if diagonal and model.nbands > 1 else "full"}
    mixtures = []
    for c in classes:
        mixture = GaussianMixture(**params)
        fit = {"weights": c["weights"], "means": c["means"], "covariances": c["covariances"],
               "rissanen_path": np.empty((0, 2))}
        mixture._fit_arrays = (fit["weights"], fit["means"], fit["covariances"])
        mixture._set_models(*mixture._models_of(
            fit["weights"], fit["means"], fit["covariances"], model.nbands))
        mixture.rissanen_path_ = fit["rissanen_path"]
        mixture.converged_ = True
        mixture.n_features_in_ = model.nbands
        mixture._set_attributes()
        mixtures.append(mixture)
    est = MixtureClassifier(priors="equal", **params)
    est.classes_ = labels
    est.mixtures_ = mixtures
    est.n_features_in_ = model.nbands
    est.priors_ = np.full(len(labels), 1.0 / len(labels))
    est.class_titles_ = [c["title"] for c in classes]
    est.title_ = model.title
    est._class_numbers_in = nums
    bands, messages = _bands.read_record(path, model.nbands)
    if messages:
        _fitting.log_texts([f"{path}: {messages}"], _fitting.logging.WARNING)
    est._build()
    _bands.attach(est, bands)
    return est


def write_sigset(path, model, title=None, bands=None):
    """Writes a fitted GaussianMixture (one class, number 1) or MixtureClassifier (one class per
    label: its number the label where the labels are integers, else its position from 1; its
    title the label's text) as a signature-set file, every number in the shortest decimal form
    that reads back to the same double. The file appears whole or not at all. title: the set's
    title (default: the one read with the model, else "gmmsig signature set"). bands: the bands
    the model was fitted on (gmmsig.Band or (position, description) pairs, or positions from 1;
    default: the model's bands_, which gmmsig.xarray.fit and read_sigset set), written after the
    set as its band record, so gmmclassify and gmmsig use those bands of a source by default; a
    model without them gets no record. A model of more than 512 features, more than a
    signature-set file holds (read_sigset refuses them), raises ValueError before any file is
    written."""
    path = os.fspath(path)
    if isinstance(model, GaussianMixture):
        model._check_X(np.zeros((1, model.n_features_in_)))
        weights, means, covariances = model._fit_arrays
        classes = [{"weights": weights, "means": means, "covariances": covariances,
                    "classnum": 1, "title": "class 1"}]
    elif isinstance(model, MixtureClassifier):
        model.class_log_likelihoods(np.zeros((1, model.n_features_in_)))
        classes = model._class_fields()
    else:
        raise TypeError(
            f"write_sigset takes a GaussianMixture or a MixtureClassifier, not {type(model).__name__}"
        )
    if title is None:
        title = getattr(model, "title_", "") or "gmmsig signature set"
    if bands is None:
        bands = _bands.recorded(model)
    trailer = b""
    if bands is not None:
        bands = _bands.as_bands(bands, model.n_features_in_)
        trailer = _bands.record_line(bands)
    _core.Model(model.n_features_in_, classes, title).write(path, trailer.decode("utf-8"))
