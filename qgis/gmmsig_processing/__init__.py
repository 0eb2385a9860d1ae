"""The gmmsig plug-in for QGIS: a Processing provider whose algorithms call the gmmsig library
through its Python package."""


def classFactory(iface):  # noqa: N802 (QGIS's name)
    from .plugin import GmmsigPlugin

    return GmmsigPlugin(iface)
