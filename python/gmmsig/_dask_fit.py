"""Gaussian mixtures estimated from dask arrays whose samples need not fit in one process.

The library's own estimation (seeding, EM refinement, merging, Rissanen order selection) runs on
the driver; every pass over the samples is a set of chunk tasks whose partial sums are combined on
the driver in chunk order, one chunk after the other. The fitted estimators are ordinary
GaussianMixture and MixtureClassifier objects (predict in memory or through gmmsig.dask.predict).
"""

import concurrent.futures
import logging

import dask
import dask.array as da
import numpy as np

from . import _core
from . import _fitting
from ._classifier import MixtureClassifier as _MixtureClassifier
from ._mixture import GaussianMixture as _GaussianMixture
from ._mixture import restore_on_failure

logger = logging.getLogger("gmmsig")

# Memberships kept between a pass's two rounds when keep_memberships is "auto" and no cluster
# reports its memory: at most this many bytes in all.
_KEEP_BYTES = 1 << 30


def _check_keep(keep):
    if not (keep == "auto" or isinstance(keep, bool)):
        raise ValueError(f"keep_memberships must be 'auto', True or False, got {keep!r}")


def _known_chunks(a):
    """a with its chunk sizes computed where they are unknown (an array filtered by a mask)."""
    if any(np.isnan(size) for sizes in a.chunks for size in sizes):
        a = a.compute_chunk_sizes()
    return a


def _as_samples(X):
    """X as a 2-D float64 dask array with its columns in one chunk and known chunk sizes."""
    X = da.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"Expected 2D array, got {X.ndim}D array instead")
    X = _known_chunks(X)
    if X.shape[1] < 1:
        raise ValueError("X has no features")
    if X.dtype != np.float64:
        X = X.astype(np.float64)
    return X.rechunk({1: -1})


def _as_rows_like(v, X, what):
    """A 1-D array of one value per row of X, as a dask array chunked like X's rows."""
    v = da.asarray(v)
    if v.ndim != 1:
        raise ValueError(f"{what} must be 1D")
    v = _known_chunks(v)
    if not np.isnan(v.shape[0]) and not np.isnan(X.shape[0]) and v.shape[0] != X.shape[0]:
        raise ValueError(f"{what} has {v.shape[0]} entries, X {X.shape[0]} rows")
    return v.rechunk({0: X.chunks[0]})


def _as_weights(sample_weight, X):
    if sample_weight is None:
        return da.ones(X.shape[0], chunks=(X.chunks[0],), dtype=np.float64)
    return _as_rows_like(sample_weight, X, "sample_weight").astype(np.float64)


def _contiguous(block, offset=None):
    block = np.ascontiguousarray(block, dtype=np.float64)
    return block if offset is None else np.ascontiguousarray(block - offset)


def _combined(parts):
    """The chunks' sums added one after the other, in chunk order."""
    total = parts[0]
    for part in parts[1:]:
        total = _core.combine_sums(total, part)
    return total


def _summary_task(X, w):
    X, w = _contiguous(X), _contiguous(w)
    summary = _core.chunk_summary(X, w)
    summary["total"] = float(np.sum(w))  # as the in-memory classifier adds a class's weights
    return summary


def _centred_task(X, w, mean):
    return _core.centred_sums(_contiguous(X), _contiguous(w), mean)


def _seed_task(X, w, offset):
    return _core.seed_sums(_contiguous(X, offset), _contiguous(w))


def _expectation_task(params, X, w, offset, keep):
    return _core.expectation_sums(params, _contiguous(X, offset), _contiguous(w), keep)


def _covariance_task(params, model, expectation, X, w, offset, memberships):
    return _core.covariance_sums(params, model, expectation, _contiguous(X, offset),
                                 _contiguous(w), memberships)


