"""Gaussian mixtures estimated from dask arrays whose samples need not fit in one process.

The library's own estimation (seeding, EM refinement, merging, Rissanen order selection) runs on
the driver; every pass over the samples is a set of chunk tasks whose partial sums are combined on
the driver in chunk order, one chunk after the other. The fitted estimators are ordinary
GaussianMixture and MixtureClassifier objects (predict in memory or through gmmsig.dask.predict).
"""

import concurrent.futures
import gc
import logging
import threading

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


class _Frame:
    """The fitting library's frame (application/fitting: choose_frame, to_frame, from_frame), from
    the chunks' sums: the estimation sees y = (x - offset) * 2^-exponent band by band, with the
    covariance floor in those units."""

    def __init__(self, offset, exponent, cov_floor):
        self.offset = np.asarray(offset, dtype=np.float64)
        self.exponent = np.asarray(exponent, dtype=np.int32)
        self.cov_floor = float(cov_floor)
        # A multiplication by 2^-e where that power is a normal double (what ldexp gives too).
        self.factor = np.where((-self.exponent >= -1022) & (-self.exponent <= 1023),
                               np.ldexp(1.0, -self.exponent), 0.0)
        self.scaled = bool(np.any(self.exponent != 0))
        self.normal = bool(np.all(self.factor != 0.0))

    def to_frame(self, X):
        d = X - self.offset
        if not self.scaled:
            return d
        if self.normal:
            d *= self.factor  # in place: one new array a chunk, not two
            return d
        return np.where(self.factor != 0.0, d * self.factor, np.ldexp(d, -self.exponent))

    def from_frame(self, means, covariances):
        means = np.ldexp(means, self.exponent) + self.offset
        covariances = np.ldexp(covariances, self.exponent[:, None] + self.exponent[None, :])
        return means, covariances


def _contiguous(block, frame=None):
    block = np.ascontiguousarray(block, dtype=np.float64)
    return block if frame is None else np.ascontiguousarray(frame.to_frame(block))


_task_buffers = threading.local()


def _framed_in_scratch(block, frame):
    """A chunk task's block moved into the frame (frame None: as it is) in a buffer of the worker
    thread kept from task to task: the tasks that read their chunk again in every round need it
    only while they run, and fresh pages for every task cost more than the move itself. The same
    bits as _contiguous."""
    block = np.ascontiguousarray(block, dtype=np.float64)
    if frame is None:
        return block
    if frame.scaled and not frame.normal:
        return _contiguous(block, frame)
    buffer = getattr(_task_buffers, "frame", None)
    if buffer is None or buffer.size < block.size:
        buffer = _task_buffers.frame = None
        buffer = _task_buffers.frame = np.empty(max(block.size, 1))
    out = buffer[:block.size].reshape(block.shape)
    np.subtract(block, frame.offset, out=out)
    if frame.scaled:
        out *= frame.factor
    return out


def _combined(parts):
    """The chunks' sums added one after the other, in chunk order."""
    total = parts[0]
    for part in parts[1:]:
        total = _core.combine_sums(total, part)
    return total


def _class_order(labels, classes):
    """The rows of a chunk class by class, each class's in row order (None: one class)."""
    if labels is None:
        return None
    labels = np.asarray(labels)
    return np.concatenate([np.flatnonzero(labels == c) for c in classes]).astype(np.int64)


def _summary_task(X, w):
    return _core.chunk_summary(_contiguous(X), _contiguous(w))


def _frame_sums_task(X, labels, classes):
    return _core.frame_sums(_contiguous(X), _class_order(labels, classes))


def _frame_squares_task(X, labels, classes, mean):
    return _core.frame_squares(_contiguous(X), _class_order(labels, classes), mean)


def _class_weights_task(w, labels, classes):
    """Each class's weights added in row order (as the fitting's draw adds them)."""
    w, labels = np.asarray(w, dtype=np.float64), np.asarray(labels)
    totals = []
    for c in classes:
        total = 0.0
        for v in w[labels == c]:
            total += float(v)
        totals.append(total)
    return np.array(totals)


