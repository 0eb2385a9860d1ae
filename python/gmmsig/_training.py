"""gmmsig.training_samples: the training samples of a raster, gathered by the library as gmmfit
gathers them (a label raster or vector areas burnt onto the image's grid, the seeded draw), so a
fit in Python and gmmfit's fit start from the same set."""

import collections
import numbers
import os

from . import _core
from ._fitting import logger

TrainingSamples = collections.namedtuple("TrainingSamples", "X y names priors integers")
TrainingSamples.__doc__ = """Samples of a raster: X (n_samples, n_bands), y (their class
numbers), names ({class number: name} where vector areas name the classes), priors ({class
number: its share of every labelled pixel seen, before the draw}, gmmfit --write-priors's) and
integers (every band used has an integer type)."""


def training_samples(image, training=None, *, bands=None, class_field=None, layer=None,
                     all_touched=False, max_samples=_core.RASTER_MAX_SAMPLES, seed=1,
                     max_classes=_core.RASTER_MAX_CLASSES):
    """The valid pixels of image (none of its bands at nodata or not finite) with their classes:
    those of a label raster of the same grid (0 and nodata unlabelled), of OGR vector areas
    (class_field names the field; layer when the source has several; all_touched for polygons
    to claim every pixel they touch), or class 1 for every pixel when training is None. bands:
    band numbers from 1 in the order wanted (None: all). At most max_samples a class (0: all),
    drawn with seed as gmmfit draws them; at most max_classes classes (0: no limit). Rows come
    by class number and, within a class, in raster order: MixtureClassifier().fit(X, y) is then
    gmmfit's fit of the same raster with the same options. Notes on the vector areas go to the
    logger "gmmsig". Raises ValueError (naming the file, pixel or parameter) when the inputs
    cannot be opened, read or used."""
    if not hasattr(_core, "training_samples"):
        raise RuntimeError("this build of gmmsig has no raster support (built without GDAL)")
    band_list = None
    if bands is not None:
        if isinstance(bands, (str, bytes)) or not all(
            isinstance(b, numbers.Integral) and not isinstance(b, bool) for b in bands
        ):
            raise ValueError(f"bands must be a sequence of band numbers from 1, got {bands!r}")
        band_list = ",".join(str(int(b)) for b in bands)
    for name, value in (("max_samples", max_samples), ("max_classes", max_classes),
                        ("seed", seed)):
        if not isinstance(value, numbers.Integral) or isinstance(value, bool) or value < 0:
            raise ValueError(f"{name} must be an integer >= 0, got {value!r}")
    path = lambda p: None if p is None else os.fspath(p)
    result = _core.training_samples(os.fspath(image), band_list, path(training), class_field,
                                    layer, bool(all_touched), int(max_samples), int(seed),
                                    int(max_classes))
    for note in result["notes"]:
        logger.warning("%s", note)
    seen = result["seen"]
    total = float(sum(seen.values()))
    priors = {number: count / total for number, count in seen.items()}
    return TrainingSamples(result["X"], result["y"], dict(result["names"]), priors,
                           bool(result["integers"]))
