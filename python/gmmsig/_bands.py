"""The bands a model was fitted on: positions in the source (band or column numbers from 1) and
descriptions ('' where the source has none), kept in signature-set files beside the set and
applied to a source by the library's rule (the recorded bands, refused where the source's
descriptions contradict them)."""

import collections

from . import _core

Band = collections.namedtuple("Band", ["position", "description"])
Band.__doc__ = "A band a model was fitted on: its number in the source from 1, its description."


def _fit_of(model):
    """The object a fit of model replaces (so a later fit of another source is told apart)."""
    return getattr(model, "mixtures_", None) or getattr(model, "_fit_arrays", None)


def attach(model, bands):
    """Sets model.bands_ to bands (a list of Band, or None) for its current fit."""
    model.bands_ = bands
    model._bands_fit = _fit_of(model)


def recorded(model):
    """model.bands_ when they belong to its current fit; None without them or after a later fit
    (by fit() on arrays, say), whose bands are unknown."""
    bands = getattr(model, "bands_", None)
    if not bands or getattr(model, "_bands_fit", None) is not _fit_of(model):
        return None
    return bands


def _text(raw):
    return raw.decode("utf-8", "surrogateescape")


def _raw(text):
    return (text or "").encode("utf-8", "surrogateescape")


def as_bands(bands, n_features):
    """bands (Band or (position, description) pairs, or positions) as a list of Band of length
    n_features; ValueError otherwise."""
    out = []
    for b in bands:
        if isinstance(b, tuple):
            position, description = b
        else:
            position, description = b, ""
        if isinstance(position, bool) or int(position) != position or position < 1:
            raise ValueError(f"band positions count from 1, got {position!r}")
        out.append(Band(int(position), "" if description is None else str(description)))
    if len(out) != n_features:
        raise ValueError(f"{len(out)} bands given for a model of {n_features}")
    return out


def record_line(bands):
    """The band record's line for bands (a list of Band)."""
    return _core.band_record_line([b.position for b in bands], [_raw(b.description) for b in bands])


def read_record(path, nbands):
    """(the file's bands as a list of Band, or None without a record; messages of a record that
    is not well formed)."""
    positions, descriptions, messages = _core.read_band_record(path, nbands)
    if not positions:
        return None, messages
    return [Band(p, _text(d)) for p, d in zip(positions, descriptions)], messages


def source_bands(bands, source_nbands, source_descriptions, source_name, set_name):
    """The source's band numbers (from 1) for the recorded bands: ValueError naming both when the
    source lacks one or its description contradicts the record's. source_descriptions: one per
    source band (None or '' for none), or None."""
    descriptions = [] if source_descriptions is None else [_raw(d) for d in source_descriptions]
    return _core.match_bands([b.position for b in bands], [_raw(b.description) for b in bands],
                             source_nbands, descriptions, str(source_name), str(set_name))