def _task_threads(n_threads):
    """The threads of a chunk task's context: n_threads as given (0: every core), and for None
    one, since the workers' own threads run chunks side by side."""
    return 1 if n_threads is None else int(n_threads)


def _seed_task(X, w, frame, threads):
    return _core.seed_sums(_contiguous(X, frame), _contiguous(w), threads)


def _expectation_task(params, X, w, frame, keep, threads):
    # Without kept memberships nothing of the framed block outlives the task.
    X = _contiguous(X, frame) if keep else _framed_in_scratch(X, frame)
    return _core.expectation_sums(params, X, _contiguous(w), keep, threads)


def _covariance_task(params, model, expectation, X, w, frame, memberships, threads):
    return _core.covariance_sums(params, model, expectation, _framed_in_scratch(X, frame),
                                 _contiguous(w), memberships, threads)


def _as_vectors(Y):
    """The rows of a 2-D float64 array as single values compared byte for byte."""
    Y = np.ascontiguousarray(Y, dtype=np.float64)
    return Y.view(np.dtype((np.void, 8 * Y.shape[1]))).ravel()


def _buckets_of(vectors, nbuckets):
    """The bucket of every vector (void rows): a hash of its bytes, so that equal vectors, and
    only they need to, meet in one bucket."""
    words = np.frombuffer(vectors.tobytes(), dtype=np.uint64).reshape(
        len(vectors), vectors.dtype.itemsize // 8)
    h = np.full(len(vectors), 0xCBF29CE484222325, dtype=np.uint64)
    with np.errstate(over="ignore"):
        for column in words.T:
            h = (h ^ column) * np.uint64(0x100000001B3)
            h ^= h >> np.uint64(29)
    return (h % np.uint64(nbuckets)).astype(np.int64)


def _candidates_task(X, frame, seeded, held, first_row, nbuckets):
    """The chunk's first occurrences of the vectors no seed holds, outside the seeded rows, as
    nbuckets parts (a vector's bucket from its bytes): each (global positions in row order,
    their vectors in the frame)."""
    vectors = _as_vectors(frame.to_frame(np.asarray(X, dtype=np.float64)))
    free = np.ones(len(vectors), dtype=bool)
    free[seeded] = False
    for h in held:
        free &= vectors != h
    rows = np.flatnonzero(free)
    _, first = np.unique(vectors[rows], return_index=True)
    rows = rows[np.sort(first)]
    vectors = vectors[rows]
    buckets = _buckets_of(vectors, nbuckets)
    return tuple((rows[buckets == b] + first_row, vectors[buckets == b])
                 for b in range(nbuckets))


def _bucket_firsts_task(*parts):
    """The positions, ascending, of the first occurrence of every vector of one bucket over all
    chunks (parts in chunk order, each in row order)."""
    positions = np.concatenate([p for p, _ in parts]).astype(np.int64)
    vectors = np.concatenate([v for _, v in parts])
    _, first = np.unique(vectors, return_index=True)
    return np.sort(positions[first])


def _chunk_counts_task(offsets, *bucket_positions):
    """How many of the buckets' positions every chunk holds."""
    counts = np.zeros(len(offsets) - 1, dtype=np.int64)
    for positions in bucket_positions:
        counts += np.diff(np.searchsorted(positions, offsets))
    return counts


def _inside_task(positions, lo, hi):
    return positions[(positions >= lo) & (positions < hi)]


def _ranked_task(ranks, *slices):
    """The positions of the given ranks among the slices' positions, in ascending order."""
    return np.sort(np.concatenate(slices))[np.asarray(ranks, dtype=np.int64)]


def _patched_task(block, rows, values):
    """The chunk with rows replaced by values (the seeds' spreading)."""
    block = np.array(block, dtype=np.float64, copy=True)
    block[rows] = values
    return block


def _ilogb(v):
    return int(np.frexp(v)[1]) - 1


def _choose_frame(x_blocks, y_blocks, classes, integers, cov_floor):
    """The frame of all samples (classes in class order, each in sample order), unweighted, as
    the fitting library chooses it, its sums combined in chunk order."""
    explicit = -1.0 if isinstance(cov_floor, str) else float(cov_floor)
    floor = explicit if explicit >= 0 else (1.0 / 12.0 if integers else 1.0 / (1 << 20))
    scale = explicit < 0 and not integers
    y_blocks = y_blocks or [None] * len(x_blocks)
    parts = [p for p in dask.compute(*[dask.delayed(_frame_sums_task)(x, y, classes)
                                       for x, y in zip(x_blocks, y_blocks)]) if p["count"] > 0]
    nb = len(parts[0]["first"])
    first = parts[0]["first"]
    constant = np.logical_and.reduce([p["constant"] & (p["first"] == first) for p in parts])
    sums = _combined([p["sums"] for p in parts])
    count = float(sum(p["count"] for p in parts))
    mean = sums / count
    squares = _combined(list(dask.compute(*[dask.delayed(_frame_squares_task)(x, y, classes, mean)
                                            for x, y in zip(x_blocks, y_blocks)])))
    offset, exponent = np.zeros(nb), np.zeros(nb, dtype=np.int32)
    for b in range(nb):
        if constant[b]:
            offset[b] = first[b]
            continue
        sd = float(np.sqrt(squares[b] / count))
        if integers:
            offset[b] = np.rint(mean[b])
            continue
        e = _ilogb(sd) if sd > 0.0 and np.isfinite(sd) else 0
        offset[b] = np.ldexp(np.rint(np.ldexp(mean[b], -e)), e)
        if scale:
            exponent[b] = e
    return _Frame(offset, exponent, floor)


def _weighted_gaussian(X, w, weight_sum, cov_floor, diagonal):
    """The fitting library's single Gaussian of a class too small for the estimation (every sum
    in row order), in the frame's units."""
    n, d = X.shape
    mean = np.zeros(d)
    for a in range(d):
        total = 0.0
        for i in range(n):
            total += float(w[i]) * float(X[i, a])
        mean[a] = total / weight_sum
    cov = np.zeros((d, d))
    for a in range(d):
        for b in range(a + 1):
            total = 0.0
            if a == b or not diagonal:
                for i in range(n):
                    total += (float(w[i]) * (float(X[i, a]) - mean[a])) * (float(X[i, b]) - mean[b])
            v = total / weight_sum if a == b or not diagonal else 0.0
            cov[a, b] = cov[b, a] = v
        cov[a, a] += cov_floor
    return mean, cov


class _Chunks:
    """One mixture's samples as chunks of rows (delayed blocks of X and w), with the pre-pass's
    counts, weight sum (in sample order, chunks in order) and integer check; refused when a value
    is not finite or a weight negative."""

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
        self.moved = {}  # position: the row the seeds' spreading moved there
        self.nsamples = int(sum(self.counts))
        self.integers = all(s["integers"] for s in summaries)
        weight_sum = summaries[0]["weight_sum"]
        for s in summaries[1:]:
            weight_sum = weight_sum + s["weight_sum"]
        self.weight_sum = weight_sum

    def blocks(self):
        return zip(self.x_blocks, self.w_blocks)

    def compute(self):
        """The samples and weights in memory (for a class too small for the estimation)."""
        X, w = dask.compute(self.X, self.w)
        return np.ascontiguousarray(X, dtype=np.float64), np.ascontiguousarray(w, dtype=np.float64)


def _keep(keep, nsamples, ncomponents, nbands):
    if keep != "auto":
        return keep
    need = 8 * nsamples * (ncomponents + nbands)
    try:
        from distributed import get_client

        workers = get_client().scheduler_info()["workers"].values()
        limit = sum(w.get("memory_limit", 0) for w in workers) // 4
    except (ImportError, ValueError):
        limit = _KEEP_BYTES
    return need <= (limit or _KEEP_BYTES)


def _spread_seeds(chunks, frame, nsubclasses):
    """The fitting library's spreading of the seeds over constant areas, distributed: where the
    evenly spaced seeds (global positions) repeat a vector, samples with other vectors (and their
    weights) swap into the repeated seeds' positions, picked as the library picks them among the
    first occurrences, in sample order, of the vectors no seed holds (a pre-pass: each chunk's
    first occurrences split into buckets by their bytes; every bucket's first occurrences over
    the chunks in chunk order, held on the workers; the driver gets how many every chunk holds
    and asks for the picked ranks alone). The chunks' blocks are replaced by patched ones.
    Returns whether the order changed."""
    positions = np.asarray(_core.seed_positions(chunks.nsamples, nsubclasses), dtype=np.int64)
    if len(positions) == 0:
        return False
    seed_rows = _contiguous(np.asarray(chunks.X[positions].compute()), frame)
    repeated = _core.repeated_seeds(seed_rows)
    if not repeated:
        return False
    offsets = np.concatenate([[0], np.cumsum(chunks.counts)]).astype(np.int64)
    held = list(np.unique(_as_vectors(seed_rows)))
    # A bucket task holds about 1/nbuckets of the distinct vectors; the graph has a part of every
    # chunk for every bucket (chunks x nbuckets small tasks).
    nbuckets = min(len(chunks.x_blocks), 64)
    parts = [
        dask.delayed(_candidates_task, nout=nbuckets)(
            x, frame, positions[(positions >= lo) & (positions < hi)] - lo, held, lo, nbuckets)
        for x, lo, hi in zip(chunks.x_blocks, offsets[:-1], offsets[1:])
    ]
    # Every vector's first occurrence over all chunks, bucket by bucket on the workers: the
    # driver sees only how many fall in every chunk, and the picked positions.
    buckets = dask.persist(*[dask.delayed(_bucket_firsts_task)(*[part[b] for part in parts])
                             for b in range(nbuckets)])
    per_chunk = dask.delayed(_chunk_counts_task)(offsets, *buckets).compute()
    before = np.concatenate([[0], np.cumsum(per_chunk)]).astype(np.int64)
    picks = _core.spread_candidates(int(before[-1]), len(repeated))
    if not picks:
        return False
    ranks = np.asarray(picks, dtype=np.int64)
    owners = np.searchsorted(before, ranks, side="right") - 1
    selections = []
    for c in np.unique(owners):
        lo, hi = int(offsets[c]), int(offsets[c + 1])
        slices = [dask.delayed(_inside_task)(positions, lo, hi) for positions in buckets]
        selections.append(dask.delayed(_ranked_task)(ranks[owners == c] - before[c], *slices))
    candidates = np.concatenate(dask.compute(*selections))  # in rank order: owners ascend
    del buckets
    logger.info("%s: the evenly spaced seeds repeat a sample vector; %d seeds are spread over"
                " other vectors (among %d that no seed holds)", chunks.what, len(repeated),
                int(before[-1]))
    # The swaps in the library's order: source[p] is the sample that ends at position p.
    source = {}
    for k, b in zip(repeated, candidates.tolist()):
        a = int(positions[k])
        source[a], source[b] = source.get(b, b), source.get(a, a)
    moved = sorted(p for p in source if source[p] != p)
    take = np.array([source[p] for p in moved], dtype=np.int64)
    x_values, w_values = dask.compute(chunks.X[take], chunks.w[take])
    moved = np.array(moved, dtype=np.int64)
    for c, (lo, hi) in enumerate(zip(offsets[:-1], offsets[1:])):
        inside = (moved >= lo) & (moved < hi)
        if not inside.any():
            continue
        rows = moved[inside] - lo
        chunks.x_blocks[c] = dask.delayed(_patched_task)(chunks.x_blocks[c], rows,
                                                         np.asarray(x_values)[inside])
        chunks.w_blocks[c] = dask.delayed(_patched_task)(chunks.w_blocks[c], rows,
                                                         np.asarray(w_values)[inside])
    chunks.moved = dict(zip(moved.tolist(), np.asarray(x_values)))
    return True


def _framed_task(X, frame):
    return _contiguous(X, frame)


class _Passes:
    """The functions through which the library's estimation sees the chunks: every call builds
    one task per chunk and combines their sums in chunk order. With keep, every chunk moved into
    the frame is held by the scheduler for the whole fit (the tasks take it as it is); without,
    every task reads its chunk and moves it into the frame."""

    def __init__(self, chunks, frame, keep, threads):
        self.chunks, self.frame, self.keep, self.threads = chunks, frame, keep, threads
        self.kept = None  # round 1's results, held by the scheduler until round 2
        self.passes = 0
        if keep:
            framed = dask.persist(*[dask.delayed(_framed_task)(x, frame)
                                    for x in chunks.x_blocks])
            self.blocks, self.task_frame = list(zip(framed, chunks.w_blocks)), None
        else:
            self.blocks, self.task_frame = list(chunks.blocks()), frame

    def seed_sums(self):
        parts = dask.compute(*[dask.delayed(_seed_task)(x, v, self.task_frame, self.threads)
                               for x, v in self.blocks])
        return _combined(parts)

    def rows(self, positions):
        positions = np.asarray(positions, dtype=np.int64)
        rows = np.array(self.chunks.X[positions].compute(), dtype=np.float64)
        for i, p in enumerate(positions.tolist()):
            if p in self.chunks.moved:
                rows[i] = self.chunks.moved[p]
        return _contiguous(rows, self.frame)

    def expectation_sums(self, params):
        tasks = [dask.delayed(_expectation_task, nout=2)(params, x, v, self.task_frame,
                                                           self.keep, self.threads)
                 for x, v in self.blocks]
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
            dask.delayed(_covariance_task)(params, model, expectation, x, v, self.task_frame,
                                           m, self.threads)
            for (x, v), m in zip(self.blocks, memberships)
        ])
        if self.kept is not None:
            # The scheduler's graphs hold the kept memberships in reference cycles: collected
            # now (the young generations, some 60 us), their buffers go to the spare that the
            # next round 1 takes, instead of every pass touching fresh pages.
            self.kept = memberships = None
            gc.collect(1)
        return _combined(parts)


