"""The scikit-learn side of bench/compare_peers.sh.

Reads the data that peer_timing wrote (raw little-endian doubles) and times GaussianMixture on it,
on one thread, from the same starting means: seconds per EM iteration, taken as the difference of
two fits divided by the difference of their iteration counts (so initialisation and the final
expectation step cancel out), and score_samples per million sample-component evaluations. Each
figure is the median of three runs. Prints one line per size:
  sklearn <tag> em_pass_seconds <s> score_seconds_per_million <s>
With --threads N first, the numerical libraries' pools get N threads instead of one.
"""
import math
import sys
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture
from threadpoolctl import threadpool_limits

COV_FLOOR = 1e-6
FEW_ITERATIONS = 2
MIN_TIMED_SECONDS = 2.0


def parse_tag(tag):
    size, kind = tag.split("-")
    nsamples, nbands, nsubclasses = (int(v) for v in size.split("x"))
    return nsamples, nbands, nsubclasses, "full" if kind == "full" else "diag"


def fit_seconds(X, means, kind, iterations):
    k = means.shape[0]
    model = GaussianMixture(n_components=k, covariance_type=kind, tol=0.0, reg_covar=COV_FLOOR,
                            max_iter=iterations, n_init=1, init_params="random", random_state=0,
                            means_init=means, weights_init=np.full(k, 1.0 / k))
    start = time.perf_counter()
    model.fit(X)
    seconds = time.perf_counter() - start
    if model.n_iter_ != iterations:
        raise RuntimeError(f"fit stopped after {model.n_iter_} of {iterations} iterations")
    return seconds, model


def time_tag(folder, tag):
    nsamples, nbands, nsubclasses, kind = parse_tag(tag)
    X = np.fromfile(f"{folder}/{tag}.samples.f64", dtype="<f8").reshape(nsamples, nbands)
    means = np.fromfile(f"{folder}/{tag}.means.f64", dtype="<f8").reshape(nsubclasses, nbands)

    few, model = fit_seconds(X, means, kind, FEW_ITERATIONS)
    more_iterations = FEW_ITERATIONS + 1
    more, _ = fit_seconds(X, means, kind, more_iterations)
    estimate = max(more - few, 1e-4)
    extra = min(max(3, math.ceil(MIN_TIMED_SECONDS / estimate)), 200)
    more_iterations = FEW_ITERATIONS + extra

    per_iteration = []
    for _ in range(3):
        few, _ = fit_seconds(X, means, kind, FEW_ITERATIONS)
        more, _ = fit_seconds(X, means, kind, more_iterations)
        per_iteration.append((more - few) / (more_iterations - FEW_ITERATIONS))

    per_million = []
    for _ in range(3):
        repeats, start = 0, time.perf_counter()
        while True:
            model.score_samples(X)
            repeats += 1
            elapsed = time.perf_counter() - start
            if elapsed >= 0.5:
                break
        per_million.append(elapsed / repeats / (nsamples * nsubclasses) * 1e6)

    print(f"sklearn {tag} em_pass_seconds {np.median(per_iteration):.6g} "
          f"score_seconds_per_million {np.median(per_million):.6g}", flush=True)


def main(argv):
    threads = 1
    if len(argv) > 2 and argv[1] == "--threads":
        threads = int(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) < 3:
        print("usage: sklearn_peer.py [--threads N] <data-folder> <tag>...", file=sys.stderr)
        return 2
    warnings.simplefilter("ignore", ConvergenceWarning)
    with threadpool_limits(limits=threads):
        for tag in argv[2:]:
            time_tag(argv[1], tag)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
