#!/usr/bin/python3
"""Benchmarks of the Dask fit (not a test): gmmsig.dask.GaussianMixture on a lazily generated
array (a fixed seed, blobs of 6 bands) on LocalClusters of 1 and 4 worker processes of one thread
each (the same chunks): the time of a fit, its EM passes and their median time, every worker's
peak memory and spill to disk, the driver's peak memory, and whether 1 and 4 workers give the
same bits; then the overhead of one chunk against the in-memory fit of the same samples, which
must give the same bits. Prints a Markdown report; the package's log goes to stderr with the
time of every line (progress).

    /usr/bin/python3 bench/dask_fit_bench.py [--build build/bench] [--samples 1e8]
        [--chunk 1e6] [--memory-limit 2GB] [--components 12] [--keep auto|true|false]
        [--overhead-samples 1e6] [--overhead-bands 8] [--repeats 5] [--workers 1,4] [--skip-cluster]
        [--skip-overhead] [--seed-spreading]

Memory (MB = 10^6 bytes, the unit of memory_limit="2GB"): a worker's peak is the kernel's peak
resident size of its process (ru_maxrss), what Dask's memory limit watches; a thread in every
worker also samples the resident size every 50 ms as a check. Spill: the bytes and keys the
worker's spill buffer wrote to disk since it started (its cumulative disk-write metrics), and
the most it held on disk at once (sampled). A worker that died and was restarted shows as a
changed process id.

--seed-spreading runs only the pre-pass that spreads repeated seeds, on integer data whose
first 70 % is one vector: its time, the driver's peak memory before and after it, and every
worker's peak and spill.

The overhead is measured with one estimation thread on both sides (n_threads=1 for the
in-memory fit; the chunk tasks' default), once keeping the memberships between a pass's two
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
    """Counts the fit's EM passes from the package's log, with the time of each, and echoes the
    package's log to stderr with the time (progress of a long run)."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.times = []

    @property
    def count(self):
        return len(self.times)

    def emit(self, record):
        message = record.getMessage()
        if ": pass " in message:
            self.times.append(time.perf_counter())
        print(f"{time.strftime('%H:%M:%S', time.gmtime())} {message}", file=sys.stderr,
              flush=True)

    def seconds_per_pass(self, start):
        """The median time between consecutive passes (the first from the fit's start)."""
        if not self.times:
            return float("nan")
        return float(np.median(np.diff([start] + self.times)))


def start_sampling(dask_worker, interval=0.05):
    """In a worker: a thread that samples the process's resident memory and the bytes its
    spill buffer holds on disk every interval seconds, keeping the largest of each."""
    import threading

    import psutil

    process = psutil.Process()
    peaks = {"rss": 0, "disk": 0, "samples": 0}

    def spilled_now():
        try:
            return int(dask_worker.data.get_metrics()["disk_bytes"])
        except AttributeError:  # a plain dict: spilling is off
            return 0

    def run():
        while not peaks.get("stop"):
            peaks["rss"] = max(peaks["rss"], process.memory_info().rss)
            peaks["disk"] = max(peaks["disk"], spilled_now())
            peaks["samples"] += 1
            time.sleep(interval)

    dask_worker._bench_peaks = peaks
    threading.Thread(target=run, daemon=True, name="bench-sampler").start()
    return os.getpid()


def read_sampling(dask_worker):
    """In a worker: the process id, its peak resident memory (the kernel's, ru_maxrss), the
    sampler's peaks, and the spill buffer's totals since the worker started."""
    import resource

    peaks = dask_worker._bench_peaks
    peaks["stop"] = True
    try:
        metrics = dask_worker.data.get_metrics()
    except AttributeError:
        metrics = {}
    return {
        "pid": os.getpid(),
        "maxrss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "sampled_rss": peaks["rss"],
        "samples": peaks["samples"],
        "disk_peak": peaks["disk"],
        "written_bytes": int(metrics.get("disk_write_bytes_total", 0)),
        "written_keys": int(metrics.get("disk_write_count_total", 0)),
        "limit": dask_worker.memory_manager.memory_limit,
    }


