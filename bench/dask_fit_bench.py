#!/usr/bin/python3
"""Benchmarks of the Dask fit (not a test): gmmsig.dask.GaussianMixture on a lazily generated
array (a fixed seed, blobs of 6 bands) on LocalClusters of 1 and 4 worker processes of one thread
each (the same chunks): the time of a fit, its EM passes, the peak memory of every worker, and
whether 1 and 4 workers give the same bits; then the overhead of one chunk against the in-memory
fit of the same samples, which must give the same bits. Prints a Markdown report.

    /usr/bin/python3 bench/dask_fit_bench.py [--build build/bench] [--samples 1e8]
        [--chunk 1e6] [--memory-limit 2GB] [--components 12] [--overhead-samples 1e6]
        [--overhead-bands 8] [--workers 1,4] [--skip-cluster]

The overhead is measured with one estimation thread on both sides (GMMSIG_NUM_THREADS=1 for the
chunk tasks, n_threads=1 for the in-memory fit), once keeping the memberships between a pass's two
rounds and once recomputing them.

The build must have the package (cmake --preset bench && cmake --build --preset bench)."""

import argparse
import logging
import os
import pathlib
import platform
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
NBANDS = 6


def blobs(nsamples, chunk, seed=11, nbands=NBANDS):
    """A lazily generated (nsamples, nbands) array: five Gaussian blobs, every chunk from its own
    seed, so the same array whatever computes it."""
    import dask
    import dask.array as da

    centres = np.random.default_rng(seed).normal(0.0, 6.0, (5, nbands))

    def block(index, rows):
        rng = np.random.default_rng([seed, index])
        return centres[rng.integers(0, len(centres), rows)] + rng.normal(0.0, 1.0, (rows, nbands))

    sizes = [chunk] * (nsamples // chunk) + ([nsamples % chunk] if nsamples % chunk else [])
    parts = [da.from_delayed(dask.delayed(block)(i, rows), (rows, nbands), np.float64)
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
    parser.add_argument("--overhead-bands", type=int, default=8)
    parser.add_argument("--workers", default="1,4", help="worker counts, comma-separated")
    parser.add_argument("--skip-cluster", action="store_true", help="only the one-chunk overhead")
    args = parser.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build) / "python"))
    import dask
    import dask.array as da
    import gmmsig
    import gmmsig.dask

    if not args.skip_cluster:
        n, chunk = int(args.samples), int(args.chunk)
        X = blobs(n, chunk)
        print(f"Dask fit of {n} x {NBANDS} samples in chunks of {chunk}, {args.components}"
              f" starting components, full covariances; {platform.node()},"
              f" Python {platform.python_version()}")
        print()
        print("| workers | fit (s) | EM passes | s per pass | peak memory per worker (MB) |")
        print("|---|---|---|---|---|")
        fits = {}
        for workers in [int(v) for v in args.workers.split(",")]:
            est, seconds, passes, peaks = fit_on_cluster(X, workers, args.memory_limit,
                                                         args.components)
            fits[workers] = est
            print(f"| {workers} | {seconds:.1f} | {passes} | {seconds / max(passes, 1):.3f} |"
                  f" {', '.join(str(p >> 20) for p in peaks)} |")
        first, *others = fits.values()
        same = all(np.array_equal(a, b) for other in others for a, b in zip(
            (first.means_, first.covariances_, first.weights_),
            (other.means_, other.covariances_, other.weights_)))
        print()
        print(f"Every worker count gives the same bits: {same};"
              f" kept {first.n_components_} components")

    m, nb = int(args.overhead_samples), args.overhead_bands
    table = blobs(m, m, nbands=nb).compute()
    os.environ["GMMSIG_NUM_THREADS"] = "1"
    memory_times, dask_times = [], {True: [], False: []}
    for _ in range(3):
        start = time.perf_counter()
        memory = gmmsig.GaussianMixture(args.components, cov_floor=0.01, n_threads=1).fit(table)
        memory_times.append(time.perf_counter() - start)
        for keep in (True, False):
            with dask.config.set(scheduler="sync"):
                start = time.perf_counter()
                one = gmmsig.dask.GaussianMixture(args.components, cov_floor=0.01,
                                                  keep_memberships=keep).fit(
                    da.from_array(table, chunks=(m, nb)))
                dask_times[keep].append(time.perf_counter() - start)
            same = np.array_equal(memory.means_, one.means_) and np.array_equal(
                memory.covariances_, one.covariances_)
            if not same:
                print(f"One chunk (keep_memberships={keep}) does NOT give the in-memory bits")
    print()
    print(f"One chunk of {m} x {nb}, one estimation thread, best of 3: in-memory"
          f" {min(memory_times):.2f} s; Dask on the synchronous scheduler"
          f" {min(dask_times[True]):.2f} s keeping the memberships"
          f" ({min(dask_times[True]) / min(memory_times):.2f} x),"
          f" {min(dask_times[False]):.2f} s recomputing them"
          f" ({min(dask_times[False]) / min(memory_times):.2f} x)")

if __name__ == "__main__":
    main()
