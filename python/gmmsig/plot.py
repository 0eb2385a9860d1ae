"""gmmsig.plot: pictures of models and results with matplotlib.

    spectra(model)              every class's subclasses: mean +- one standard deviation per band
    rissanen_paths(paths)       the Rissanen value against the number of subclasses, kept order marked
    paths_of(model)             those paths from a fitted model's rissanen_path_
    read_rissanen_table(t, sig) those paths from gmmfit's --rissanen-table and signature file
    confusion_matrix(result)    gmmaccuracy's confusion matrix (its JSON or CSV) as a heat map

Each draws into the axes given (one per class for the first two) or into a new figure, and returns
the figure. Nothing is shown or saved: call fig.savefig(...) or let a notebook display it."""

import csv
import io
import json
import math
import os

import numpy as np

from ._classifier import MixtureClassifier
from ._mixture import GaussianMixture


def _pyplot():
    import matplotlib.pyplot as plt  # imported on use: the package does not need matplotlib

    return plt


def _axes_grid(n, axes, panel_size=(4.0, 3.0), columns=None):
    """(figure, n axes): the axes given, or a new figure of n panels."""
    if axes is not None:
        axes = list(np.ravel(axes))
        if len(axes) < n:
            raise ValueError(f"{n} panels to draw, {len(axes)} axes given")
        return axes[0].figure, axes[:n]
    plt = _pyplot()
    columns = min(n, columns or 3)
    rows = math.ceil(n / columns)
    fig, grid = plt.subplots(rows, columns, squeeze=False, constrained_layout=True,
                             figsize=(panel_size[0] * columns, panel_size[1] * rows))
    grid = list(grid.ravel())
    for extra in grid[n:]:
        extra.set_visible(False)
    return fig, grid[:n]


def _classes_of(model):
    """[(name, fitted GaussianMixture)] of a model or a signature-set path."""
    if isinstance(model, (str, os.PathLike)):
        from ._sigset import read_sigset

        model = read_sigset(model)
    if isinstance(model, MixtureClassifier):
        titles = getattr(model, "class_titles_", None) or [str(c) for c in model.classes_]
        return list(zip(titles, model.mixtures_))
    if isinstance(model, GaussianMixture):
        return [("mixture", model)]
    raise TypeError(f"takes a MixtureClassifier, a GaussianMixture or a signature-set path, not"
                    f" {type(model).__name__}")


def spectra(model, band_labels=None, axes=None, max_subclasses=None):
    """One panel per class (one for a GaussianMixture): every subclass's mean per band as a line,
    a band of one standard deviation (the square root of the covariance's diagonal) around it,
    the legend giving each subclass's weight. band_labels: the x tick labels (default: band
    numbers from 1). max_subclasses: draw only the heaviest ones of each class. model: a fitted
    MixtureClassifier or GaussianMixture, or a signature-set path."""
    classes = _classes_of(model)
    fig, panels = _axes_grid(len(classes), axes)
    for ax, (name, mixture) in zip(panels, classes):
        weights = np.asarray(mixture.weights_)
        means = np.asarray(mixture.means_)
        cov = np.asarray(mixture.covariances_)
        sd = np.sqrt(cov if cov.ndim == 2 else np.diagonal(cov, axis1=1, axis2=2))
        bands = np.arange(1, means.shape[1] + 1)
        order = np.argsort(-weights, kind="stable")
        if max_subclasses is not None:
            order = order[:max_subclasses]
        for k in order:
            line, = ax.plot(bands, means[k], marker="o", markersize=3,
                            label=f"{k + 1}: weight {weights[k]:.2f}")
            ax.fill_between(bands, means[k] - sd[k], means[k] + sd[k], alpha=0.2,
                            color=line.get_color(), linewidth=0)
        ax.set_xticks(bands)
        if band_labels is not None:
            ax.set_xticklabels([str(b) for b in band_labels])
        ax.set_title(f"{name} ({len(weights)} subclasses)")
        ax.set_xlabel("band")
        ax.set_ylabel("mean ± standard deviation")
        ax.legend(fontsize="x-small", title="subclass", title_fontsize="x-small")
    return fig