def _drop_spare_here():
    _core.drop_spare_memberships()


def _drop_spare_memberships():
    """Frees the memberships buffer that chunk tasks keep spare from pass to pass (one per
    process) here and, on a distributed client, on every worker."""
    _drop_spare_here()
    try:
        from distributed import get_client

        client = get_client()
    except (ImportError, ValueError):
        return
    client.run(_drop_spare_here)


def _fit_chunks(chunks, params, frame):
    """One mixture from the chunks in the frame, as the fitting library fits one class: the
    estimation from a source of chunk tasks, or the single Gaussian of a class too small for it;
    the kept model moved back to the data's units. Returns a fit dict."""
    n, d, what = chunks.nsamples, chunks.nbands, chunks.what
    if n < 1:
        raise ValueError(f"{what} has no sample")
    total = chunks.weight_sum
    if not total > 0:
        raise ValueError(f"{what}: every sample_weight is 0; a fit needs samples of positive weight")
    if not np.isfinite(total):
        raise ValueError(f"the sample weights of {what} add up to more than the largest double")
    full = params["covariance_type"] == "full"
    cap = min(_core.estimation_data_bound(d, n, 1 if full else 0) // 2, 1 << 20)
    if cap < 1:
        logger.warning("%s has %d samples, too few to estimate a mixture: it is fitted as one"
                       " Gaussian, the weighted maximum-likelihood estimate with the covariance"
                       " floor", what, n)
        X, w = chunks.compute()
        mean, cov = _weighted_gaussian(frame.to_frame(X), w, total, frame.cov_floor, not full)
        means, covariances = frame.from_frame(mean[None, :], cov[None, :, :])
        return {"weights": np.ones(1), "means": means, "covariances": covariances,
                "rissanen_path": np.empty((0, 2))}
    order = params["order"] or 0
    start = max(params["n_components"], order)
    if start > cap:
        logger.info("%s: %d samples support at most %d starting subclasses", what, n, cap)
        start = cap
    desired = min(order, start)
    _spread_seeds(chunks, frame, start)
    keep = _keep(params["keep_memberships"], n, start, d)
    logger.info("%s: the memberships (%d x %d doubles, %.3g GB) and the samples in the frame"
                " (%.3g GB) are %s", what, n, start, 8e-9 * n * start, 8e-9 * n * d,
                "kept on the workers" if keep else "computed again in every round")
    passes = _Passes(chunks, frame, keep, _task_threads(params["n_threads"]))
    try:
        result = _core.fit_from_source(
            d, n, total, start, desired, full, frame.cov_floor, passes.seed_sums, passes.rows,
            passes.expectation_sums, passes.covariance_sums,
        )
    finally:
        del passes
        if keep:
            _drop_spare_memberships()
    for text in result["messages"]:
        for line in text.splitlines():
            if line.strip():
                logger.info("%s", line.strip())
    if len(result["weights"]) == 0:
        raise ValueError(f"the estimation kept no component for {what}")
    means, covariances = frame.from_frame(result["means"], result["covariances"])
    return {
        "weights": result["weights"],
        "means": means,
        "covariances": covariances,
        "rissanen_path": np.array(result["path"], dtype=np.float64).reshape(-1, 2),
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
    between its two rounds, and every chunk moved into the fit's frame (n_samples x n_features
    doubles) for the whole fit (True), or recomputes the memberships in the second round and
    reads every chunk again in every round (False, one more expectation step per pass); "auto"
    keeps them when both take at most a quarter of the cluster's memory (1 GiB without a
    distributed client). n_threads: the threads of every chunk task (0: every core of its
    worker); None: one, since the workers' own threads run chunks side by side. The fitted
    estimator's predict takes n_threads as the in-memory one.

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
        frame = _choose_frame(chunks.x_blocks, None, None, chunks.integers, self.cov_floor)
        fit = _fit_chunks(chunks, self.get_params(), frame)
        fitted = _mixture_of(fit, self.get_params(), X.shape[1])
        self.__dict__.update({k: v for k, v in fitted.__dict__.items()
                              if k not in self.get_params()})
        return self


