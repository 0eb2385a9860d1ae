"""The Processing algorithms of the gmmsig provider.

Each algorithm reads its parameters, hands them to the gmmsig Python package (which calls the
library: the same fit, decision and accuracy code as the programs gmmfit, gmmclassify and
gmmaccuracy) and reports through QGIS's feedback: progress, messages, and cancellation, which
the package honours between strips of pixels.
"""

import inspect
import logging

from qgis.core import (
    QgsProcessing,
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingParameterBoolean,
    QgsProcessingParameterEnum,
    QgsProcessingParameterFeatureSource,
    QgsProcessingParameterField,
    QgsProcessingParameterFile,
    QgsProcessingParameterFileDestination,
    QgsProcessingParameterNumber,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
    QgsProcessingParameterString,
)

COVARIANCES = ["full", "diag"]


def _gmmsig():
    """The gmmsig package, or a QgsProcessingException that says how to install it."""
    try:
        import gmmsig
        import gmmsig.raster
    except ImportError as error:
        raise QgsProcessingException(
            f"the gmmsig Python package cannot be imported ({error}); install it with "
            "'/usr/bin/python3 -m pip install --break-system-packages .' in the gmmsig source "
            "tree, or set PYTHONPATH to a build's python folder") from error
    return gmmsig


class _Feedback(logging.Handler):
    """Passes the package's log records to QGIS's feedback while an algorithm runs, and turns
    QGIS's cancel button into the package's progress answer."""

    def __init__(self, feedback):
        super().__init__(logging.INFO)
        self.feedback = feedback

    def emit(self, record):
        text = record.getMessage()
        if record.levelno >= logging.WARNING:
            self.feedback.reportError(text, False)
        else:
            self.feedback.pushInfo(text)

    def progress(self, fraction):
        """Progress callback of the package: fraction done in [0, 1]; False asks it to stop."""
        self.feedback.setProgress(100.0 * fraction)
        return not self.feedback.isCanceled()

    def __enter__(self):
        logger = logging.getLogger("gmmsig")
        self.saved_level = logger.level
        logger.addHandler(self)
        if logger.level == logging.NOTSET or logger.level > logging.INFO:
            logger.setLevel(logging.INFO)
        return self

    def __exit__(self, *exc):
        logger = logging.getLogger("gmmsig")
        logger.removeHandler(self)
        logger.setLevel(self.saved_level)
        return False


def _raster_path(algorithm, parameters, name, context):
    layer = algorithm.parameterAsRasterLayer(parameters, name, context)
    if layer is None:
        raise QgsProcessingException(f"{name}: no raster layer")
    return layer.source()


def _cancelled(error, feedback):
    """A package error raised because the user cancelled, as QGIS expects it."""
    if feedback.isCanceled():
        raise QgsProcessingException("cancelled") from error
    raise QgsProcessingException(str(error)) from error


class _Algorithm(QgsProcessingAlgorithm):
    """What every gmmsig algorithm shares: the group, the help and the instance factory."""

    def group(self):
        return ""

    def groupId(self):  # noqa: N802
        return ""

    def createInstance(self):  # noqa: N802
        return type(self)()

    def shortHelpString(self):  # noqa: N802
        """The class's documentation, its lines joined into paragraphs."""
        text = inspect.cleandoc(self.__doc__ or "")
        return "\n\n".join(" ".join(p.split()) for p in text.split("\n\n"))


