"""Registers the gmmsig Processing provider, in the desktop application and in qgis_process."""

from qgis.core import QgsApplication

from .provider import GmmsigProvider


class GmmsigPlugin:
    def __init__(self, iface):
        self.iface = iface
        self.provider = None

    def initProcessing(self):  # noqa: N802 (QGIS's name)
        """Called by qgis_process and by initGui: adds the provider once."""
        if self.provider is None:
            self.provider = GmmsigProvider()
            QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):  # noqa: N802
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None
