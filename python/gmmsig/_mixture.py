"""gmmsig.GaussianMixture: one Gaussian mixture estimated by the library from weighted samples."""

import functools

import numpy as np
from sklearn.base import BaseEstimator, DensityMixin
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted

from . import _core
from . import _fitting


def restore_on_failure(method):
    """Runs a fitting method so that, when it raises, the object keeps exactly the attributes it
    had before: nothing half-fitted is left."""

    @functools.wraps(method)
    def run(self, *args, **kwargs):
        saved = dict(self.__dict__)
        try:
            return method(self, *args, **kwargs)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(saved)
            raise

    return run


class GaussianMixture(DensityMixin, BaseEstimator):
    """A Gaussian mixture estimated from weighted samples by EM with pairwise merging.

    The estimation starts from ``n_components`` evenly seeded components, refines them, then
    merges the closest pair and refines again until one is left (or ``order`` is reached). With
    ``order=None`` it keeps the model with the smallest Rissanen (description-length) value;
    with an integer it keeps the model with that many components. The result is the same bits on
    every run and for every ``n_threads``.

    Parameters
    ----------
    n_components : int, default=12
        Components to start from; lowered to what the number of samples supports.
    order : int or None, default=None
        None: the number of components is chosen by the Rissanen value; an integer: the number of
        components kept (at most the starting number).
    covariance_type : {'full', 'diag'}, default='full'
    cov_floor : 'auto' or float, default='auto'
        Added to every covariance diagonal element at seeding and at every re-estimation. 'auto'
        is gmmfit's rule: 1/12 when every value is an integer; otherwise the estimation runs on
        every band scaled by a power of two to a standard deviation in [1, 2) with a floor of
        2**-20, i.e. 2**-20 of each band's own variance. A number is a variance in the data's
        units.
    n_threads : int or None, default=None
        Threads of the estimation and of scoring; 0 = all cores; None = the environment variable
        GMMSIG_NUM_THREADS, else every core. Results do not depend on it.

    The fit is the library's (the one gmmfit makes from the same samples, bit for bit, with its
    sample cap off). A fit whose samples are too few for the estimation's data bound (for full
    covariances and d features, fewer than about 3 (d + 1) (d + 2) / (2 d) samples) gets the
    single weighted maximum-likelihood Gaussian, floor added, with a warning on the logger
    "gmmsig"; one sample is too few for that and raises ValueError.

    Attributes
    ----------
    weights_, means_, covariances_, precisions_ : arrays in scikit-learn's shapes
        covariances_ and precisions_ are (n_components_, n_features, n_features) for 'full' and
        (n_components_, n_features) for 'diag'; precisions_ are the library's inverses.
    n_components_ : int
        Components kept.
    rissanen_path_ : ndarray of shape (n_models, 2)
        (number of components, Rissanen value) of every model the estimation refined, in order;
        empty for the single-Gaussian fit.
    kept_start_ : bool
        True when the Rissanen value chose the starting count (a larger n_components may fit
        better; a warning says so).
    converged_ : bool
        True: every refinement ran until its likelihood gain fell to the threshold.
    n_features_in_ : int
    """

    def __init__(
        self,
        n_components=12,
        *,
        order=None,
        covariance_type="full",
        cov_floor="auto",
        n_threads=None,
    ):
        self.n_components = n_components
        self.order = order
        self.covariance_type = covariance_type
        self.cov_floor = cov_floor
        self.n_threads = n_threads

    @restore_on_failure
    def fit(self, X, y=None, sample_weight=None):
        """Estimates the mixture from the rows of X (n_samples, n_features), each with its
        weight (default 1; finite, not negative). Returns self."""
        _fitting.check_params(self)
        X = self._validate_data(X, dtype=np.float64, order="C", ensure_min_samples=1)
        w = _fitting.check_weights(sample_weight, X.shape[0])
        fits, _ = _fitting.fit_classes(X, np.zeros(X.shape[0], dtype=np.int64), ["the data"], w,
                                       self)
        self._set_fit(fits[0], X.shape[1], "the data")
        return self

    def _set_fit(self, fit, n_features, what):
        _fitting.check_model(fit, what)
        models = self._models_of(fit["weights"], fit["means"], fit["covariances"], n_features)
        _fitting.check_prepared(models[1], what)
        self._fit_arrays = (fit["weights"], fit["means"], fit["covariances"])
        self._set_models(*models)
        self.rissanen_path_ = fit["rissanen_path"]
        self.kept_start_ = bool(fit.get("kept_start", False))
        self.converged_ = True
        self._set_attributes()

    @staticmethod
    def _models_of(weights, means, covariances, n_features):
        mixture = _fitting.build_model(
            n_features,
            [{"weights": weights, "means": means, "covariances": covariances,
              "classnum": 1, "title": "class 1"}],
        )
        components = _fitting.build_model(
            n_features,
            [
                {"weights": np.ones(1), "means": means[k : k + 1],
                 "covariances": covariances[k : k + 1], "classnum": k + 1}
                for k in range(len(weights))
            ],
        )
        return mixture, components

    def _set_attributes(self):
        weights, means, covariances = self._fit_arrays
        precisions = np.array([c["precisions"][0] for c in self._component_model.classes()])
        self.weights_ = weights.copy()
        self.means_ = means.copy()
        self.n_components_ = len(weights)
        if self.covariance_type == "diag":
            self.covariances_ = np.array([np.diag(c) for c in covariances])
            self.precisions_ = np.array([np.diag(p) for p in precisions])
        else:
            self.covariances_ = covariances.copy()
            self.precisions_ = precisions

    @classmethod
    def from_arrays(cls, weights, means, covariances, **params):
        """A fitted mixture from plain arrays: weights (k,), means (k, d) and covariances
        (k, d, d), or (k, d) with covariance_type='diag'. params are the estimator's. ValueError
        for no component, weights that are not finite, negative or all 0, means or covariances
        that are not finite, and covariances that are not exactly symmetric and positive
        definite."""
        est = cls(**params)
        _fitting.check_params(est)
        weights = np.array(weights, dtype=np.float64).reshape(-1)
        means = np.array(means, dtype=np.float64, ndmin=2)
        covariances = np.array(covariances, dtype=np.float64)
        k = len(weights)
        if means.shape[0] != k or covariances.shape[0] != k:
            raise ValueError("weights, means and covariances must have one entry per component")
        d = means.shape[1]
        if covariances.shape == (k, d):
            covariances = np.array([np.diag(c) for c in covariances])
        if covariances.shape != (k, d, d):
            raise ValueError(f"covariances must have shape {(k, d, d)} or {(k, d)}")
        _fitting.check_arrays(weights, means, covariances, "from_arrays")
        fit = {"weights": weights, "means": means, "covariances": covariances,
               "rissanen_path": np.empty((0, 2))}
        est._set_fit(fit, d, "the arrays")
        est.n_features_in_ = d
        return est

    # Pickling keeps the arrays; the library models are built again on loading.
    def __getstate__(self):
        state = dict(self.__dict__)
        state.pop("_mixture_model", None)
        state.pop("_component_model", None)
        state.pop("_decisions", None)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        if "_fit_arrays" in state:
            weights, means, covariances = state["_fit_arrays"]
            _fitting.check_arrays(weights, means, covariances, "the pickled GaussianMixture")
            self._set_models(*self._models_of(weights, means, covariances, means.shape[1]))

    def _check_X(self, X, finite=True):
        """X checked against the fit (finite=False leaves the finite check to the caller)."""
        check_is_fitted(self)
        return self._validate_data(X, dtype=np.float64, order="C", reset=False,
                                   force_all_finite=finite)

    def score_samples(self, X):
        """Log-likelihood of every row of X under the mixture (the library's class
        log-likelihood, as gmmclassify computes it)."""
        X = self._check_X(X)
        return self._mixture_model.score(X, _fitting.library_threads(self.n_threads))[:, 0]

    def score(self, X, y=None):
        """Mean log-likelihood of the rows of X."""
        return float(np.mean(self.score_samples(X)))

    def predict(self, X):
        """The most probable component of every row, weights included (component indices
        from 0): the largest ln(weight) + log density. A row that no component can take (every
        density 0) gets 0."""
        X = self._check_X(X, finite=False)  # checked by the decision
        winners = self._decision("weighted").decide(
            X, ["winners"], True, None, _fitting.library_threads(self.n_threads))["winners"]
        return np.maximum(winners, 0, out=winners).astype(np.int64)

    def predict_proba(self, X):
        """Posterior probability of every component for every row (rows sum to 1; all 0 for a
        row that no component can take), the weights as the components' priors."""
        X = self._check_X(X)
        return self._decision("posterior").decide(
            X, ["posteriors"], False, None, _fitting.library_threads(self.n_threads))["posteriors"]

    def _set_models(self, mixture_model, component_model):
        """The library's models of the mixture (one class) and of its components (one class
        each), and its decisions over them: 'weighted' and 'unweighted' segmentation of the
        mixture, and 'posterior', the components as classes with the weights as priors."""
        self._mixture_model, self._component_model = mixture_model, component_model
        weights = self._fit_arrays[0]
        self._decisions = {
            "weighted": _core.Classifier(mixture_model, segment="weighted"),
            "unweighted": _core.Classifier(mixture_model, segment="unweighted"),
            "posterior": _core.Classifier(component_model,
                                          priors=weights if len(weights) > 1 else None),
        }

    def _decision(self, kind):
        return self._decisions[kind]

    def sample(self, n_samples=1, random_state=None):
        """Draws n_samples from the mixture. Returns (X, y): the samples, grouped by component,
        and their component indices."""
        check_is_fitted(self)
        if n_samples < 1:
            raise ValueError(f"n_samples must be at least 1, got {n_samples}")
        rng = check_random_state(random_state)
        counts = rng.multinomial(n_samples, self.weights_ / self.weights_.sum())
        covariances = self._fit_arrays[2]
        X = np.vstack(
            [rng.multivariate_normal(self.means_[k], covariances[k], int(c))
             for k, c in enumerate(counts)]
        )
        y = np.repeat(np.arange(len(counts)), counts)
        return X, y

    def _n_parameters(self):
        k, d = self.means_.shape
        cov = k * d * (d + 1) / 2.0 if self.covariance_type == "full" else k * d
        return int(cov + k * d + k - 1)

    def bic(self, X):
        """Bayesian information criterion of the model on X (lower is better)."""
        n = self._check_X(X).shape[0]
        return -2 * self.score(X) * n + self._n_parameters() * float(_core.log(float(n)))

    def aic(self, X):
        """Akaike information criterion of the model on X (lower is better)."""
        n = self._check_X(X).shape[0]
        return -2 * self.score(X) * n + 2 * self._n_parameters()

