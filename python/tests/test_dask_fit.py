"""Estimators fitted from dask arrays: one chunk gives the in-memory fit's bits, a given chunking
the same bits on every scheduler and worker count, labels with unknown chunk sizes are counted,
and bad inputs are refused before any pass."""

import logging
import os
import pickle
import signal

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import gmmsig
import gmmsig.dask


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(host="127.0.0.1", n_workers=2, threads_per_worker=2,
                           dashboard_address=None)
    client = Client(cluster)
    yield client
    client.close()
    cluster.close()


def fitted(est):
    return [est.weights_, est.means_, est.covariances_, est.precisions_, est.rissanen_path_]


def assert_same_bits(a, b):
    for x, y in zip(fitted(a), fitted(b)):
        assert x.shape == y.shape
        np.testing.assert_array_equal(x.view(np.uint64), y.view(np.uint64))


@pytest.mark.parametrize("integers, floor, kind, order", [
    (True, "auto", "full", None),   # integer data: the integer floor, offsets only
    (False, "auto", "full", None),  # bands scaled by powers of two
    (False, 0.01, "diag", None),
    (True, "auto", "full", 2),      # a fixed order
])
def test_one_chunk_is_the_in_memory_fit(blobs, integers, floor, kind, order):
    X, _ = blobs
    X = np.round(X * 10) if integers else X
    w = np.random.default_rng(3).uniform(0.5, 2.0, len(X))
    params = dict(cov_floor=floor, covariance_type=kind, order=order)
    memory = gmmsig.GaussianMixture(6, **params).fit(X, sample_weight=w)
    with dask.config.set(scheduler="sync"):
        lazy = gmmsig.dask.GaussianMixture(6, **params).fit(
            da.from_array(X, chunks=(len(X), 3)), sample_weight=da.from_array(w))
    assert isinstance(lazy, gmmsig.GaussianMixture)
    assert_same_bits(lazy, memory)
    np.testing.assert_array_equal(lazy.predict(X), memory.predict(X))
    again = pickle.loads(pickle.dumps(lazy))
    np.testing.assert_array_equal(again.score_samples(X), memory.score_samples(X))


def test_unknown_chunk_sizes_are_counted(blobs):
    X, y = blobs
    lazy = da.from_array(X, chunks=(97, 3))
    picked = lazy[da.from_array(y == 0, chunks=97)]  # chunk sizes unknown until computed
    assert np.isnan(picked.chunks[0][0])
    with dask.config.set(scheduler="sync"):
        est = gmmsig.dask.GaussianMixture(4, cov_floor=0.01).fit(picked)
        parts = gmmsig.dask.GaussianMixture(4, cov_floor=0.01).fit(
            lazy[:300].rechunk(tuple(int(np.sum(y[i:i + 97] == 0)) for i in range(0, 600, 97)
                                     if np.sum(y[i:i + 97] == 0))))
    assert_same_bits(est, parts)