class FitAlgorithm(_Algorithm):
    """Estimates one Gaussian mixture per class from the pixels of training areas (polygons or
    points of a vector layer with a class field, or a class raster on the raster's grid) and
    writes the signature set, as gmmfit does: the same sample draw (at most MAX_SAMPLES pixels a
    class, drawn with SEED; 0 takes every pixel), floor and order selection, so that the set is
    the one gmmfit writes from the same inputs. PRIORS_OUTPUT receives the classes' shares of
    the training pixels as a priors table."""

    INPUT, TRAINING, CLASS_FIELD, CLASS_RASTER = "INPUT", "TRAINING", "CLASS_FIELD", "CLASS_RASTER"
    SUBCLASSES, ORDER, COVARIANCE, COV_FLOOR = "SUBCLASSES", "ORDER", "COVARIANCE", "COV_FLOOR"
    MAX_SAMPLES, SEED, THREADS = "MAX_SAMPLES", "SEED", "THREADS"
    OUTPUT, PRIORS_OUTPUT = "OUTPUT", "PRIORS_OUTPUT"

    def name(self):
        return "fit"

    def displayName(self):  # noqa: N802
        return "Fit class signatures"

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer(self.INPUT, "Raster"))
        self.addParameter(QgsProcessingParameterFeatureSource(
            self.TRAINING, "Training areas (polygons or points)",
            [QgsProcessing.TypeVectorPolygon, QgsProcessing.TypeVectorPoint], optional=True))
        self.addParameter(QgsProcessingParameterField(
            self.CLASS_FIELD, "Class field of the training areas", parentLayerParameterName=self.TRAINING,
            optional=True))
        self.addParameter(QgsProcessingParameterRasterLayer(
            self.CLASS_RASTER, "Class raster (instead of training areas)", optional=True))
        self.addParameter(QgsProcessingParameterNumber(
            self.SUBCLASSES, "Subclasses to start from", defaultValue=12, minValue=1))
        self.addParameter(QgsProcessingParameterNumber(
            self.ORDER, "Subclasses to keep (0: chosen by the Rissanen value)", defaultValue=0,
            minValue=0))
        self.addParameter(QgsProcessingParameterEnum(
            self.COVARIANCE, "Covariance", options=COVARIANCES, defaultValue=0))
        self.addParameter(QgsProcessingParameterString(
            self.COV_FLOOR, "Covariance floor ('auto' or a number)", defaultValue="auto"))
        self.addParameter(QgsProcessingParameterNumber(
            self.MAX_SAMPLES, "Pixels drawn per class at most (0: every pixel)",
            defaultValue=50000, minValue=0))
        self.addParameter(QgsProcessingParameterNumber(
            self.SEED, "Seed of the draw", defaultValue=1, minValue=0))
        self.addParameter(QgsProcessingParameterNumber(
            self.THREADS, "Threads (0: the library's default)", defaultValue=0, minValue=0))
        self.addParameter(QgsProcessingParameterFileDestination(
            self.OUTPUT, "Signature set", fileFilter="Signature sets (*.sig)"))
        self.addParameter(QgsProcessingParameterFileDestination(
            self.PRIORS_OUTPUT, "Priors table", fileFilter="CSV (*.csv)", optional=True,
            createByDefault=False))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        gmmsig = _gmmsig()
        src = _raster_path(self, parameters, self.INPUT, context)
        training = None
        if parameters.get(self.TRAINING):
            training = self.parameterAsCompatibleSourceLayerPath(
                parameters, self.TRAINING, context, ["gpkg", "shp", "geojson"], "gpkg", feedback)
        class_raster = None
        if parameters.get(self.CLASS_RASTER):
            class_raster = _raster_path(self, parameters, self.CLASS_RASTER, context)
        if (training is None) == (class_raster is None):
            raise QgsProcessingException("give either training areas or a class raster")
        class_field = self.parameterAsString(parameters, self.CLASS_FIELD, context) or None
        if training is not None and class_field is None:
            raise QgsProcessingException("training areas need a class field")
        floor = self.parameterAsString(parameters, self.COV_FLOOR, context).strip() or "auto"
        order = self.parameterAsInt(parameters, self.ORDER, context)
        threads = self.parameterAsInt(parameters, self.THREADS, context)
        out = self.parameterAsFileOutput(parameters, self.OUTPUT, context)
        priors = self.parameterAsFileOutput(parameters, self.PRIORS_OUTPUT, context) or None
        with _Feedback(feedback) as report:
            try:
                gmmsig.raster.fit(
                    src, out, training=training, class_field=class_field,
                    class_raster=class_raster,
                    n_components=self.parameterAsInt(parameters, self.SUBCLASSES, context),
                    order=order or None,
                    covariance_type=COVARIANCES[self.parameterAsEnum(parameters, self.COVARIANCE,
                                                                     context)],
                    cov_floor=floor if floor == "auto" else float(floor),
                    max_samples=self.parameterAsInt(parameters, self.MAX_SAMPLES, context),
                    seed=self.parameterAsInt(parameters, self.SEED, context),
                    n_threads=threads or None, priors=priors, progress=report.progress)
            except (ValueError, OSError, RuntimeError, KeyboardInterrupt) as error:
                _cancelled(error, feedback)
        return {self.OUTPUT: out, self.PRIORS_OUTPUT: priors}