class MixtureClassifier(_MixtureClassifier):
    """gmmsig.MixtureClassifier fitted from a dask array of samples with dask or numpy labels
    (and weights): one GaussianMixture fit per class, as gmmsig.dask.GaussianMixture fits, the
    classes side by side on the driver (their chunk tasks share the cluster). The parameters are
    the in-memory classifier's and keep_memberships (n_threads as gmmsig.dask.GaussianMixture
    takes it). The result is an ordinary fitted MixtureClassifier."""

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
        classes = np.asarray(da.unique(y).compute())
        if len(classes) == 0:
            raise ValueError("y holds no labels")
        y_blocks = list(y.to_delayed().ravel())
        frame = _choose_frame(everything.x_blocks, y_blocks, classes, everything.integers,
                              self.cov_floor)
        # Each class's weights as the fitting's draw adds them, chunks in order: the priors.
        shares = _combined(list(dask.compute(*[
            dask.delayed(_class_weights_task)(v, b, classes)
            for v, b in zip(everything.w_blocks, y_blocks)])))
        # The rows of every class per chunk, counted from the labels alone.
        counts = np.array(dask.compute(*[
            dask.delayed(lambda b: np.array([np.count_nonzero(b == c) for c in classes]))(b)
            for b in y_blocks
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
            return _mixture_of(_fit_chunks(chunks, params, frame), params, X.shape[1])

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(classes)) as pool:
            fitted = list(pool.map(fit_class, range(len(classes))))
        total = 0.0
        for v in shares:
            total += float(v)
        self.priors_ = self._resolve_priors(shares / total, len(classes))
        self.classes_ = classes
        self.mixtures_ = fitted
        self.n_features_in_ = X.shape[1]
        self._build()
        return self