def test_a_chunking_gives_the_same_bits_on_every_scheduler(client, blobs):
    X, _ = blobs
    lazy = da.from_array(X, chunks=(83, 3))
    results = []
    for scheduler in ("sync", "threads", "distributed"):  # distributed: the two-worker cluster
        # Memberships kept or recomputed; every chunk task on one thread (None) or on three.
        for keep, threads in ((True, None), (False, None), (False, 3)):
            with dask.config.set(scheduler=scheduler):
                est = gmmsig.dask.GaussianMixture(6, cov_floor=0.01, keep_memberships=keep,
                                                  n_threads=threads)
                results.append(est.fit(lazy))
    for other in results[1:]:
        assert_same_bits(other, results[0])
    # Chunk sums in chunk order group the terms otherwise than one sum: close to the one-chunk
    # fit on these well-separated blobs, with the same kept order.
    memory = gmmsig.GaussianMixture(6, cov_floor=0.01).fit(X)
    assert results[0].n_components_ == memory.n_components_
    np.testing.assert_allclose(results[0].means_, memory.means_, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(results[0].rissanen_path_, memory.rissanen_path_, rtol=1e-9)
    assert not all(np.array_equal(a, b) for a, b in zip(fitted(results[0]), fitted(memory)))


def test_classifier_counts_the_chunks_of_its_classes(client, blobs):
    X, y = blobs
    labels = np.array(["b", "a"])[y]
    labels[::120] = "c"  # five samples: too few for the estimation, one Gaussian
    memory = gmmsig.MixtureClassifier(4, cov_floor=0.01).fit(X, labels)
    order = np.random.default_rng(5).permutation(len(X))  # classes spread over every chunk
    with dask.config.set(scheduler="sync"):
        one = gmmsig.dask.MixtureClassifier(4, cov_floor=0.01).fit(
            da.from_array(X[order], chunks=(len(X), 3)), da.from_array(labels[order]))
    memory_shuffled = gmmsig.MixtureClassifier(4, cov_floor=0.01).fit(X[order], labels[order])
    assert isinstance(one, gmmsig.MixtureClassifier)
    np.testing.assert_array_equal(one.classes_, ["a", "b", "c"])
    assert one.mixtures_[2].n_components_ == 1
    np.testing.assert_array_equal(one.priors_, memory_shuffled.priors_)
    for a, b in zip(one.mixtures_, memory_shuffled.mixtures_):
        assert_same_bits(a, b)
    many = gmmsig.dask.MixtureClassifier(4, cov_floor=0.01).fit(
        da.from_array(X[order], chunks=(64, 3)), da.from_array(labels[order], chunks=64))
    np.testing.assert_array_equal(many.predict(X), memory.predict(X))
    # Fitted through the cluster, scored block by block.
    np.testing.assert_array_equal(
        gmmsig.dask.predict(many, da.from_array(X, chunks=(100, 3))).compute(), many.predict(X))


def test_bad_inputs_are_refused_before_any_pass(blobs):
    X, y = blobs
    bad = X.copy()
    bad[17, 1] = np.nan
    cases = [
        (lambda: gmmsig.dask.GaussianMixture(3).fit(da.from_array(bad, chunks=(50, 3))), "NaN"),
        (lambda: gmmsig.dask.GaussianMixture(3).fit(da.from_array(X[:, 0])), "2D"),
        (lambda: gmmsig.dask.GaussianMixture(3).fit(da.from_array(X), sample_weight=np.ones(5)),
         "sample_weight has 5 entries"),
        (lambda: gmmsig.dask.GaussianMixture(3).fit(
            da.from_array(X, chunks=(100, 3)), sample_weight=-np.ones(len(X))),
         r"negative value or one that is not finite \(sample 0\)"),
        (lambda: gmmsig.dask.MixtureClassifier(3).fit(da.from_array(X), y[:10]), "y has 10"),
        (lambda: gmmsig.dask.GaussianMixture(3, keep_memberships="yes").fit(da.from_array(X)),
         "keep_memberships"),
    ]
    bad_inf = X.copy()
    bad_inf[3, 0] = np.inf
    cases.append((lambda: gmmsig.dask.GaussianMixture(3).fit(da.from_array(bad_inf)), "infinity"))
    for fit, message in cases:
        with pytest.raises(ValueError, match=message):
            fit()
    est = gmmsig.dask.GaussianMixture(3)
    with pytest.raises(ValueError):
        est.fit(da.from_array(bad))
    assert not hasattr(est, "means_")  # nothing half-fitted is left


def constant_areas(n=600):
    """An image's pixels, two bands, whose first two thirds are one constant field and the rest
    varied: most evenly spaced seeds fall on the same vector."""
    rng = np.random.default_rng(11)
    X = np.round(rng.normal([40.0, 80.0], [6.0, 9.0], size=(n, 2)))
    X[: 2 * n // 3] = [12.0, 30.0]
    y = (np.arange(n) % 2).astype(np.int64)
    return X, y


@pytest.mark.parametrize("chunks", [600, 97])
def test_seeds_on_constant_areas_are_spread_as_in_memory(chunks, caplog):
    X, y = constant_areas()
    w = np.random.default_rng(5).uniform(0.5, 2.0, len(X))
    memory = gmmsig.GaussianMixture(6).fit(X, sample_weight=w)
    classes = gmmsig.MixtureClassifier(5).fit(X, y)
    with dask.config.set(scheduler="sync"), caplog.at_level("INFO", logger="gmmsig"):
        lazy = gmmsig.dask.GaussianMixture(6).fit(
            da.from_array(X, chunks=(chunks, 2)), sample_weight=da.from_array(w, chunks=chunks))
        lazy_classes = gmmsig.dask.MixtureClassifier(5).fit(
            da.from_array(X, chunks=(chunks, 2)), da.from_array(y, chunks=chunks))
    assert "seeds are spread" in caplog.text
    if chunks == len(X):
        assert_same_bits(lazy, memory)
        for a, b in zip(lazy_classes.mixtures_, classes.mixtures_):
            assert_same_bits(a, b)
    else:
        assert len(lazy.weights_) == len(memory.weights_)
        np.testing.assert_allclose(lazy.score(X), memory.score(X), rtol=1e-9)
        for a, b in zip(lazy_classes.mixtures_, classes.mixtures_):
            assert len(a.weights_) == len(b.weights_)


def test_seed_spreading_picks_the_same_samples_for_every_chunking(client):
    """The first occurrences are found bucket by bucket on the workers: whatever the chunks
    (one, many, uneven with an empty one) and the scheduler, the same samples move into the
    same positions."""
    from gmmsig import _dask_fit

    X, _ = constant_areas()
    frame = _dask_fit._Frame(np.zeros(2), np.zeros(2, dtype=np.int32), 1.0)

    def moved(chunks, nsubclasses, scheduler):
        lazy = da.from_array(X, chunks=(chunks, 2))
        with dask.config.set(scheduler=scheduler):
            parts = _dask_fit._Chunks(lazy, da.ones(len(X), chunks=(lazy.chunks[0],)), "x")
            assert _dask_fit._spread_seeds(parts, frame, nsubclasses)
        return parts.moved

    for nsubclasses in (6, 13):
        expected = moved(len(X), nsubclasses, "sync")
        assert len(expected) >= 2
        for chunks, scheduler in ((97, "sync"), ((0, 150, 1, 449), "sync"), (64, "distributed")):
            got = moved(chunks, nsubclasses, scheduler)
            assert sorted(got) == sorted(expected)
            for position, row in expected.items():
                np.testing.assert_array_equal(got[position], row)


class _KillAtPass(logging.Handler):
    """Kills one worker's process (SIGKILL) when the fit logs its given pass: between the pass's
    two rounds, while that worker holds chunks' kept memberships."""

    def __init__(self, client, when):
        super().__init__()
        self.client, self.when, self.killed = client, when, None

    def emit(self, record):
        if self.killed is None and f"pass {self.when}," in record.getMessage():
            pids = self.client.run(os.getpid)
            address = sorted(pids)[0]
            os.kill(pids[address], signal.SIGKILL)
            self.killed = address


def test_a_worker_lost_mid_fit_is_recomputed_with_the_same_bits(blobs):
    X, _ = blobs
    lazy = da.from_array(X, chunks=(75, 3))
    with LocalCluster(host="127.0.0.1", n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        undisturbed = gmmsig.dask.GaussianMixture(6, cov_floor=0.01, keep_memberships=True)
        undisturbed.fit(lazy)
        assert undisturbed.rissanen_path_.shape[0] > 1  # several passes, so pass 3 happens
        killer = _KillAtPass(client, 3)
        logger = logging.getLogger("gmmsig")
        logger.addHandler(killer)
        level = logger.level
        logger.setLevel(logging.INFO)
        try:
            disturbed = gmmsig.dask.GaussianMixture(6, cov_floor=0.01, keep_memberships=True)
            disturbed.fit(lazy)
        finally:
            logger.removeHandler(killer)
            logger.setLevel(level)
        assert killer.killed is not None
    assert_same_bits(disturbed, undisturbed)


def test_kept_memberships_never_share_a_buffer_that_is_still_held():
    # Round 1 hands a released memberships buffer to the next array of its size: an array still
    # held (or viewed) must never be overwritten, and a recycled one must hold exactly what a
    # fresh one would.
    from gmmsig import _core

    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 3))
    w = np.ones(len(X))

    def params(shift):
        return {"pi": np.full(2, 0.5), "means": np.array([[shift] * 3, [-1.0] * 3]),
                "covar_inv": np.broadcast_to(np.eye(3), (2, 3, 3)).copy(),
                "log_const": np.full(2, -3.0)}

    def memberships(shift):
        return _core.expectation_sums(params(shift), X, w, True, 1)[1]

    first = memberships(1.0)
    view = first[:10]
    first_bits = first.copy()
    del first
    second = memberships(2.0)
    np.testing.assert_array_equal(view, first_bits[:10])  # the view keeps its buffer
    second_bits = second.copy()
    del second, view
    recycled = memberships(2.0)
    np.testing.assert_array_equal(recycled.view(np.uint64), second_bits.view(np.uint64))
    _core.drop_spare_memberships()
    np.testing.assert_array_equal(recycled, second_bits)  # dropping the spare leaves it alone