class ClassifyAlgorithm(_Algorithm):
    """Labels every pixel of a raster with the most probable class of a signature set, as
    gmmclassify does (the same labels, posteriors, confidence, rejected pixels and category
    names): optional priors table, each class's posterior, the winner's posterior (confidence),
    rejection by the chi-square fraction and by a minimum posterior, and smoothing of the labels
    by their neighbours."""

    INPUT, SIGNATURES, PRIORS = "INPUT", "SIGNATURES", "PRIORS"
    REJECT_FRACTION, MIN_POSTERIOR, REJECT_VALUE = "REJECT_FRACTION", "MIN_POSTERIOR", "REJECT_VALUE"
    SMOOTH, SMOOTH_WEIGHT, THREADS = "SMOOTH", "SMOOTH_WEIGHT", "THREADS"
    OUTPUT, POSTERIOR, CONFIDENCE = "OUTPUT", "POSTERIOR", "CONFIDENCE"

    def name(self):
        return "classify"

    def displayName(self):  # noqa: N802
        return "Classify a raster"

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer(self.INPUT, "Raster"))
        self.addParameter(QgsProcessingParameterFile(
            self.SIGNATURES, "Signature set", extension="sig"))
        self.addParameter(QgsProcessingParameterFile(
            self.PRIORS, "Priors table", extension="csv", optional=True))
        self.addParameter(QgsProcessingParameterNumber(
            self.REJECT_FRACTION, "Reject pixels farther than this fraction of a class's own "
            "(0: no rejection)", QgsProcessingParameterNumber.Double, defaultValue=0.0,
            minValue=0.0, maxValue=1.0))
        self.addParameter(QgsProcessingParameterNumber(
            self.MIN_POSTERIOR, "Reject pixels whose winner's posterior is below (0: none)",
            QgsProcessingParameterNumber.Double, defaultValue=0.0, minValue=0.0, maxValue=1.0))
        self.addParameter(QgsProcessingParameterNumber(
            self.REJECT_VALUE, "Label of rejected pixels (default: one above the largest label)",
            optional=True))
        self.addParameter(QgsProcessingParameterBoolean(
            self.SMOOTH, "Smooth the labels by their neighbours", defaultValue=False))
        self.addParameter(QgsProcessingParameterNumber(
            self.SMOOTH_WEIGHT, "Weight of the neighbours (-1: estimated from the image)",
            QgsProcessingParameterNumber.Double, defaultValue=-1.0, minValue=-1.0))
        self.addParameter(QgsProcessingParameterNumber(
            self.THREADS, "Threads (0: the library's default)", defaultValue=0, minValue=0))
        self.addParameter(QgsProcessingParameterRasterDestination(self.OUTPUT, "Labels"))
        self.addParameter(QgsProcessingParameterRasterDestination(
            self.POSTERIOR, "Posteriors", optional=True, createByDefault=False))
        self.addParameter(QgsProcessingParameterRasterDestination(
            self.CONFIDENCE, "Confidence", optional=True, createByDefault=False))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        gmmsig = _gmmsig()
        src = _raster_path(self, parameters, self.INPUT, context)
        sig = self.parameterAsFile(parameters, self.SIGNATURES, context)
        priors = self.parameterAsFile(parameters, self.PRIORS, context) or None
        out = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        posterior = self.parameterAsOutputLayer(parameters, self.POSTERIOR, context) or None
        confidence = self.parameterAsOutputLayer(parameters, self.CONFIDENCE, context) or None
        fraction = self.parameterAsDouble(parameters, self.REJECT_FRACTION, context)
        minimum = self.parameterAsDouble(parameters, self.MIN_POSTERIOR, context)
        weight = self.parameterAsDouble(parameters, self.SMOOTH_WEIGHT, context)
        threads = self.parameterAsInt(parameters, self.THREADS, context)
        options = {}
        if self.parameterAsBool(parameters, self.SMOOTH, context):
            options = {"smooth": True, "smooth_weight": None if weight < 0 else weight}
        if threads:
            options["threads"] = threads
        reject_value = None
        if parameters.get(self.REJECT_VALUE) not in (None, ""):
            reject_value = self.parameterAsInt(parameters, self.REJECT_VALUE, context)
        with _Feedback(feedback):
            try:
                gmmsig.raster.classify(
                    sig, src, out, priors=priors, posterior=posterior, confidence=confidence,
                    reject_fraction=fraction, min_posterior=minimum,
                    reject_value=reject_value, **options)
            except (ValueError, OSError, RuntimeError, KeyboardInterrupt) as error:
                _cancelled(error, feedback)
        return {self.OUTPUT: out, self.POSTERIOR: posterior, self.CONFIDENCE: confidence}