class _Chunks:
    """One mixture's samples as chunks of rows (delayed blocks of X and w), with the sums of the
    pre-pass: counts, weight sum, band sums; refused when a value is not finite."""

    def __init__(self, X, w, what):
        self.X, self.w, self.what = X, w, what
        self.x_blocks = list(X.to_delayed().ravel())
        self.w_blocks = list(w.to_delayed().ravel())
        self.nbands = X.shape[1]
        summaries = dask.compute(*[dask.delayed(_summary_task)(x, v)
                                   for x, v in zip(self.x_blocks, self.w_blocks)])
        for summary in summaries:
            if summary["nan"]:
                raise ValueError("Input X contains NaN.")
            if summary["inf"]:
                raise ValueError("Input X contains infinity.")
        first = 0
        for summary in summaries:
            if summary["bad_weight"] >= 0:
                raise ValueError("sample_weight holds a negative value or one that is not"
                                 f" finite (sample {first + summary['bad_weight']})")
            first += summary["n"]
        self.counts = [s["n"] for s in summaries]
        self.starts = np.concatenate([[0], np.cumsum(self.counts)]).astype(np.int64)
        self.nsamples = int(self.starts[-1])
        self.integers = all(s["integers"] for s in summaries)
        weight_sum = summaries[0]["weight_sum"]
        band_sums = summaries[0]["band_sums"]
        total = summaries[0]["total"]
        for s in summaries[1:]:
            weight_sum = weight_sum + s["weight_sum"]
            band_sums = _core.combine_sums(band_sums, s["band_sums"])
            total = total + s["total"]
        self.weight_sum, self.band_sums, self.total = weight_sum, band_sums, total
        self.offset = None

    def blocks(self):
        return zip(self.x_blocks, self.w_blocks)

    def moments(self):
        """The weighted mean and variance of every band (library sums in chunk order)."""
        mean = self.band_sums / self.weight_sum
        parts = dask.compute(*[dask.delayed(_centred_task)(x, v, mean) for x, v in self.blocks()])
        return mean, _combined(parts) / self.weight_sum

    def compute(self):
        """The samples and weights in memory (for a class too small for the estimation)."""
        X, w = dask.compute(self.X, self.w)
        return np.ascontiguousarray(X, dtype=np.float64), np.ascontiguousarray(w, dtype=np.float64)


def _resolve_floor(cov_floor, chunks):
    """The 'auto' floor of the in-memory estimators from the pre-pass: 1/12 for integer data,
    else 1e-6 times the mean of the bands' weighted variances (1e-6 when no band varies)."""
    if not isinstance(cov_floor, str):
        return float(cov_floor)
    if chunks.integers:
        return 1.0 / 12.0
    if not (chunks.weight_sum > 0 and np.isfinite(chunks.weight_sum)):
        return 1e-6
    scale = float(np.mean(chunks.moments()[1]))
    return 1e-6 * scale if scale > 0 and np.isfinite(scale) else 1e-6


def _far_offset(chunks):
    """The in-memory estimators' offset for data far from zero (see _fitting.far_offset), from
    the pre-pass's moments; None where no band is that far."""
    mean, variance = chunks.moments()
    if not np.any(np.abs(mean) > 1e3 * np.sqrt(variance)):
        return None
    return np.round(mean) if chunks.integers else mean


def _keep(keep, nsamples, ncomponents):
    if keep != "auto":
        return keep
    need = 8 * nsamples * ncomponents
    try:
        from distributed import get_client

        workers = get_client().scheduler_info()["workers"].values()
        limit = sum(w.get("memory_limit", 0) for w in workers) // 4
    except (ImportError, ValueError):
        limit = _KEEP_BYTES
    return need <= (limit or _KEEP_BYTES)


