"""The provider "gmmsig" and its algorithms."""

from qgis.core import QgsProcessingProvider

from . import algorithms


class GmmsigProvider(QgsProcessingProvider):
    def id(self):
        return "gmmsig"

    def name(self):
        return "gmmsig"

    def longName(self):  # noqa: N802
        return "gmmsig Gaussian-mixture signatures"

    def loadAlgorithms(self):  # noqa: N802
        for algorithm in algorithms.ALGORITHMS:
            self.addAlgorithm(algorithm())