def paths_of(model):
    """{class name: (subclasses, Rissanen values, kept subclasses)} of a fitted model, from each
    mixture's rissanen_path_ (a class fitted without the estimation, or read from a file, has an
    empty path and is left out)."""
    paths = {}
    for name, mixture in _classes_of(model):
        path = np.asarray(getattr(mixture, "rissanen_path_", np.empty((0, 2))))
        if path.size:
            paths[name] = (path[:, 0].astype(int), path[:, 1], int(mixture.n_components_))
    return paths


def read_rissanen_table(table, sig):
    """{class title: (subclasses, Rissanen values, kept subclasses)} from gmmfit's
    --rissanen-table CSV (class,subclasses,rissanen) and the signature file written with it (the
    kept number of subclasses of each class, and its title). A class without rows (fitted as one
    Gaussian) is left out; a class number of the table that the file lacks raises ValueError."""
    from ._sigset import read_sigset

    model = read_sigset(sig)
    by_number = {}
    for num, title, mixture in zip(model._class_numbers_in, model.class_titles_, model.mixtures_):
        by_number[num] = (title, mixture.n_components_)
    rows = {}
    with open(os.fspath(table), newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        if next(reader, None) != ["class", "subclasses", "rissanen"]:
            raise ValueError(f"{table}: not a Rissanen table (header class,subclasses,rissanen)")
        for line, row in enumerate(reader, start=2):
            try:
                num, k, value = int(row[0]), int(row[1]), float(row[2])
            except (ValueError, IndexError):
                raise ValueError(f"{table}:{line}: not a row class,subclasses,rissanen") from None
            if num not in by_number:
                raise ValueError(f"{table}:{line}: class {num} is not in {sig}")
            rows.setdefault(num, ([], []))
            rows[num][0].append(k)
            rows[num][1].append(value)
    return {by_number[num][0]: (np.array(k), np.array(v), by_number[num][1])
            for num, (k, v) in rows.items()}


def rissanen_paths(paths, axes=None):
    """One panel per class: the Rissanen value of every model the estimation refined against its
    number of subclasses, the kept one marked. paths: {class name: (subclasses, values, kept)}
    (paths_of(model) gives them), subclasses and values of the same length. A kept order that is
    the largest tried (the start) is noted on the panel: a larger start may find a better one."""
    if not paths:
        raise ValueError("no Rissanen path to draw")
    fig, panels = _axes_grid(len(paths), axes)
    for ax, (name, (subclasses, values, kept)) in zip(panels, paths.items()):
        subclasses = np.asarray(subclasses)
        values = np.asarray(values, dtype=np.float64)
        if subclasses.shape != values.shape or subclasses.ndim != 1 or subclasses.size == 0:
            raise ValueError(f"{name}: subclasses and values must be two lists of one length")
        at = np.flatnonzero(subclasses == kept)
        if at.size == 0:
            raise ValueError(f"{name}: the kept order {kept} is not on the path")
        ax.plot(subclasses, values, marker="o", markersize=3, color="tab:blue")
        ax.plot([kept], [values[at[-1]]], marker="o", markersize=10, fillstyle="none",
                color="tab:red", linestyle="none", label=f"kept: {kept}")
        ax.axvline(kept, color="tab:red", linewidth=0.8, linestyle=":")
        if kept == subclasses.max():
            ax.text(0.02, 0.02, "kept the start: try more subclasses", transform=ax.transAxes,
                    fontsize="small", color="tab:red")
        ax.set_title(name)
        ax.set_xlabel("subclasses")
        ax.set_ylabel("Rissanen value")
        ax.legend(fontsize="small")
    return fig


def read_accuracy(result):
    """gmmaccuracy's result as (class names, counts (reference x predicted, the last column the
    unlabelled count), measures dict) from its JSON (a path or the parsed object) or CSV file."""
    if isinstance(result, dict):
        data = result
    else:
        with open(os.fspath(result), encoding="utf-8") as f:
            text = f.read()
        try:
            data = json.loads(text)
        except ValueError:
            return _read_accuracy_csv(text, os.fspath(result))
    try:
        names = [c["name"] if c.get("name") else str(c["label"]) for c in data["classes"]]
        counts = np.array(data["confusion_matrix"]["counts"], dtype=np.int64)
    except (KeyError, TypeError) as e:
        raise ValueError(f"not a gmmaccuracy result: no {e}") from None
    measures = {k: v for k, v in data.items() if not isinstance(v, (dict, list))}
    return names, counts, measures


def _number(name):
    try:
        return int(name)
    except ValueError:
        return name


def _read_accuracy_csv(text, path):
    blocks = [b for b in text.replace("\r\n", "\n").split("\n\n") if b.strip()]
    rows = list(csv.reader(io.StringIO(blocks[0]))) if blocks else []
    if not rows or not rows[0] or rows[0][0] != "reference\\predicted" or rows[0][-1] != "total":
        raise ValueError(f"{path}: not a gmmaccuracy JSON or CSV result")
    names = rows[0][1:-2]
    counts = np.array([[int(v) for v in r[1:-1]] for r in rows[1:] if r[0] != "total"],
                      dtype=np.int64)
    measures = {}
    for block in blocks[1:]:
        table = list(csv.reader(io.StringIO(block)))
        if table and table[0] == ["measure", "value"]:
            measures = {k: float(v) for k, v in table[1:]}
    return names, counts, measures


def confusion_matrix(result, normalize=False, class_names=None, ax=None, cmap="Blues"):
    """The confusion matrix of a gmmaccuracy result (see read_accuracy) as a heat map: rows the
    reference classes, columns the predicted ones and the unlabelled samples, every cell's count
    (with normalize, its share of the row's reference samples) written in it; the title gives
    the overall accuracy and kappa. class_names: names for the result's class names (a mapping;
    a label raster without category names gives the class numbers as names)."""
    names, counts, measures = read_accuracy(result)
    if class_names is not None:
        names = [str(class_names.get(n, class_names.get(_number(n), n))) for n in names]
    if ax is None:
        plt = _pyplot()
        n = len(names)
        fig, ax = plt.subplots(figsize=(1.2 * n + 3.0, 0.9 * n + 2.0), constrained_layout=True)
    fig = ax.figure
    totals = counts.sum(axis=1, keepdims=True)
    shown = counts / np.where(totals == 0, 1, totals) if normalize else counts
    image = ax.imshow(shown, cmap=cmap, vmin=0, aspect="auto")
    fig.colorbar(image, ax=ax, label="share of reference" if normalize else "samples")
    columns = list(names) + ["unlabelled"]
    ax.set_xticks(range(len(columns)), columns, rotation=30, ha="right")
    ax.set_yticks(range(len(names)), names)
    ax.set_xlabel("predicted")
    ax.set_ylabel("reference")
    top = shown.max() if shown.size else 0
    for i in range(shown.shape[0]):
        for j in range(shown.shape[1]):
            text = f"{shown[i, j]:.2f}" if normalize else str(counts[i, j])
            ax.text(j, i, text, ha="center", va="center", fontsize="small",
                    color="white" if top and shown[i, j] > 0.6 * top else "black")
    title = []
    if measures.get("overall_accuracy") is not None:
        title.append(f"overall accuracy {measures['overall_accuracy']:.3f}")
    if measures.get("kappa") is not None:
        title.append(f"kappa {measures['kappa']:.3f}")
    ax.set_title(", ".join(title))
    return fig