class AccuracyAlgorithm(_Algorithm):
    """Compares a label raster with reference areas (a raster of reference labels on its grid,
    or polygons and points with a class field), as gmmaccuracy does: the confusion matrix,
    overall accuracy, kappa with its standard error and per-class accuracies, written as CSV
    and JSON."""

    INPUT, REFERENCE, REFERENCE_RASTER, FIELD = "INPUT", "REFERENCE", "REFERENCE_RASTER", "FIELD"
    REJECT_VALUE, OUTPUT, JSON = "REJECT_VALUE", "OUTPUT", "JSON"

    def name(self):
        return "accuracy"

    def displayName(self):  # noqa: N802
        return "Assess classification accuracy"

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer(self.INPUT, "Label raster"))
        self.addParameter(QgsProcessingParameterFeatureSource(
            self.REFERENCE, "Reference areas (polygons or points)",
            [QgsProcessing.TypeVectorPolygon, QgsProcessing.TypeVectorPoint], optional=True))
        self.addParameter(QgsProcessingParameterField(
            self.FIELD, "Class field of the reference areas", parentLayerParameterName=self.REFERENCE,
            optional=True))
        self.addParameter(QgsProcessingParameterRasterLayer(
            self.REFERENCE_RASTER, "Reference raster (instead of reference areas)", optional=True))
        self.addParameter(QgsProcessingParameterString(
            self.REJECT_VALUE, "Label of rejected pixels (empty: none)", defaultValue="",
            optional=True))
        self.addParameter(QgsProcessingParameterFileDestination(
            self.OUTPUT, "Accuracy table", fileFilter="CSV (*.csv)"))
        self.addParameter(QgsProcessingParameterFileDestination(
            self.JSON, "Accuracy as JSON", fileFilter="JSON (*.json)", optional=True,
            createByDefault=False))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        gmmsig = _gmmsig()
        labels = _raster_path(self, parameters, self.INPUT, context)
        reference = None
        if parameters.get(self.REFERENCE):
            reference = self.parameterAsCompatibleSourceLayerPath(
                parameters, self.REFERENCE, context, ["gpkg", "shp", "geojson"], "gpkg", feedback)
        if parameters.get(self.REFERENCE_RASTER):
            if reference is not None:
                raise QgsProcessingException("give either reference areas or a reference raster")
            reference = _raster_path(self, parameters, self.REFERENCE_RASTER, context)
        if reference is None:
            raise QgsProcessingException("give reference areas or a reference raster")
        field = self.parameterAsString(parameters, self.FIELD, context) or None
        reject = self.parameterAsString(parameters, self.REJECT_VALUE, context).strip()
        out = self.parameterAsFileOutput(parameters, self.OUTPUT, context)
        json_out = self.parameterAsFileOutput(parameters, self.JSON, context) or None
        with _Feedback(feedback):
            try:
                result = gmmsig.raster.accuracy(
                    labels, reference, label_field=field,
                    reject_value=int(reject) if reject else None, csv=out, json=json_out)
            except (ValueError, OSError, RuntimeError, KeyboardInterrupt) as error:
                _cancelled(error, feedback)
        feedback.pushInfo(f"overall accuracy {result['overall_accuracy']:.4f}, "
                          f"kappa {result['kappa']:.4f}")
        return {self.OUTPUT: out, self.JSON: json_out,
                "OVERALL_ACCURACY": result["overall_accuracy"], "KAPPA": result["kappa"]}


class SegmentAlgorithm(_Algorithm):
    """Segments a raster without training data, as the main job of gmmsig does (the same labels
    as its demo): one Gaussian mixture fitted to every pixel from SUBCLASSES components with the
    order chosen by the Rissanen value, every component made a class of its own with its weight
    dropped, and every pixel labelled with its most likely component."""

    INPUT, SUBCLASSES, THREADS, OUTPUT = "INPUT", "SUBCLASSES", "THREADS", "OUTPUT"

    def name(self):
        return "segment"

    def displayName(self):  # noqa: N802
        return "Segment a raster"

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer(self.INPUT, "Raster"))
        self.addParameter(QgsProcessingParameterNumber(
            self.SUBCLASSES, "Components to start from", defaultValue=12, minValue=1))
        self.addParameter(QgsProcessingParameterNumber(
            self.THREADS, "Threads (0: the library's default)", defaultValue=0, minValue=0))
        self.addParameter(QgsProcessingParameterRasterDestination(self.OUTPUT, "Segments"))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        gmmsig = _gmmsig()
        src = _raster_path(self, parameters, self.INPUT, context)
        out = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        threads = self.parameterAsInt(parameters, self.THREADS, context)
        with _Feedback(feedback) as report:
            try:
                gmmsig.raster.segment(
                    src, out, n_components=self.parameterAsInt(parameters, self.SUBCLASSES, context),
                    n_threads=threads or None, progress=report.progress)
            except (ValueError, OSError, RuntimeError, KeyboardInterrupt) as error:
                _cancelled(error, feedback)
        return {self.OUTPUT: out}


ALGORITHMS = [FitAlgorithm, ClassifyAlgorithm, AccuracyAlgorithm, SegmentAlgorithm]
