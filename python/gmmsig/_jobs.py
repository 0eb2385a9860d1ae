"""Whole jobs on raster files, as the programs do them: gmmsig.raster.fit (gmmfit's fit of a
raster and its training areas), gmmsig.raster.segment (the main job: one mixture fitted to every
pixel, each component a class of its own with its weight dropped, every pixel labelled) and
gmmsig.raster.accuracy (gmmaccuracy's assessment). They compose the package's library calls
(training_samples, the fitting module, the Classifier, the assessment), so that a front end such
as the QGIS plug-in gives the programs' results without code of its own.

progress: an optional callable taking the fraction done in [0, 1]; when it returns False the
job stops at the next step with KeyboardInterrupt and leaves no output."""

import os

from . import _core
from ._classifier import MixtureClassifier
from ._mixture import GaussianMixture
from ._sigset import read_sigset, write_sigset
from ._training import training_samples


def _step(progress, fraction):
    if progress is not None and progress(fraction) is False:
        raise KeyboardInterrupt("stopped by the caller")


def fit(src, out, training=None, *, class_field=None, class_raster=None, bands=None, layer=None,
        all_touched=False, n_components=12, order=None, covariance_type="full", cov_floor="auto",
        max_samples=_core.RASTER_MAX_SAMPLES, seed=1, n_threads=None, priors=None, title="gmmfit signature set",
        progress=None):
    """Fits one mixture per class of the raster src from its training areas and writes the
    signature set out, as `gmmfit SRC OUT --training T` does with the same options: training is
    an OGR vector source (class_field names the class field) or a label raster of src's grid
    (class_raster is the same as training for a raster); None fits every valid pixel as class 1.
    priors: also write the classes' shares of the training pixels as gmmfit --write-priors
    does. Returns the fitted MixtureClassifier."""
    if training is not None and class_raster is not None:
        raise ValueError("give training areas or a class raster, not both")
    source = training if training is not None else class_raster
    _step(progress, 0.0)
    samples = training_samples(src, source, bands=bands, class_field=class_field, layer=layer,
                               all_touched=all_touched, max_samples=max_samples, seed=seed)
    _step(progress, 0.2)
    model = MixtureClassifier(n_components, order=order, covariance_type=covariance_type,
                              cov_floor=cov_floor, n_threads=n_threads)
    model.fit(samples.X, samples.y)
    if samples.names:
        model.class_titles_ = [samples.names.get(int(c), f"class {int(c)}")
                               for c in model.classes_]
    _step(progress, 0.9)
    write_sigset(out, model, title=title)
    if priors is not None:
        # The library's priors writer on the set as written, so the table addresses its classes
        # as gmmfit's does.
        read_sigset(out)._model.write_priors(
            os.fspath(priors), [samples.priors[int(c)] for c in model.classes_])
    _step(progress, 1.0)
    return model


def segment(src, dst, *, n_components=12, bands=None, n_threads=None, tile=512, preview=None,
            progress=None):
    """Segments the raster src into the label raster dst without training data, as the main job
    (scripts/demo.sh) does: one Gaussian mixture fitted to every valid pixel from n_components
    components with the order chosen by the Rissanen value, then every pixel labelled with its
    most likely component, each component's weight dropped (as a set split by mixsep weighs
    them, without the rounding of its file). Returns (the fitted GaussianMixture, the pixel
    counts of raster.classify)."""
    from . import raster

    _step(progress, 0.0)
    samples = training_samples(src, None, bands=bands, max_samples=0)
    _step(progress, 0.1)
    mixture = GaussianMixture(n_components, n_threads=n_threads).fit(samples.X)
    _step(progress, 0.7)
    counts = raster.classify(mixture, src, dst, tile=tile, bands=bands, segment="unweighted")
    _step(progress, 1.0)
    return mixture, counts


def accuracy(labels, reference, *, label_field=None, layer=None, all_touched=False,
             reject_value=None, max_classes=None, csv=None, json=None):
    """Compares the label raster labels with reference labels, as `gmmaccuracy LABELS REFERENCE`
    does with the same options (the library's assessment that gmmaccuracy calls, in this
    process): reference is a raster on the same grid, or an OGR vector source of points or
    polygons whose label_field holds class numbers or names matched to the labels' category
    names (layer, all_touched as gmmaccuracy's --layer, --all-touched); reject_value: a label
    value, or a sequence of them, that means rejected; max_classes: the cap on distinct labels
    (gmmaccuracy's --max-classes; None: its default). csv, json: also write gmmaccuracy's
    reports to these files (the same bytes; replaced together or not at all). The assessment's
    notes (features outside the raster, shared pixels, classes without pixels) are logged as
    warnings. Returns the JSON report as a dict (keys such as 'overall_accuracy', 'kappa',
    'classes', 'confusion_matrix'). Raises ValueError with gmmaccuracy's message when an input
    is refused (and when an output is an input or the other output), OSError naming an output
    that cannot be written, MemoryError when memory runs out."""
    import json as json_module

    from ._fitting import logger
    from .raster import _check_distinct

    if not hasattr(_core, "assess_rasters"):
        raise RuntimeError("this build of gmmsig has no accuracy assessment (built without GDAL)")
    labels, reference = os.fspath(labels), os.fspath(reference)
    csv = None if csv is None else os.fspath(csv)
    json = None if json is None else os.fspath(json)
    _check_distinct([("labels", labels), ("reference", reference)],
                    [("csv", csv), ("json", json)])
    values = [] if reject_value is None else \
        list(reject_value) if isinstance(reject_value, (list, tuple)) else [reject_value]
    limits = {} if max_classes is None else {"max_classes": int(max_classes)}
    report, notes = _core.assess_rasters(
        labels, reference, reference_field="" if label_field is None else str(label_field),
        layer="" if layer is None else str(layer), all_touched=bool(all_touched),
        reject_values=[float(v) for v in values], csv=csv or "",
        json=json or "", **limits)
    for note in notes:
        logger.warning("%s: note: %s", labels, note)
    return json_module.loads(report)