class _Passes:
    """The functions through which the library's estimation sees the chunks: every call builds
    one task per chunk and combines their sums in chunk order."""

    def __init__(self, chunks, offset, keep):
        self.chunks, self.offset, self.keep = chunks, offset, keep
        self.kept = None  # round 1's results, held by the scheduler until round 2
        self.passes = 0

    def seed_sums(self):
        parts = dask.compute(*[dask.delayed(_seed_task)(x, v, self.offset)
                               for x, v in self.chunks.blocks()])
        return _combined(parts)

    def rows(self, positions):
        rows = np.asarray(self.chunks.X[np.asarray(positions, dtype=np.int64)].compute())
        return _contiguous(rows, self.offset)

    def expectation_sums(self, params):
        tasks = [dask.delayed(_expectation_task, nout=2)(params, x, v, self.offset, self.keep)
                 for x, v in self.chunks.blocks()]
        if self.keep:
            self.kept = dask.persist(*tasks)
            parts = dask.compute(*[t[0] for t in self.kept])
        else:
            parts = [p[0] for p in dask.compute(*tasks)]
        total = _combined(parts)
        self.passes += 1
        logger.info("%s: pass %d, %d components, log-likelihood %r", self.chunks.what,
                    self.passes, len(params["pi"]), float(total[0]))
        return total

    def covariance_sums(self, params, model, expectation):
        memberships = [t[1] for t in self.kept] if self.kept is not None else [None] * len(
            self.chunks.x_blocks)
        parts = dask.compute(*[
            dask.delayed(_covariance_task)(params, model, expectation, x, v, self.offset, m)
            for (x, v), m in zip(self.chunks.blocks(), memberships)
        ])
        self.kept = None
        return _combined(parts)


def _fit_chunks(chunks, params, floor):
    """One mixture from the chunks: the in-memory estimators' fit_one over chunk tasks. Returns
    the fit dict of fit_one."""
    n, d, what = chunks.nsamples, chunks.nbands, chunks.what
    if n < 2:
        raise ValueError(f"n_samples={n} in {what}: a Gaussian needs at least 2 samples")
    total = chunks.weight_sum
    if not total > 0:
        raise ValueError(f"{what}: every sample_weight is 0; a fit needs samples of positive weight")
    if not np.isfinite(total):
        raise ValueError(f"the sample weights of {what} add up to more than the largest double")
    full = params["covariance_type"] == "full"
    cap = _core.data_bound(d, n, full) // 2
    if cap < 1:
        # Too few samples for the estimation: they fit in memory, and the in-memory rule applies.
        X, w = chunks.compute()
        return _fitting.fit_one(X, w, params["n_components"], params["order"],
                                params["covariance_type"], floor, params["n_threads"], what)
    order = params["order"]
    start = max(params["n_components"], order or 0)
    if start > cap:
        logger.info("%s: %d samples support at most %d starting components", what, n, cap)
        start = cap
    desired = min(order, start) if order else 0
    offset = _far_offset(chunks)
    passes = _Passes(chunks, offset, _keep(params["keep_memberships"], n, start))
    result = _core.fit_from_source(
        d, n, total, start, desired, full, floor, passes.seed_sums, passes.rows,
        passes.expectation_sums, passes.covariance_sums,
    )
    if offset is not None:
        result["means"] += offset
    _fitting.log_texts(result["messages"])
    if len(result["weights"]) == 0:
        raise ValueError(f"the estimation kept no component for {what}")
    return {
        "weights": result["weights"],
        "means": result["means"],
        "covariances": result["covariances"],
        "rissanen_path": np.array(result["path"], dtype=np.float64).reshape(-1, 2),
        "estimated": True,
    }


def _mixture_of(fit, params, n_features):
    """An ordinary fitted GaussianMixture of a fit dict."""
    mixture = _GaussianMixture.from_arrays(
        fit["weights"], fit["means"], fit["covariances"],
        **{k: params[k] for k in ("n_components", "order", "covariance_type", "cov_floor",
                                  "n_threads")},
    )
    mixture.rissanen_path_ = fit["rissanen_path"]
    mixture.n_features_in_ = n_features
    return mixture


