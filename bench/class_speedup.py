"""Speed-up of gmmfit on a training set of ten classes of equal size.

Draws a 4-band float raster of ten classes (each a mixture of three Gaussians, 100 000 pixels a
class, striped) and its training raster into a temporary folder, fits it with gmmfit at 1, 2, 4
and 8 threads and all cores (--max-samples 0, the default 12 starting subclasses), checks that
every signature file is byte for byte the one-thread file, and prints the times and the speed-up
of 8 threads over one against the target (at least 5 times). As bench/thread_speedup.py does, it
judges the target only with at least 8 idle cores (core count minus the one-minute load average).

Usage: /usr/bin/python3 bench/class_speedup.py [build/release/app/gmmfit]
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import rasterio
from rasterio.transform import from_origin

CLASSES = 10
WIDTH = 1000
ROWS_PER_CLASS = 100  # 100 000 pixels a class
BANDS = 4
TARGET = 5.0


def draw(folder):
    rng = np.random.default_rng(20261222)
    height = CLASSES * ROWS_PER_CLASS
    image = np.empty((BANDS, height, WIDTH), dtype=np.float32)
    labels = np.empty((height, WIDTH), dtype=np.uint8)
    for c in range(CLASSES):
        rows = slice(c * ROWS_PER_CLASS, (c + 1) * ROWS_PER_CLASS)
        count = ROWS_PER_CLASS * WIDTH
        centres = rng.normal(100.0 * c, 20.0, size=(3, BANDS))
        which = rng.integers(0, 3, size=count)
        mixing = rng.normal(0.0, 1.0, size=(3, BANDS, BANDS)) * 4.0
        noise = rng.normal(0.0, 1.0, size=(count, BANDS))
        values = centres[which] + np.einsum("nij,nj->ni", mixing[which], noise)
        image[:, rows, :] = values.T.reshape(BANDS, ROWS_PER_CLASS, WIDTH)
        labels[rows, :] = c + 1
    profile = dict(driver="GTiff", width=WIDTH, height=height,
                   transform=from_origin(0, height, 1, 1), crs="EPSG:32632")
    scene = os.path.join(folder, "classes.tif")
    training = os.path.join(folder, "training.tif")
    with rasterio.open(scene, "w", count=BANDS, dtype="float32", **profile) as out:
        out.write(image)
    with rasterio.open(training, "w", count=1, dtype="uint8", nodata=0, **profile) as out:
        out.write(labels, 1)
    return scene, training


def main(argv):
    gmmfit = argv[1] if len(argv) > 1 else "build/release/app/gmmfit"
    cores = len(os.sched_getaffinity(0))
    load = os.getloadavg()[0]
    idle = max(0.0, cores - load)
    counts = [t for t in (1, 2, 4, 8) if t <= cores] + ([cores] if cores > 8 else [])
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    with tempfile.TemporaryDirectory() as folder:
        scene, training = draw(folder)
        times, files = {}, {}
        for t in counts:
            out = os.path.join(folder, f"fit_{t}.sig")
            begin = time.monotonic()
            subprocess.run([gmmfit, scene, out, "--training", training, "--max-samples", "0",
                            "--threads", str(t), "--quiet"], check=True)
            times[t] = time.monotonic() - begin
            with open(out, "rb") as f:
                files[t] = f.read()
    load_after = os.getloadavg()[0]
    same = all(files[t] == files[1] for t in counts)
    judged = idle >= 8
    print(f"{CLASSES} classes of {ROWS_PER_CLASS * WIDTH} pixels, {BANDS} float bands; "
          f"{cores} cores, load average {load:.1f} at the start and {load_after:.1f} at the end "
          f"({'target judged' if judged else 'fewer than 8 idle cores: target not judged'}). "
          f"{started}.")
    print()
    print("| threads | " + " | ".join(str(t) for t in counts) + " |")
    print("|---" * (len(counts) + 1) + "|")
    print("| seconds | " + " | ".join(f"{times[t]:.2f}" for t in counts) + " |")
    print()
    if 8 in times:
        speedup = times[1] / times[8]
        verdict = ("met" if speedup >= TARGET else "missed") if judged else "not judged"
        print(f"8 threads: {speedup:.2f} times faster than one (target >= {TARGET}: {verdict}).")
    print("Every file byte for byte the one-thread file." if same else
          "FILES DIFFER between thread counts.")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
