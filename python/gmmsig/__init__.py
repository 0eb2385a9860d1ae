"""gmmsig: Gaussian-mixture signatures of multi-band data, from Python.

Estimators with scikit-learn's interface on numpy arrays (per-sample weights; the same bits on
every run and thread count), signature-set files shared with the programs gmmfit and
gmmclassify, and raster classification on a Dask cluster:

    GaussianMixture      one mixture (order chosen by the Rissanen value, or fixed)
    MixtureClassifier    one mixture per class, posteriors with priors
    read_sigset          a signature-set file as a MixtureClassifier
    write_sigset         a model as a signature-set file
    training_samples     the training samples of a raster, as gmmfit gathers them
    gmmsig.dask.predict  labels of a dask.array of pixels
    gmmsig.raster.classify  a raster classified tile by tile, on a Dask client or in-process
    gmmsig.xarray        fits and predictions on xarray DataArrays with a band dimension
    gmmsig.plot          pictures: class spectra, the Rissanen path, a confusion matrix

The library's messages go to the logger "gmmsig"; nothing is printed.
"""

from ._bands import Band
from ._classifier import MixtureClassifier
from ._mixture import GaussianMixture
from ._sigset import read_sigset, write_sigset
from ._training import TrainingSamples, training_samples

__all__ = ["Band", "GaussianMixture", "MixtureClassifier", "TrainingSamples", "read_sigset",
           "training_samples", "write_sigset"]
