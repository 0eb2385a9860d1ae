"""GaussianMixture and MixtureClassifier: scikit-learn's checks, the weighted estimation, priors
and posteriors, bit identity over threads, and the errors of bad input."""

import os
import pickle
import signal
import threading
import time
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_estimator

import gmmsig


@pytest.mark.parametrize("estimator", [gmmsig.GaussianMixture(), gmmsig.MixtureClassifier()],
                         ids=lambda e: type(e).__name__)
def test_scikit_learn_checks(estimator):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_estimator(estimator)


def test_weights_of_two_give_the_unweighted_fit():
    rng = np.random.default_rng(3)
    X = rng.normal([1.0, -2.0, 4.0], [1.0, 2.0, 0.5], (400, 3))
    plain = gmmsig.GaussianMixture(1, order=1, cov_floor=0.0).fit(X)
    doubled = gmmsig.GaussianMixture(1, order=1, cov_floor=0.0).fit(X, sample_weight=np.full(400, 2.0))
    np.testing.assert_allclose(doubled.means_, plain.means_, rtol=0, atol=1e-12)
    np.testing.assert_allclose(doubled.covariances_, plain.covariances_, rtol=0, atol=1e-12)
    # The one-component estimate is the weighted mean and maximum-likelihood covariance.
    np.testing.assert_allclose(plain.means_[0], X.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(plain.covariances_[0], np.cov(X.T, bias=True), rtol=1e-9)


def test_weights_move_the_fit():
    X = np.array([[0.0], [1.0], [2.0], [10.0]] * 10)
    w = np.tile([1.0, 1.0, 1.0, 7.0], 10)
    gm = gmmsig.GaussianMixture(1, order=1, cov_floor=0.0).fit(X, sample_weight=w)
    assert gm.means_[0, 0] == pytest.approx((0 + 1 + 2 + 70) / 10.0, rel=1e-12)


def test_rissanen_order_and_path(blobs):
    X, y = blobs
    gm = gmmsig.GaussianMixture(6).fit(X[y == 0])
    assert gm.n_components_ == 2
    assert gm.converged_
    path = gm.rissanen_path_
    # One refined model per order, from the start down to 1; the kept one has the least value.
    assert list(path[:, 0]) == [6, 5, 4, 3, 2, 1]
    assert path[np.argmin(path[:, 1]), 0] == gm.n_components_
    fixed = gmmsig.GaussianMixture(6, order=4).fit(X[y == 0])
    assert fixed.n_components_ == 4
    assert list(fixed.rissanen_path_[:, 0]) == [6, 5, 4]
    np.testing.assert_allclose(gm.weights_.sum(), 1.0)
    assert gm.bic(X[y == 0]) < fixed.bic(X[y == 0])


def test_mixture_outputs(blobs):
    X, y = blobs
    gm = gmmsig.GaussianMixture(6).fit(X[y == 0])
    proba = gm.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    # predict is the component of largest weighted density, and so of largest posterior.
    np.testing.assert_array_equal(gm.predict(X), np.argmax(proba, axis=1))
    # score_samples is the log of the weighted sum of the component densities.
    dens = np.stack([
        np.exp(-0.5 * np.einsum("ni,ij,nj->n", X - m, np.linalg.inv(c), X - m))
        / np.sqrt(np.linalg.det(2 * np.pi * c))
        for m, c in zip(gm.means_, gm.covariances_)
    ], axis=1)
    np.testing.assert_allclose(gm.score_samples(X), np.log(dens @ gm.weights_), rtol=1e-8)
    diag = gmmsig.GaussianMixture(4, covariance_type="diag").fit(X)
    assert diag.covariances_.shape == (diag.n_components_, 3)
    np.testing.assert_allclose(diag.precisions_ * diag.covariances_, 1.0, rtol=1e-10)
    Xs, ys = gm.sample(500, random_state=0)
    assert Xs.shape == (500, 3) and set(ys) <= set(range(gm.n_components_))
    np.testing.assert_array_equal(gm.sample(50, random_state=1)[0], gm.sample(50, random_state=1)[0])


def test_single_gaussian_below_the_data_bound():
    # Four samples in three bands are too few for the estimation: the weighted ML Gaussian.
    X = np.array([[0.0, 1.0, 2.0], [1.0, 0.0, 2.5], [2.0, 2.0, 1.0], [0.5, 1.5, 0.0]])
    w = np.array([1.0, 2.0, 1.0, 0.0])
    gm = gmmsig.GaussianMixture(cov_floor=0.25).fit(X, sample_weight=w)
    mean = w @ X / w.sum()
    cov = ((X - mean) * w[:, None]).T @ (X - mean) / w.sum() + 0.25 * np.eye(3)
    assert gm.n_components_ == 1 and len(gm.rissanen_path_) == 0
    np.testing.assert_allclose(gm.means_[0], mean, rtol=1e-13)
    np.testing.assert_allclose(gm.covariances_[0], cov, rtol=1e-13)


def test_classifier_priors_and_posteriors(blobs):
    X, y = blobs
    labels = np.array(["sea", "town"])[y]
    w = np.where(y == 0, 1.0, 3.0)
    clf = gmmsig.MixtureClassifier(6).fit(X, labels, sample_weight=w)
    assert list(clf.classes_) == ["sea", "town"]
    np.testing.assert_allclose(clf.priors_, [0.25, 0.75])
    ll = clf.class_log_likelihoods(X)
    for c, mixture in enumerate(clf.mixtures_):
        np.testing.assert_array_equal(ll[:, c], mixture.score_samples(X))
    joint = ll + np.log(clf.priors_)
    post = np.exp(joint - joint.max(axis=1, keepdims=True))
    post /= post.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(clf.predict_proba(X), post, rtol=1e-12, atol=1e-300)
    np.testing.assert_array_equal(clf.predict(X), clf.classes_[np.argmax(joint, axis=1)])
    np.testing.assert_allclose(clf.decision_function(X), joint[:, 1] - joint[:, 0])
    # Priors move the boundary as the arithmetic says: a point of equal likelihood goes to the
    # class of larger prior.
    lo, hi = np.array([0.0, 0.0, 0.0]), np.array([3.0, 5.0, 1.0])
    line = lo + np.linspace(0, 1, 201)[:, None] * (hi - lo)
    equal = gmmsig.MixtureClassifier(6, priors="equal").fit(X, labels)
    skewed = gmmsig.MixtureClassifier(6, priors=[0.01, 0.99]).fit(X, labels)
    assert (skewed.predict(line) == "town").sum() > (equal.predict(line) == "town").sum()
    three = gmmsig.MixtureClassifier(4).fit(X, np.arange(len(X)) % 3)
    assert three.decision_function(X).shape == (len(X), 3)


def test_overflowing_priors_and_samples(blobs):
    X, y = blobs
    three = np.arange(len(X)) % 3
    # Priors whose sum overflows keep their ratios: the first class's share is 1 in 2e308.
    huge = gmmsig.MixtureClassifier(4, priors=[1.0, 1e308, 1e308]).fit(X, three)
    scaled = gmmsig.MixtureClassifier(4, priors=[0.0, 1.0, 1.0]).fit(X, three)
    np.testing.assert_allclose(huge.priors_, [0.0, 0.5, 0.5], rtol=0, atol=1e-300)
    np.testing.assert_array_equal(huge.predict(X), scaled.predict(X))
    np.testing.assert_allclose(huge.predict_proba(X), scaled.predict_proba(X), rtol=1e-12,
                               atol=1e-300)
    # A sample so far out that the quadratic form overflows has no density: -inf, not NaN.
    far = np.full((1, 3), 1e200)
    assert huge.class_log_likelihoods(far).tolist() == [[-np.inf] * 3]
    assert huge.mixtures_[0].score_samples(far).tolist() == [-np.inf]
    assert np.isneginf(huge.decision_function(far)).all()


def test_threads_change_no_bit(blobs):
    X, y = blobs
    one = gmmsig.MixtureClassifier(8, n_threads=1).fit(X, y)
    many = gmmsig.MixtureClassifier(8, n_threads=4).fit(X, y)
    for a, b in zip(one.mixtures_, many.mixtures_):
        np.testing.assert_array_equal(a.means_, b.means_)
        np.testing.assert_array_equal(a.covariances_, b.covariances_)
        np.testing.assert_array_equal(a.rissanen_path_, b.rissanen_path_)
    np.testing.assert_array_equal(one.class_log_likelihoods(X), many.class_log_likelihoods(X))


def test_two_threads_fit_at_once(blobs):
    X, y = blobs
    alone = gmmsig.GaussianMixture(10).fit(X)
    results = [None, None]

    def run(i):
        results[i] = gmmsig.GaussianMixture(10).fit(X)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for gm in results:
        np.testing.assert_array_equal(gm.means_, alone.means_)
        np.testing.assert_array_equal(gm.covariances_, alone.covariances_)


def test_pipeline_search_clone_pickle(blobs):
    X, y = blobs
    pipe = make_pipeline(StandardScaler(), gmmsig.MixtureClassifier())
    search = GridSearchCV(pipe, {"mixtureclassifier__n_components": [1, 4]}, cv=3).fit(X, y)
    assert search.best_score_ > 0.95
    clf = gmmsig.MixtureClassifier(4, priors="equal").fit(X, y)
    copy = clone(clf)
    assert copy.get_params() == clf.get_params() and not hasattr(copy, "classes_")
    loaded = pickle.loads(pickle.dumps(clf))
    np.testing.assert_array_equal(loaded.predict_proba(X), clf.predict_proba(X))
    gm = pickle.loads(pickle.dumps(clf.mixtures_[0]))
    np.testing.assert_array_equal(gm.score_samples(X), clf.mixtures_[0].score_samples(X))


def test_from_arrays(blobs):
    X, y = blobs
    gm = gmmsig.GaussianMixture(6).fit(X)
    again = gmmsig.GaussianMixture.from_arrays(gm.weights_, gm.means_, gm.covariances_)
    np.testing.assert_array_equal(again.score_samples(X), gm.score_samples(X))
    clf = gmmsig.MixtureClassifier.from_mixtures([gm, again], ["b", "a"], priors=[0.9, 0.1])
    assert list(clf.classes_) == ["a", "b"]
    np.testing.assert_allclose(clf.priors_, [0.1, 0.9])


BAD_ARRAYS = [
    ("no component", ([], np.zeros((0, 2)), np.zeros((0, 2, 2))), "at least one component"),
    ("negative weight", ([-0.5, 1.5], np.zeros((2, 2)), [np.eye(2)] * 2),
     "component 1 has a negative weight"),
    ("weights all 0", ([0.0, 0.0], np.zeros((2, 2)), [np.eye(2)] * 2), "every weight is 0"),
    ("NaN weight", ([1.0, np.nan], np.zeros((2, 2)), [np.eye(2)] * 2),
     "component 2 has a weight that is not a finite"),
    ("infinite mean", ([1.0], [[0.0, np.inf]], [np.eye(2)]), "mean value that is not a finite"),
    ("NaN covariance", ([1.0], [[0.0, 0.0]], [[[1.0, np.nan], [np.nan, 1.0]]]),
     "covariance value that is not a finite"),
    ("not symmetric", ([1.0, 1.0], np.zeros((2, 2)), [np.eye(2), [[1.0, 0.5], [0.5 + 1e-16, 1.0]]]),
     "component 2 has a covariance that is not symmetric"),
    ("indefinite", ([1.0], [[0.0, 0.0]], [[[1.0, 2.0], [2.0, 1.0]]]), "not positive definite"),
    ("negative diagonal", ([1.0], [[0.0]], [[[-1.0]]]), "not positive definite"),
]


@pytest.mark.parametrize("arrays, message", [c[1:] for c in BAD_ARRAYS],
                         ids=[c[0] for c in BAD_ARRAYS])
def test_from_arrays_refuses_what_cannot_score(arrays, message):
    with pytest.raises(ValueError, match=message):
        gmmsig.GaussianMixture.from_arrays(*arrays)


def test_unpickling_refuses_a_broken_model(blobs):
    X, y = blobs
    clf = gmmsig.MixtureClassifier(2).fit(X, y)
    gm = clf.mixtures_[1]
    gm._fit_arrays[2][0, 1, 0] = np.nan
    for model in (gm, clf):
        with pytest.raises(ValueError, match="pickled GaussianMixture: component 1 has a "
                                             "covariance value that is not a finite number"):
            pickle.loads(pickle.dumps(model))


class _Interrupted(Exception):
    pass


def test_an_interrupted_fit_stops_at_once_and_keeps_the_model():
    # A fit of about ten seconds on one thread, interrupted after a fraction of one: the
    # handler's exception arrives within an EM pass, not when the fit is done, and the earlier
    # model stays.
    rng = np.random.default_rng(3)
    X = np.concatenate([rng.normal(c, 1.0, (80000, 8)) for c in range(6)])
    gm = gmmsig.GaussianMixture(2, n_threads=1).fit(X[:500])
    before = {k: v for k, v in vars(gm).items() if k.endswith("_")}

    def interrupt(signum, frame):
        raise _Interrupted()

    previous = signal.signal(signal.SIGINT, interrupt)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    try:
        start = time.monotonic()
        timer.start()
        with pytest.raises(_Interrupted):
            gm.set_params(n_components=12).fit(X)
        elapsed = time.monotonic() - start
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    # The uninterrupted fit takes about ten seconds here (ten times that under the sanitizers,
    # whose runtime the test preloads): the bound leaves room for a loaded machine, not for a fit
    # that runs to its end.
    sanitized = "asan" in os.environ.get("LD_PRELOAD", "")
    assert elapsed < (20.0 if sanitized else 5.0)
    for k, v in before.items():
        np.testing.assert_array_equal(getattr(gm, k), v)
    # The next fit runs as usual.
    gm.set_params(n_components=2).fit(X[:500])
    np.testing.assert_array_equal(gm.means_, before["means_"])


def test_long_predictions_in_runs_are_the_rows_one_by_one():
    # More rows than one run of the decision (65536): every output as the rows give it alone.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(70001, 3))
    y = (X[:, 0] > 0).astype(int) + (X[:, 1] > 1)
    clf = gmmsig.MixtureClassifier(2).fit(X[::50], y[::50])
    parts = [slice(0, 65535), slice(65535, 65537), slice(65537, None)]
    for method in ("predict", "predict_proba", "decision_function"):
        whole = getattr(clf, method)(X)
        np.testing.assert_array_equal(
            whole, np.concatenate([getattr(clf, method)(X[p]) for p in parts]))


X_GOOD = np.random.default_rng(0).normal(size=(40, 2))
Y_GOOD = np.repeat([1, 2], 20)


def _nan_sample():
    X = X_GOOD.copy()
    X[3, 1] = np.nan
    return X


def _inf_sample():
    X = X_GOOD.copy()
    X[5, 0] = np.inf
    return X


BAD_FITS = [
    ("1-D X", lambda: gmmsig.GaussianMixture().fit(X_GOOD[:, 0]), "2D array"),
    ("no samples", lambda: gmmsig.GaussianMixture().fit(X_GOOD[:0]), "0 sample"),
    ("one sample", lambda: gmmsig.GaussianMixture().fit(X_GOOD[:1]), "the data has 1 sample"),
    ("NaN sample", lambda: gmmsig.GaussianMixture().fit(_nan_sample()), "NaN"),
    ("infinite sample", lambda: gmmsig.MixtureClassifier().fit(_inf_sample(), Y_GOOD), "infinity"),
    ("negative weight", lambda: gmmsig.GaussianMixture().fit(
        X_GOOD, sample_weight=np.r_[-1.0, np.ones(39)]), "negative"),
    ("NaN weight", lambda: gmmsig.GaussianMixture().fit(
        X_GOOD, sample_weight=np.r_[np.nan, np.ones(39)]), "not finite"),
    ("weights of another length", lambda: gmmsig.GaussianMixture().fit(
        X_GOOD, sample_weight=np.ones(3)), "sample_weight.shape"),
    ("all weights 0", lambda: gmmsig.GaussianMixture().fit(
        X_GOOD, sample_weight=np.zeros(40)), "no sample with a positive weight"),
    ("empty class", lambda: gmmsig.MixtureClassifier().fit(
        X_GOOD, Y_GOOD, sample_weight=np.r_[np.ones(20), np.zeros(20)]), "class 2"),
    ("one-sample class", lambda: gmmsig.MixtureClassifier().fit(
        X_GOOD[:21], Y_GOOD[:21]), "class 2 has 1 sample"),
    ("labels that are values", lambda: gmmsig.MixtureClassifier().fit(
        X_GOOD, np.linspace(0, 1, 40)), "Unknown label type"),
    ("labels of another length", lambda: gmmsig.MixtureClassifier().fit(
        X_GOOD, Y_GOOD[:-1]), "inconsistent numbers of samples"),
    ("priors of another length", lambda: gmmsig.MixtureClassifier(priors=[1.0]).fit(
        X_GOOD, Y_GOOD), "one entry per class"),
    ("negative prior", lambda: gmmsig.MixtureClassifier(priors=[2.0, -1.0]).fit(
        X_GOOD, Y_GOOD), "not negative"),
    ("covariance type", lambda: gmmsig.GaussianMixture(covariance_type="tied").fit(X_GOOD),
     "covariance_type"),
    ("zero components", lambda: gmmsig.GaussianMixture(0).fit(X_GOOD), "n_components"),
    ("negative floor", lambda: gmmsig.GaussianMixture(cov_floor=-1.0).fit(X_GOOD), "cov_floor"),
    ("singular without floor", lambda: gmmsig.GaussianMixture(cov_floor=0.0).fit(
        np.c_[X_GOOD[:, 0], np.ones(40)]), "cov_floor"),
]


@pytest.mark.parametrize("fit, message", [c[1:] for c in BAD_FITS], ids=[c[0] for c in BAD_FITS])
def test_bad_fits(fit, message):
    with pytest.raises(ValueError, match=message):
        fit()


def test_failed_refit_keeps_the_model():
    clf = gmmsig.MixtureClassifier(2).fit(X_GOOD, Y_GOOD)
    before = clf.predict_proba(X_GOOD)
    with pytest.raises(ValueError):
        clf.fit(X_GOOD[:, :1], Y_GOOD, sample_weight=np.r_[np.ones(20), np.zeros(20)])
    assert clf.n_features_in_ == 2
    np.testing.assert_array_equal(clf.predict_proba(X_GOOD), before)
    fresh = gmmsig.GaussianMixture()
    with pytest.raises(ValueError):
        fresh.fit(_nan_sample())
    assert not [k for k in vars(fresh) if k.endswith("_")]


@pytest.mark.parametrize("method", ["predict", "predict_proba", "score_samples", "score"])
def test_bad_predictions(method):
    gm = gmmsig.GaussianMixture(2)
    with pytest.raises(NotFittedError):
        getattr(gm, method)(X_GOOD)
    gm.fit(X_GOOD)
    with pytest.raises(ValueError, match="X has 3 features, but GaussianMixture is expecting 2"):
        getattr(gm, method)(np.zeros((4, 3)))
    with pytest.raises(ValueError, match="NaN"):
        getattr(gm, method)(_nan_sample())


@pytest.mark.parametrize("method", ["predict", "predict_proba", "decision_function"])
def test_bad_classifier_predictions(method):
    clf = gmmsig.MixtureClassifier(2)
    with pytest.raises(NotFittedError):
        getattr(clf, method)(X_GOOD)
    clf.fit(X_GOOD, Y_GOOD)
    with pytest.raises(ValueError, match="expecting 2 features"):
        getattr(clf, method)(np.zeros((4, 1)))
    with pytest.raises(ValueError, match="NaN"):
        getattr(clf, method)(_nan_sample())
    with pytest.raises(ValueError, match="infinity"):
        getattr(clf, method)(_inf_sample())


def test_data_far_from_zero():
    # Two tight clusters near 1e6, four widths apart in each band: a pooled covariance taken as a
    # mean of squares minus a squared mean would lose their spread entirely.
    rng = np.random.default_rng(5)
    X = np.r_[rng.normal(1e6, 0.01, (200, 2)), rng.normal(1e6 + 0.04, 0.01, (200, 2))]
    y = np.repeat([0, 1], 200)
    clf = gmmsig.MixtureClassifier(1, order=1, cov_floor=0.0).fit(X, y)
    assert clf.score(X, y) > 0.98
    np.testing.assert_allclose(clf.mixtures_[0].covariances_[0], np.cov(X[:200].T, bias=True),
                               rtol=1e-6)
    np.testing.assert_allclose(clf.mixtures_[1].means_[0], X[200:].mean(axis=0), rtol=1e-15)


def test_every_input_layout_gives_the_same_bits(blobs):
    X, y = blobs
    gm = gmmsig.GaussianMixture(4).fit(X)
    raw = bytearray(X.nbytes + 1)
    misaligned = np.frombuffer(raw, dtype=np.float64, offset=1, count=X.size).reshape(X.shape)
    misaligned[...] = X
    assert not misaligned.flags.aligned
    expected = gm.score_samples(X)
    for layout in (np.asfortranarray(X), X.tolist(), misaligned, X[::-1][::-1]):
        np.testing.assert_array_equal(gm.score_samples(layout), expected)
    np.testing.assert_array_equal(
        gmmsig.GaussianMixture(4).fit(misaligned).means_, gm.means_)
    small = np.round(X).astype(np.float32)
    np.testing.assert_array_equal(gm.score_samples(small), gm.score_samples(small.astype(float)))