def fit_on_cluster(X, workers, memory_limit, components, keep):
    """The fit on a LocalCluster, with every worker's memory and spill measured from its start
    (a worker that died and was restarted shows as a changed process id)."""
    import resource

    import gmmsig.dask
    from distributed import Client, LocalCluster

    with LocalCluster(host="127.0.0.1", n_workers=workers, threads_per_worker=1,
                      memory_limit=memory_limit, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        started = client.run(start_sampling)
        passes = Passes()
        logging.getLogger("gmmsig").addHandler(passes)
        logging.getLogger("gmmsig").setLevel(logging.INFO)
        start = time.perf_counter()
        try:
            est = gmmsig.dask.GaussianMixture(components, cov_floor=0.01,
                                              keep_memberships=keep).fit(X)
        finally:
            logging.getLogger("gmmsig").removeHandler(passes)
        seconds = time.perf_counter() - start
        readings = client.run(read_sampling)
    restarted = sorted(set(started.values()) ^ {r["pid"] for r in readings.values()})
    driver = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return {"estimator": est, "seconds": seconds, "passes": passes.count,
            "per_pass": passes.seconds_per_pass(start),
            "workers": [readings[k] for k in sorted(readings)], "restarted": restarted,
            "driver": driver}


def megabytes(v):
    return f"{v / 1e6:.0f}"


def constant_field(nsamples, chunk, seed=7, nbands=NBANDS):
    """A lazily generated integer array whose first 70 % is one constant vector and the rest
    varied (rounded normals of spread 40): most evenly spaced seeds repeat that vector."""
    import dask
    import dask.array as da

    def block(index, first, rows):
        rng = np.random.default_rng([seed, index])
        x = np.round(rng.normal(0.0, 40.0, (rows, nbands)))
        x[np.arange(first, first + rows) < int(0.7 * nsamples)] = 5.0
        return x

    sizes = [chunk] * (nsamples // chunk) + ([nsamples % chunk] if nsamples % chunk else [])
    firsts = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(int)
    return da.concatenate([
        da.from_delayed(dask.delayed(block)(i, int(first), rows), (rows, nbands), np.float64)
        for i, (first, rows) in enumerate(zip(firsts, sizes))])


def seed_spreading(nsamples, chunk, workers, memory_limit, components):
    """The seeds' spreading pre-pass alone (after the counts and the frame) on a LocalCluster:
    its time, the driver's peak before and after it, every worker's peak and spill."""
    import resource

    import dask.array as da
    from distributed import Client, LocalCluster
    from gmmsig import _dask_fit

    X = constant_field(nsamples, chunk)
    passes = Passes()  # echoes the pre-pass's log line
    logging.getLogger("gmmsig").addHandler(passes)
    logging.getLogger("gmmsig").setLevel(logging.INFO)
    with LocalCluster(host="127.0.0.1", n_workers=workers, threads_per_worker=1,
                      memory_limit=memory_limit, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        started = client.run(start_sampling)
        chunks = _dask_fit._Chunks(X, da.ones(nsamples, chunks=(X.chunks[0],)), "the data")
        frame = _dask_fit._choose_frame(chunks.x_blocks, None, None, chunks.integers, "auto")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        start = time.perf_counter()
        spread = _dask_fit._spread_seeds(chunks, frame, components)
        seconds = time.perf_counter() - start
        readings = [r for _, r in sorted(client.run(read_sampling).items())]
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    restarted = sorted(set(started.values()) ^ {r["pid"] for r in readings})
    print(f"Seeds' spreading of {nsamples} x {NBANDS} integers in chunks of {chunk} (70 % one"
          f" vector), {components} seeds, {workers} workers: spread {spread}, {len(chunks.moved)}"
          f" positions moved, {seconds:.1f} s; driver peak {megabytes(before)} MB before,"
          f" {megabytes(after)} MB after; worker peaks"
          f" {', '.join(megabytes(r['maxrss']) for r in readings)} MB; spilled"
          f" {', '.join(megabytes(r['written_bytes']) for r in readings)} MB; workers restarted:"
          f" {restarted or 'none'}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--samples", type=float, default=1e8)
    parser.add_argument("--chunk", type=float, default=1e6)
    parser.add_argument("--memory-limit", default="2GB")
    parser.add_argument("--components", type=int, default=12)
    parser.add_argument("--overhead-samples", type=float, default=1e6)
    parser.add_argument("--overhead-bands", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=5,
                        help="fits of each kind in the overhead run (their median is reported)")
    parser.add_argument("--workers", default="1,4", help="worker counts, comma-separated")
    parser.add_argument("--skip-cluster", action="store_true", help="only the one-chunk overhead")
    parser.add_argument("--skip-overhead", action="store_true", help="only the cluster fits")
    parser.add_argument("--seed-spreading", action="store_true",
                        help="only the seeds' spreading pre-pass, on integer data with a constant"
                        " field (--samples, --chunk, --components, the largest of --workers)")
    parser.add_argument("--keep", default="auto", type=lambda v: {"true": True, "false": False}
                        .get(v.lower(), v), help="keep_memberships: auto, true or false")
    args = parser.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build) / "python"))
    import dask
    import dask.array as da
    import gmmsig
    import gmmsig.dask

    if args.seed_spreading:
        seed_spreading(int(args.samples), int(args.chunk),
                       max(int(v) for v in args.workers.split(",")), args.memory_limit,
                       args.components)
        return
    if not args.skip_cluster:
        n, chunk = int(args.samples), int(args.chunk)
        X = blobs(n, chunk)
        print(f"Dask fit of {n} x {NBANDS} samples in chunks of {chunk}, {args.components}"
              f" starting components, full covariances, keep_memberships={args.keep!r};"
              f" {platform.node()}, Python {platform.python_version()}")
        print()
        print("| workers | fit (s) | EM passes | s per pass (median) | peak memory per worker (MB)"
              " | spilled to disk per worker (MB written, keys) | driver peak (MB) |")
        print("|---|---|---|---|---|---|---|")
        fits = {}
        for workers in [int(v) for v in args.workers.split(",")]:
            run = fit_on_cluster(X, workers, args.memory_limit, args.components, args.keep)
            fits[workers] = run["estimator"]
            readings = run["workers"]
            spilled = ", ".join(f"{megabytes(r['written_bytes'])} ({r['written_keys']})"
                                for r in readings)
            print(f"| {workers} | {run['seconds']:.1f} | {run['passes']} | {run['per_pass']:.3f} |"
                  f" {', '.join(megabytes(r['maxrss']) for r in readings)} |"
                  f" {spilled} |"
                  f" {megabytes(run['driver'])} |", flush=True)
            limit = readings[0]["limit"]
            print(f"<!-- limit {megabytes(limit)} MB; sampled every 50 ms: peak RSS"
                  f" {', '.join(megabytes(r['sampled_rss']) for r in readings)} MB, most held on"
                  f" disk at once {', '.join(megabytes(r['disk_peak']) for r in readings)} MB"
                  f" ({', '.join(str(r['samples']) for r in readings)} samples); workers"
                  f" restarted: {run['restarted'] or 'none'};"
                  f" under the limit: {all(r['maxrss'] < limit for r in readings)} -->",
                  flush=True)
        first, *others = fits.values()
        print()
        if others:
            same = all(np.array_equal(a, b) for other in others for a, b in zip(
                (first.means_, first.covariances_, first.weights_),
                (other.means_, other.covariances_, other.weights_)))
            print(f"Every worker count gives the same bits: {same}.")
        print(f"Kept {first.n_components_} components.", flush=True)

    if args.skip_overhead:
        return
    m, nb = int(args.overhead_samples), args.overhead_bands
    table = blobs(m, m, nbands=nb).compute()
    memory_times, dask_times = [], {True: [], False: []}
    for _ in range(args.repeats):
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
    med = {k: float(np.median(v)) for k, v in dask_times.items()}
    mem = float(np.median(memory_times))
    print(f"One chunk of {m} x {nb}, one estimation thread, median of {args.repeats}"
          f" (best in brackets): in-memory {mem:.3f} s ({min(memory_times):.3f});"
          f" Dask on the synchronous scheduler {med[True]:.3f} s ({min(dask_times[True]):.3f})"
          f" keeping the memberships ({med[True] / mem:.2f} x),"
          f" {med[False]:.3f} s ({min(dask_times[False]):.3f}) recomputing them"
          f" ({med[False] / mem:.2f} x)")

if __name__ == "__main__":
    main()
