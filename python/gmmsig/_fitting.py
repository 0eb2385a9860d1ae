"""Steps shared by the estimators: parameter checks, sample weights, the fit of a set of classes
by the library's fitting entry (the frame, floor, seeds, small classes and model checks are the
library's, as in gmmfit), and the library's texts sent to the ``gmmsig`` logger."""

import logging
import numbers

import numpy as np

from . import _core

logger = logging.getLogger("gmmsig")

COVARIANCE_TYPES = ("full", "diag")


def log_texts(texts, level=logging.INFO):
    for text in texts:
        text = text.strip()
        if text:
            logger.log(level, "%s", text)


def check_params(est):
    """Raises ValueError for a parameter of est that the estimation cannot take."""
    n = est.n_components
    if not isinstance(n, numbers.Integral) or isinstance(n, bool) or n < 1:
        raise ValueError(f"n_components must be a positive integer, got {n!r}")
    order = est.order
    if order is not None and (
        not isinstance(order, numbers.Integral) or isinstance(order, bool) or order < 1
    ):
        raise ValueError(f"order must be None or a positive integer, got {order!r}")
    if est.covariance_type not in COVARIANCE_TYPES:
        raise ValueError(
            f"covariance_type must be one of {COVARIANCE_TYPES}, got {est.covariance_type!r}"
        )
    floor = est.cov_floor
    if not (isinstance(floor, str) and floor == "auto"):
        if (
            not isinstance(floor, numbers.Real)
            or isinstance(floor, bool)
            or not np.isfinite(floor)
            or floor < 0
        ):
            raise ValueError(f"cov_floor must be 'auto' or a finite number >= 0, got {floor!r}")
    threads = est.n_threads
    if threads is not None and (
        not isinstance(threads, numbers.Integral) or isinstance(threads, bool) or threads < 0
    ):
        raise ValueError(f"n_threads must be None or an integer >= 0, got {threads!r}")


def library_threads(n_threads):
    """The extension's thread argument: -1 for the library's default (GMMSIG_NUM_THREADS, else
    every core), 0 for all cores, else the count."""
    return -1 if n_threads is None else int(n_threads)


def check_weights(sample_weight, n_samples):
    """Weights as a new float64 array: one per sample, finite and not negative; ones for None."""
    if sample_weight is None:
        return np.ones(n_samples, dtype=np.float64)
    if isinstance(sample_weight, numbers.Number):
        return np.full(n_samples, float(sample_weight), dtype=np.float64)
    try:
        w = np.array(sample_weight, dtype=np.float64, order="C")
    except (TypeError, ValueError) as error:
        raise ValueError(f"sample_weight must be an array of numbers: {error}") from None
    if w.ndim != 1:
        raise ValueError("Sample weights must be 1D array or scalar")
    if w.shape != (n_samples,):
        raise ValueError(
            f"sample_weight.shape == {w.shape}, expected {(n_samples,)}!"
        )
    bad = ~np.isfinite(w)
    if bad.any():
        raise ValueError(f"sample_weight holds a value that is not finite (sample {np.argmax(bad)})")
    if (w < 0).any():
        raise ValueError(f"sample_weight holds a negative value (sample {np.argmax(w < 0)})")
    return w


_LEVELS = {"note": logging.INFO, "warning": logging.WARNING, "error": logging.ERROR}


def _log_fit_messages(messages):
    for level, text in messages:
        logger.log(_LEVELS[level], "%s", text)


def fit_classes(X, classes, labels, w, est):
    """Fits one mixture per class with the library's fitting entry (the one gmmfit calls, with
    every sample kept): row i of X with weight w[i] belongs to class classes[i], a position into
    labels, which name the classes in messages. est gives n_components, order, covariance_type,
    cov_floor and n_threads. Returns (fits, priors): per class a dict with "weights", "means",
    "covariances" (always full matrices), "rissanen_path" ((n, value) rows), "single_gaussian" and
    "kept_start", and each class's share of the weights. The library's texts go to the logger; a
    refused fit raises ValueError with its reasons."""
    floor = -1.0 if isinstance(est.cov_floor, str) else float(est.cov_floor)
    try:
        result = _core.fit_classes(
            X, np.asarray(classes, dtype=np.int64), w, list(labels), int(est.n_components),
            int(est.order or 0), est.covariance_type == "diag", floor,
            library_threads(est.n_threads),
        )
    except ValueError as error:
        _log_fit_messages(m for m in getattr(error, "messages", []) if m[0] != "error")
        raise ValueError(str(error)) from None
    _log_fit_messages(result["messages"])
    return result["classes"], result["priors"]


def check_model(fit, what):
    """Raises ValueError when a fitted model cannot score: values that are not finite."""
    for key in ("weights", "means", "covariances"):
        if not np.all(np.isfinite(fit[key])):
            raise ValueError(
                f"the fit of {what} has values that are not numbers (a band without variance?);"
                " give cov_floor a positive value"
            )


def check_arrays(weights, means, covariances, what):
    """Raises ValueError naming what is wrong when weights (k,), means (k, d) and full
    covariances (k, d, d) are not a mixture that can score: no component, weights that are not
    finite, negative or all 0, means or covariances that are not finite, a covariance that is
    not exactly symmetric or not positive definite."""
    k = len(weights)
    if k == 0:
        raise ValueError(f"{what}: a mixture needs at least one component")
    if not np.all(np.isfinite(weights)):
        raise ValueError(f"{what}: component {_first(~np.isfinite(weights))} has a weight that is"
                         " not a finite number")
    if (weights < 0).any():
        raise ValueError(f"{what}: component {_first(weights < 0)} has a negative weight")
    if not weights.max() > 0:
        raise ValueError(f"{what}: every weight is 0")
    for name, values in (("mean", means), ("covariance", covariances)):
        bad = ~np.isfinite(values.reshape(k, -1)).all(axis=1)
        if bad.any():
            raise ValueError(f"{what}: component {_first(bad)} has a {name} value that is not a"
                             " finite number")
    # Exactly: the library's preparation takes no other covariance.
    asymmetric = (covariances != covariances.transpose(0, 2, 1)).any(axis=(1, 2))
    if asymmetric.any():
        raise ValueError(f"{what}: component {_first(asymmetric)} has a covariance that is not"
                         " symmetric")
    # The library's check of a kept model (weights checked above).
    why = _core.model_fault(np.ones(k), means, covariances)
    if why:
        raise ValueError(f"{what}: {why}")


def _first(mask):
    return int(np.argmax(mask)) + 1


def build_model(nbands, classes, title=""):
    """A prepared library model; warnings of the preparation go to the logger."""
    model = _core.Model(nbands, classes, title)
    log_texts(model.warnings, logging.WARNING)
    return model


def check_prepared(model, what):
    for cls in model.classes():
        if not np.all(np.isfinite(cls["log_consts"])):
            raise ValueError(
                f"the fit of {what} has a covariance that is not positive definite;"
                " give cov_floor a larger value"
            )