class GaussianMixture(_GaussianMixture):
    """gmmsig.GaussianMixture fitted from a dask array of samples (and dask or numpy weights).

    The parameters are those of gmmsig.GaussianMixture, and keep_memberships: whether a pass
    keeps each chunk's memberships (n_samples x n_components doubles in all) on the workers
    between its two rounds (True), or recomputes them in the second round (False, one more
    expectation step per pass); "auto" keeps them when they take at most a quarter of the
    cluster's memory (1 GiB without a distributed client).

    The result is an ordinary fitted GaussianMixture. For a given chunking it is the same bits
    whatever the workers, threads and task placement; with one chunk it is the in-memory fit's,
    bit for bit (see docs/python.md for 'auto' floors of data that are not integers)."""

    def __init__(self, n_components=12, *, order=None, covariance_type="full", cov_floor="auto",
                 n_threads=None, keep_memberships="auto"):
        super().__init__(n_components, order=order, covariance_type=covariance_type,
                         cov_floor=cov_floor, n_threads=n_threads)
        self.keep_memberships = keep_memberships

    @restore_on_failure
    def fit(self, X, y=None, sample_weight=None):
        """Estimates the mixture from the rows of the dask array X (n_samples, n_features).
        Returns self."""
        _fitting.check_params(self)
        _check_keep(self.keep_memberships)
        X = _as_samples(X)
        chunks = _Chunks(X, _as_weights(sample_weight, X), "the data")
        floor = _resolve_floor(self.cov_floor, chunks)
        fit = _fit_chunks(chunks, self.get_params(), floor)
        fitted = _mixture_of(fit, self.get_params(), X.shape[1])
        self.__dict__.update({k: v for k, v in fitted.__dict__.items()
                              if k not in self.get_params()})
        return self


class MixtureClassifier(_MixtureClassifier):
    """gmmsig.MixtureClassifier fitted from a dask array of samples with dask or numpy labels
    (and weights): one GaussianMixture fit per class, as gmmsig.dask.GaussianMixture fits, the
    classes side by side on the driver (their chunk tasks share the cluster). The parameters are
    the in-memory classifier's and keep_memberships. The result is an ordinary fitted
    MixtureClassifier."""

    def __init__(self, n_components=12, *, order=None, covariance_type="full", cov_floor="auto",
                 priors=None, n_threads=None, keep_memberships="auto"):
        super().__init__(n_components, order=order, covariance_type=covariance_type,
                         cov_floor=cov_floor, priors=priors, n_threads=n_threads)
        self.keep_memberships = keep_memberships

    @restore_on_failure
    def fit(self, X, y, sample_weight=None):
        """Fits one mixture per class from the rows of the dask array X with labels y. Returns
        self."""
        _fitting.check_params(self)
        _check_keep(self.keep_memberships)
        X = _as_samples(X)
        y = _as_rows_like(y, X, "y")
        w = _as_weights(sample_weight, X)
        everything = _Chunks(X, w, "the data")
        floor = _resolve_floor(self.cov_floor, everything)
        classes = np.asarray(da.unique(y).compute())
        if len(classes) == 0:
            raise ValueError("y holds no labels")
        # The rows of every class per chunk, counted from the labels alone.
        counts = np.array(dask.compute(*[
            dask.delayed(lambda b: np.array([np.count_nonzero(b == c) for c in classes]))(b)
            for b in y.to_delayed().ravel()
        ])).reshape(-1, len(classes))
        params = dict(self.get_params(), priors=None)

        def fit_class(c):
            label = classes[c]
            rows = y == label
            Xc = da.Array(X[rows].dask, X[rows].name,
                          (tuple(int(k) for k in counts[:, c]), X.chunks[1]), meta=X._meta)
            wc = w[rows]
            wc = da.Array(wc.dask, wc.name, (tuple(int(k) for k in counts[:, c]),), meta=w._meta)
            chunks = _Chunks(Xc, wc, f"class {label!r}")
            fit = _fit_chunks(chunks, params, floor)
            return _mixture_of(fit, params, X.shape[1]), chunks.total

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(classes)) as pool:
            fitted = list(pool.map(fit_class, range(len(classes))))
        self.priors_ = self._resolve_priors(np.array([t for _, t in fitted]), len(classes))
        self.classes_ = classes
        self.mixtures_ = [m for m, _ in fitted]
        self.n_features_in_ = X.shape[1]
        self._build()
        return self
