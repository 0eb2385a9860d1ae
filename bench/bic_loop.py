"""An order-selecting fit of scene pixels: gmmfit on all cores beside scikit-learn's BIC loop.

Draws 20 000 pixels of the bundled scene (examples/data/L7_ETMs.tif, 6 bands) at random (fixed
seed) and writes them as a text table into a temporary folder. Then, in repetitions that take
turns:
  - gmmfit fits them as one class from 12 starting subclasses with its order chosen by the
    Rissanen value (`--subclasses 12 --max-samples 0 --threads 0 --quiet`, every other option at
    its default): the time of the whole program, reading the table and writing the set included;
  - scikit-learn fits GaussianMixture for 1 to 12 components and keeps the one of the lowest BIC,
    every estimator setting at its default (full covariances, k-means initialisation,
    tol 1e-3, reg_covar 1e-6, max_iter 100, n_init 1) but random_state=0: the time of the loop
    alone (its imports and the reading of the pixels left out), in a process of its own under
    Debian's /usr/bin/python3 with its numerical pools at their defaults (every core) and
    OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE removed from the environment, as a user's would be.
For reference, since a loaded machine slows the peer's pools of every core far more than its own
work (the shared-machine runs of docs/benchmarks.md), scikit-learn's loop is also timed with its
pools at one thread (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS and MKL_NUM_THREADS 1); that ratio is
shown, not judged. Prints the median of each and their ratio against the target (at most 0.05),
with the machine,
its load average and the subclass counts each chose. The ratio is judged only with at least 8
idle cores (core count minus the one-minute load average at the start), as
bench/thread_speedup.py does.

Usage: /usr/bin/python3 bench/bic_loop.py [build/release/app/gmmfit] [repetitions (default 5)]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import rasterio

PIXELS = 20000
START = 12
TARGET = 0.05
SCENE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "data",
                     "L7_ETMs.tif")

# The scikit-learn side, run in a process of its own: prints the loop's seconds and the chosen
# component count.
PEER = r"""
import sys, time
import numpy as np
from sklearn.mixture import GaussianMixture
X = np.load(sys.argv[1])
start = time.perf_counter()
best, best_k = None, 0
for k in range(1, int(sys.argv[2]) + 1):
    model = GaussianMixture(n_components=k, random_state=0).fit(X)
    bic = model.bic(X)
    if best is None or bic < best:
        best, best_k = bic, k
print(time.perf_counter() - start, best_k)
"""


def draw(folder):
    with rasterio.open(SCENE) as scene:
        image = scene.read().astype(np.float64)  # bands, rows, columns
    pixels = image.reshape(image.shape[0], -1).T
    rng = np.random.default_rng(20270102)
    chosen = np.sort(rng.choice(pixels.shape[0], size=PIXELS, replace=False))
    X = pixels[chosen]
    table = os.path.join(folder, "pixels.txt")
    np.savetxt(table, X, fmt="%d", delimiter=" ")
    array = os.path.join(folder, "pixels.npy")
    np.save(array, X)
    return table, array


def subclasses_of(signature):
    with open(signature) as text:
        return sum(1 for line in text if line.strip() == "subclass:")


def main(argv):
    gmmfit = argv[1] if len(argv) > 1 else "build/release/app/gmmfit"
    repetitions = int(argv[2]) if len(argv) > 2 else 5
    cores = len(os.sched_getaffinity(0))
    load = os.getloadavg()[0]
    idle = max(0.0, cores - load)
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    peer_env = {k: v for k, v in os.environ.items()
                if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    one_thread_env = dict(peer_env, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1",
                          MKL_NUM_THREADS="1")
    ours, theirs, theirs_one = [], [], []
    chosen_ours, chosen_theirs = set(), set()
    with tempfile.TemporaryDirectory() as folder:
        table, array = draw(folder)
        signature = os.path.join(folder, "pixels.sig")
        for _ in range(repetitions):
            begin = time.perf_counter()
            # Its notes (such as a chosen count equal to the starting one) are not shown.
            subprocess.run([gmmfit, table, signature, "--subclasses", str(START),
                            "--max-samples", "0", "--threads", "0", "--quiet"], check=True,
                           stderr=subprocess.DEVNULL)
            ours.append(time.perf_counter() - begin)
            chosen_ours.add(subclasses_of(signature))
            run = subprocess.run(["/usr/bin/python3", "-c", PEER, array, str(START)], check=True,
                                 capture_output=True, text=True, env=peer_env)
            seconds, k = run.stdout.split()
            theirs.append(float(seconds))
            chosen_theirs.add(int(k))
            run = subprocess.run(["/usr/bin/python3", "-c", PEER, array, str(START)], check=True,
                                 capture_output=True, text=True, env=one_thread_env)
            seconds, k = run.stdout.split()
            theirs_one.append(float(seconds))
            chosen_theirs.add(int(k))
    load_after = os.getloadavg()[0]
    model = "unknown processor"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    import sklearn
    ratio = statistics.median(ours) / statistics.median(theirs)
    judged = idle >= 8
    verdict = ("met" if ratio <= TARGET else "missed") if judged else "not judged"
    print(f"Machine: {model}, {cores} cores in the affinity mask; load average {load:.1f} at the "
          f"start and {load_after:.1f} at the end ({started}); scikit-learn {sklearn.__version__}.")
    print(f"{PIXELS} pixels of {os.path.basename(SCENE)}, medians of {repetitions} repetitions "
          f"taking turns.")
    print()
    print("| fit | seconds (median) | all runs | subclasses chosen |")
    print("|---|---|---|---|")
    print(f"| gmmfit, all cores, {START} starting subclasses | {statistics.median(ours):.3f} | "
          f"{', '.join(f'{t:.3f}' for t in ours)} | {', '.join(map(str, sorted(chosen_ours)))} |")
    print(f"| scikit-learn BIC loop, 1..{START} components | {statistics.median(theirs):.3f} | "
          f"{', '.join(f'{t:.3f}' for t in theirs)} | "
          f"{', '.join(map(str, sorted(chosen_theirs)))} |")
    print(f"| scikit-learn BIC loop, pools at one thread (reference) | "
          f"{statistics.median(theirs_one):.3f} | {', '.join(f'{t:.3f}' for t in theirs_one)} | "
          f"{', '.join(map(str, sorted(chosen_theirs)))} |")
    print()
    print(f"gmmfit / scikit-learn: {ratio:.3f} (target <= {TARGET}, {verdict}); against its "
          f"one-thread pools: {statistics.median(ours) / statistics.median(theirs_one):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
