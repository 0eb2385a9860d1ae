"""gmmsig.MixtureClassifier: one Gaussian mixture per class, classes chosen by their posterior."""

import numbers

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _core
from . import _fitting
from ._mixture import GaussianMixture, restore_on_failure


class MixtureClassifier(ClassifierMixin, BaseEstimator):
    """A classifier with one Gaussian mixture per class, estimated as GaussianMixture does.

    A sample's posterior for class c is prior_c x likelihood_c normalised over the classes, the
    likelihoods being the library's class log-likelihoods (those gmmclassify computes).

    Parameters
    ----------
    n_components, order, covariance_type, cov_floor, n_threads :
        As GaussianMixture, for every class. The classes are fitted together by the library's
        fitting entry, as gmmfit fits them: the frame and the 'auto' floor are taken over all
        samples, so every class gets the same floor, and the result is gmmfit's, bit for bit.
    priors : None, 'equal' or array-like of shape (n_classes,), default=None
        None: the training proportions (sums of the sample weights per class, which are the
        counts without weights; gmmfit --write-priors writes the same), as scikit-learn's
        discriminant analysis; 'equal': every class
        alike, which gives gmmclassify's labels; an array: priors in the order of classes_
        (finite, not negative, normalised to sum 1).

    Attributes
    ----------
    classes_ : ndarray of the class labels, sorted
    priors_ : ndarray of shape (n_classes,)
    mixtures_ : list of fitted GaussianMixture, one per class, in the order of classes_
    n_features_in_ : int
    """

    def __init__(
        self,
        n_components=12,
        *,
        order=None,
        covariance_type="full",
        cov_floor="auto",
        priors=None,
        n_threads=None,
    ):
        self.n_components = n_components
        self.order = order
        self.covariance_type = covariance_type
        self.cov_floor = cov_floor
        self.priors = priors
        self.n_threads = n_threads

    def _mixture_params(self):
        return {
            "n_components": self.n_components,
            "order": self.order,
            "covariance_type": self.covariance_type,
            "cov_floor": self.cov_floor,
            "n_threads": self.n_threads,
        }

    @restore_on_failure
    def fit(self, X, y, sample_weight=None):
        """Fits one mixture per class from the rows of X with labels y (binary or multiclass,
        of any kind np.unique orders) and optional sample weights. Returns self."""
        _fitting.check_params(self)
        X, y = self._validate_data(X, y, dtype=np.float64, order="C")
        check_classification_targets(y)
        w = _fitting.check_weights(sample_weight, X.shape[0])
        classes, index = np.unique(y, return_inverse=True)
        labels = [f"class {label!r}" for label in classes]
        fits, shares = _fitting.fit_classes(X, index, labels, w, self)
        mixtures = []
        for fit, what in zip(fits, labels):
            mixture = GaussianMixture(**self._mixture_params())
            mixture._set_fit(fit, X.shape[1], what)
            mixture.n_features_in_ = X.shape[1]
            mixtures.append(mixture)
        self.priors_ = self._resolve_priors(shares, len(classes))
        self.classes_ = classes
        self.mixtures_ = mixtures
        self._build()
        return self

    def _resolve_priors(self, shares, n_classes):
        priors = self.priors
        if priors is None:
            return np.array(shares, dtype=np.float64)
        if isinstance(priors, str):
            if priors != "equal":
                raise ValueError(f"priors must be None, 'equal' or an array, got {priors!r}")
            return np.full(n_classes, 1.0 / n_classes)
        p = np.array(priors, dtype=np.float64).reshape(-1)
        if p.shape != (n_classes,):
            raise ValueError(f"priors must have one entry per class ({n_classes}), got {p.shape}")
        if not np.all(np.isfinite(p)) or (p < 0).any() or not p.max() > 0:
            raise ValueError("priors must be finite, not negative, and not all 0")
        with np.errstate(over="ignore"):
            if not np.isfinite(p.sum()):
                # A sum beyond the largest double: the ratios are kept by dividing by the largest.
                p = p / p.max()
        return p / p.sum()

    def _class_numbers(self):
        """Class numbers for signature sets: the labels where they are distinct integers, else
        positions from 1."""
        labels = self.classes_
        if labels.dtype.kind in "iu" or (
            labels.dtype.kind == "f" and np.array_equal(labels, np.floor(labels))
        ):
            return [int(v) for v in labels]
        if labels.dtype.kind == "O" and all(
            isinstance(v, numbers.Integral) and not isinstance(v, bool) for v in labels
        ):
            return [int(v) for v in labels]
        return list(range(1, len(labels) + 1))

    def _class_fields(self):
        """Every class for the library: its mixture, number and title. A model read from a
        signature set keeps the file's numbers and titles, so it is that set exactly."""
        nums = getattr(self, "_class_numbers_in", None) or self._class_numbers()
        titles = getattr(self, "class_titles_", None) or [str(label) for label in self.classes_]
        classes = []
        for num, title, mixture in zip(nums, titles, self.mixtures_):
            weights, means, covariances = mixture._fit_arrays
            classes.append({"weights": weights, "means": means, "covariances": covariances,
                            "classnum": num, "title": title})
        return classes

    def _build(self):
        self._model = _fitting.build_model(self.n_features_in_, self._class_fields(),
                                           getattr(self, "title_", ""))
        # Equal priors go to the decision as none at all, which leaves the log-likelihoods as
        # they are: the winner is then exactly gmmclassify's.
        equal = np.all(self.priors_ == self.priors_[0])
        self._decision_priors = None if equal else self.priors_
        self._classifier = _core.Classifier(self._model, priors=self._decision_priors)

    def __getstate__(self):
        state = dict(self.__dict__)
        state.pop("_model", None)
        state.pop("_classifier", None)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        if "mixtures_" in state:
            self._build()

    def class_log_likelihoods(self, X):
        """Every class's log-likelihood of every row of X: (n_samples, n_classes), bit for bit
        what gmmclassify computes for the same signature set."""
        check_is_fitted(self)
        X = self._validate_data(X, dtype=np.float64, order="C", reset=False)
        return self._model.score(X, _fitting.library_threads(self.n_threads))

    def _decide(self, X, want):
        """The library's decision of every row of X: the outputs named in want."""
        check_is_fitted(self)
        X = self._validate_data(X, dtype=np.float64, order="C", reset=False)
        return self._classifier.decide(X, want, False, None,
                                       _fitting.library_threads(self.n_threads))

    def decision_function(self, X):
        """Log posterior up to a constant: class log-likelihood + ln(prior / sum of priors) (the
        log-likelihood alone for equal priors; -inf for a prior of 0), (n_samples, n_classes);
        for two classes the difference of the second and the first, (n_samples,)."""
        joint = self._decide(X, ["scores"])["scores"]
        if len(self.classes_) == 2:
            return joint[:, 1] - joint[:, 0]
        return joint

    def predict(self, X):
        """The class of largest posterior of every row (ties to the first class; a row that no
        class can take gets the first class)."""
        check_is_fitted(self)
        # The finite check is made as the samples are scored.
        X = self._validate_data(X, dtype=np.float64, order="C", reset=False,
                                force_all_finite=False)
        winners = self._classifier.decide(X, ["winners"], True, None,
                                          _fitting.library_threads(self.n_threads))["winners"]
        return self.classes_[np.maximum(winners, 0)]

    def predict_image(self, image, smooth=True, smooth_weight=None):
        """The class of every pixel of an in-memory image (rows, cols, bands): (rows, cols).

        smooth: contextual labels, as gmmclassify --smooth decides them (a Potts prior over the
        8 neighbours, the same bits): the weight estimated from the image unless smooth_weight
        fixes it (0 to 16; 0 gives predict's labels); False: predict's labels. Every value must
        be finite (an image with nodata goes through gmmsig.raster.classify)."""
        check_is_fitted(self)
        a = np.asarray(image, dtype=np.float64)
        if a.ndim != 3:
            raise ValueError(f"image must be (rows, cols, bands), got shape {a.shape}")
        rows, cols, nb = a.shape
        if nb != self.n_features_in_:
            raise ValueError(f"image has {nb} bands, the classifier {self.n_features_in_}")
        if not np.all(np.isfinite(a)):
            raise ValueError("image holds values that are not finite")
        if smooth_weight is not None:
            if not 0 <= smooth_weight <= 16:
                raise ValueError(f"smooth_weight must be from 0 to 16, got {smooth_weight!r}")
        X = np.ascontiguousarray(a.reshape(-1, nb))
        geometry = (rows, cols, 0, 0, rows, cols, 0, 0, rows, cols)
        weight = 0.0
        if smooth:
            weight = smooth_weight
            if weight is None:
                counts = self._classifier.count_context(X, None, geometry)
                estimate = _core.contextual_estimate(counts, self._classifier.nlabels)
                weight = estimate["weight"]
                _fitting.logger.info("smoothing weight %.6g estimated", weight)
        classifier = _core.Classifier(self._model, priors=self._decision_priors,
                                      smooth_weight=float(weight))
        winners = classifier.decide(X, ["winners"], False, None,
                                    _fitting.library_threads(self.n_threads), geometry)["winners"]
        return self.classes_[np.maximum(winners, 0)].reshape(rows, cols)

    def predict_log_proba(self, X):
        """Log posterior of every class for every row: the log of predict_proba."""
        return _core.log(self.predict_proba(X))

    def predict_proba(self, X):
        """Posterior of every class for every row, as gmmclassify computes it: rows sum to 1; a
        class whose log-likelihood is not a number or -infinity gets 0, and a row that no class
        can take gets 0 everywhere."""
        return self._decide(X, ["posteriors"])["posteriors"]

    @classmethod
    def from_mixtures(cls, mixtures, classes, priors="equal", **params):
        """A fitted classifier from fitted GaussianMixture objects, one per class label (priors:
        'equal', None for equal too, or one per label in the order given)."""
        classes = np.asarray(classes)
        if len(mixtures) != len(classes) or len(classes) == 0:
            raise ValueError("give one mixture per class label")
        order = np.argsort(classes, kind="stable")
        if len(np.unique(classes)) != len(classes):
            raise ValueError("class labels must be distinct")
        if priors is not None and not isinstance(priors, str):
            priors = np.asarray(priors, dtype=np.float64).reshape(-1)
            if priors.shape != (len(classes),):
                raise ValueError("give one prior per class label")
            priors = priors[order]
        est = cls(priors=priors, **params)
        _fitting.check_params(est)
        mixtures = [mixtures[i] for i in order]
        d = {m.n_features_in_ for m in mixtures}
        if len(d) != 1:
            raise ValueError("every mixture must have the same number of features")
        est.classes_ = classes[order]
        est.mixtures_ = mixtures
        est.n_features_in_ = d.pop()
        est.priors_ = est._resolve_priors(np.full(len(classes), 1.0 / len(classes)), len(classes))
        est._build()
        return est
