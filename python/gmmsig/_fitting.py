"""Steps shared by the estimators: parameter checks, sample weights, the covariance floor, one
mixture's fit (by the library's estimation, or a single Gaussian where the data is too small for
it), and the library's texts sent to the ``gmmsig`` logger."""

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
    one thread), 0 for all cores, else the count."""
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


# Rows per step of the whole-data passes below, so that their temporaries stay small.
_ROWS = 1 << 16


def all_integers(X):
    """Whether every value of X is an integer."""
    return all(np.array_equal(part, np.floor(part)) for part in _parts(X))


def _parts(X):
    for first in range(0, X.shape[0], _ROWS):
        yield X[first:first + _ROWS]


def weighted_moments(X, w, total):
    """The weighted mean and variance of every band, in two passes of bounded memory."""
    mean = sum(w[i:i + _ROWS] @ part for i, part in zip(range(0, len(w), _ROWS), _parts(X)))
    mean = mean / total
    variance = sum(w[i:i + _ROWS] @ ((part - mean) ** 2)
                   for i, part in zip(range(0, len(w), _ROWS), _parts(X)))
    return mean, variance / total


def resolve_cov_floor(cov_floor, X, w):
    """The floor added to every covariance diagonal. 'auto': 1/12 when every value is an integer
    (the variance of rounding to integers, as gmmfit uses), otherwise 1e-6 times the mean of the
    bands' weighted variances, or 1e-6 when no band varies."""
    if not isinstance(cov_floor, str):
        return float(cov_floor)
    if all_integers(X):
        return 1.0 / 12.0
    total = w.sum()
    if not (total > 0 and np.isfinite(total)):
        return 1e-6  # the fit refuses such weights
    scale = float(np.mean(weighted_moments(X, w, total)[1]))
    return 1e-6 * scale if scale > 0 and np.isfinite(scale) else 1e-6


def far_offset(X, w, total):
    """Where some band's mean lies more than 1000 of its standard deviations from 0, the
    estimation's pooled covariance (a mean of squares minus a squared mean) would lose the
    spread: such data is estimated about an offset, added back to the means afterwards (the
    covariances do not change). The offset is the weighted mean, rounded to an integer for
    integer data so that the samples stay integers. None where no band is that far."""
    mean, variance = weighted_moments(X, w, total)
    if not np.any(np.abs(mean) > 1e3 * np.sqrt(variance)):
        return None
    if all_integers(X):
        mean = np.round(mean)
    return mean


def fit_one(X, w, n_components, order, covariance_type, cov_floor, n_threads, what="the data"):
    """Fits one mixture to rows X with weights w. Returns a dict with "weights", "means",
    "covariances" (always full matrices), "rissanen_path" ((n, value) rows) and "estimated"
    (False for the single-Gaussian fit)."""
    n, d = X.shape
    if n < 2:
        raise ValueError(
            f"n_samples={n} in {what}: a Gaussian needs at least 2 samples"
        )
    total = float(w.sum())
    if not total > 0:
        raise ValueError(f"{what}: every sample_weight is 0; a fit needs samples of positive weight")
    if not np.isfinite(total):
        raise ValueError(f"the sample weights of {what} add up to more than the largest double")
    full = covariance_type == "full"
    cap = _core.data_bound(d, n, full) // 2
    if cap < 1:
        # Too few samples for the estimation's data bound: the maximum-likelihood Gaussian of the
        # weighted samples, floor added to its diagonal.
        mean = (w @ X) / total
        centred = X - mean
        cov = (centred * w[:, None]).T @ centred / total
        if not full:
            cov = np.diag(np.diag(cov))
        cov = cov + cov_floor * np.eye(d)
        return {
            "weights": np.ones(1),
            "means": mean[None, :],
            "covariances": cov[None, :, :],
            "rissanen_path": np.empty((0, 2)),
            "estimated": False,
        }
    start = max(n_components, order or 0)
    if start > cap:
        logger.info(
            "%s: %d samples support at most %d starting components", what, n, cap
        )
        start = cap
    desired = min(order, start) if order else 0
    offset = far_offset(X, w, total)
    result = _core.fit_mixture(
        X if offset is None else X - offset, w, start, desired, full, cov_floor,
        library_threads(n_threads),
    )
    if offset is not None:
        result["means"] += offset
    log_texts(result["messages"])
    path = np.array(result["path"], dtype=np.float64).reshape(-1, 2)
    if len(result["weights"]) == 0:
        raise ValueError(f"the estimation kept no component for {what}")
    return {
        "weights": result["weights"],
        "means": result["means"],
        "covariances": result["covariances"],
        "rissanen_path": path,
        "estimated": True,
    }


def check_model(fit, what):
    """Raises ValueError when a fitted model cannot score: values that are not finite."""
    for key in ("weights", "means", "covariances"):
        if not np.all(np.isfinite(fit[key])):
            raise ValueError(
                f"the fit of {what} has values that are not numbers (a band without variance?);"
                " give cov_floor a positive value"
            )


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
