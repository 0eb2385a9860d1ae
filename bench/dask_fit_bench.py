#!/usr/bin/python3
"""Benchmarks of the Dask fit (not a test): gmmsig.dask.GaussianMixture on a lazily generated
array (a fixed seed, blobs of 6 bands) on LocalClusters of 1 and 4 worker processes of one thread
each (the same chunks): the time of a fit, its EM passes, the peak memory of every worker, and
whether 1 and 4 workers give the same bits; then the overhead of one chunk against the in-memory
fit of the same samples, which must give the same bits. Prints a Markdown report.

    /usr/bin/python3 bench/dask_fit_bench.py [--build build/bench] [--samples 1e8]
        [--chunk 1e6] [--memory-limit 2GB] [--components 12] [--overhead-samples 1e6]

The build must have the package (cmake --preset bench && cmake --build --preset bench)."""

import argparse
import logging
import pathlib
import platform
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
NBANDS = 6


def blobs(nsamples, chunk, seed=11):
    """A lazily generated (nsamples, 6) array: five Gaussian blobs, every chunk from its own
    seed, so the same array whatever computes it."""
    import dask
    import dask.array as da

    centres = np.random.default_rng(seed).normal(0.0, 6.0, (5, NBANDS))

    def block(index, rows):
        rng = np.random.default_rng([seed, index])
        return centres[rng.integers(0, len(centres), rows)] + rng.normal(0.0, 1.0, (rows, NBANDS))

    sizes = [chunk] * (nsamples // chunk) + ([nsamples % chunk] if nsamples % chunk else [])
    parts = [da.from_delayed(dask.delayed(block)(i, rows), (rows, NBANDS), np.float64)
             for i, rows in enumerate(sizes)]
    return da.concatenate(parts)


class Passes(logging.Handler):
    """Counts the fit's EM passes from the package's log."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.count = 0

    def emit(self, record):
        if "pass" in record.getMessage():
            self.count += 1


def fit_on_cluster(X, workers, memory_limit, components):
    import gmmsig.dask
    from distributed import Client, LocalCluster

    with LocalCluster(host="127.0.0.1", n_workers=workers, threads_per_worker=1,
                      memory_limit=memory_limit, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        passes = Passes()
        logging.getLogger("gmmsig").addHandler(passes)
        logging.getLogger("gmmsig").setLevel(logging.INFO)
        start = time.perf_counter()
        est = gmmsig.dask.GaussianMixture(components, cov_floor=0.01).fit(X)
        seconds = time.perf_counter() - start
        logging.getLogger("gmmsig").removeHandler(passes)
        peaks = client.run(lambda: __import__("resource").getrusage(
            __import__("resource").RUSAGE_SELF).ru_maxrss * 1024)
    return est, seconds, passes.count, sorted(peaks.values())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--samples", type=float, default=1e8)
    parser.add_argument("--chunk", type=float, default=1e6)
    parser.add_argument("--memory-limit", default="2GB")
    parser.add_argument("--components", type=int, default=12)
    parser.add_argument("--overhead-samples", type=float, default=1e6)
    args = parser.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build) / "python"))
    import dask
    import dask.array as da
    import gmmsig
    import gmmsig.dask

    n, chunk = int(args.samples), int(args.chunk)
    X = blobs(n, chunk)
    print(f"Dask fit of {n} x {NBANDS} samples in chunks of {chunk}, {args.components} starting"
          f" components, full covariances; {platform.node()}, Python {platform.python_version()}")
    print()
    print("| workers | fit (s) | EM passes | s per pass | peak memory per worker (MB) |")
    print("|---|---|---|---|---|")
    fits = {}
    for workers in (1, 4):
        est, seconds, passes, peaks = fit_on_cluster(X, workers, args.memory_limit,
                                                     args.components)
        fits[workers] = est
        print(f"| {workers} | {seconds:.1f} | {passes} | {seconds / max(passes, 1):.3f} |"
              f" {', '.join(str(p >> 20) for p in peaks)} |")
    same = all(np.array_equal(a, b) for a, b in zip(
        (fits[1].means_, fits[1].covariances_, fits[1].weights_),
        (fits[4].means_, fits[4].covariances_, fits[4].weights_)))
    print()
    print(f"1 and 4 workers give the same bits: {same}; kept {fits[4].n_components_} components")

    m = int(args.overhead_samples)
    table = blobs(m, m).compute()
    memory_times, dask_times = [], []
    for _ in range(3):
        start = time.perf_counter()
        memory = gmmsig.GaussianMixture(args.components, cov_floor=0.01, n_threads=1).fit(table)
        memory_times.append(time.perf_counter() - start)
        with dask.config.set(scheduler="sync"):
            start = time.perf_counter()
            one = gmmsig.dask.GaussianMixture(args.components, cov_floor=0.01).fit(
                da.from_array(table, chunks=(m, NBANDS)))
            dask_times.append(time.perf_counter() - start)
    same = np.array_equal(memory.means_, one.means_) and np.array_equal(
        memory.covariances_, one.covariances_)
    print()
    print(f"One chunk of {m} x {NBANDS}: in-memory {min(memory_times):.2f} s, Dask"
          f" {min(dask_times):.2f} s ({min(dask_times) / min(memory_times):.2f} x), same bits:"
          f" {same}")


if __name__ == "__main__":
    main()
