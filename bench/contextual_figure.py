"""The figure of docs/contextual.md: truth, per-pixel, 3 x 3 majority and contextual labels of the
top left corner of the held-out benchmark scene.

    build/bench/bench/contextual_bench accuracy 2 2048 build/contextual.raw
    /usr/bin/python3 bench/contextual_figure.py build/contextual.raw docs/contextual.png
"""
import sys

import matplotlib
import numpy

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)
from matplotlib.colors import ListedColormap  # noqa: E402

labels = numpy.fromfile(sys.argv[1], dtype=numpy.int8).reshape(4, 256, 256)
per_pixel, majority, contextual, truth = labels
colours = ListedColormap(["#7fbf7b", "#d9b365", "#9ecae1", "#c2a5cf", "#b2182b"])
panels = [(truth, "truth")]
for image, name in [(per_pixel, "per-pixel labels"), (majority, "3 x 3 majority"),
                    (contextual, "contextual, estimated weight")]:
    panels.append((image, f"{name} ({numpy.mean(image == truth):.3f} here)"))
fig, axes = plt.subplots(1, 4, figsize=(16, 4.4))
for axis, (image, name) in zip(axes, panels):
    axis.imshow(image, cmap=colours, vmin=0, vmax=4, interpolation="nearest")
    axis.set_title(name, fontsize=11)
    axis.set_xticks([])
    axis.set_yticks([])
fig.suptitle("Held-out synthetic scene, top left 256 x 256 of 2048 x 2048 pixels: four region "
             "classes, one-pixel lines in red", fontsize=12)
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=80)
