#!/usr/bin/python3
"""Benchmarks of the Python package (not a test): what the Python layer adds to the library
call for a fit and for predict, and raster classification on a local Dask cluster of 1 and 4
worker processes (one thread each) over a mosaic of the bundled scene, with the peak memory of
every worker. Prints a Markdown report for docs/benchmarks.md.

    /usr/bin/python3 bench/python_bench.py [--build build/bench] [--pixels 1e8]

The build must have the package and the benchmarks (cmake --preset bench && cmake --build
--preset bench). The mosaic is made in a temporary directory and removed afterwards."""

import argparse
import os
import pathlib
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCENE = ROOT / "examples" / "data" / "L7_ETMs.tif"


def least_time(call, repeats):
    """The least time of repeats calls: on a shared machine the least disturbed run."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def reference(build, *args):
    run = subprocess.run([str(build / "bench" / "python_reference"), *map(str, args)],
                         check=True, capture_output=True, text=True)
    return float(run.stdout.split()[-1])


def overhead(build, tmp, repeats):
    import gmmsig

    rng = np.random.default_rng(1)
    centres = rng.uniform(-10, 10, (10, 8))
    X = centres[rng.integers(0, 10, 100_000)] + rng.normal(0, 1, (100_000, 8))
    samples = tmp / "fit.f64"
    X.tofile(samples)
    floor = 1e-3
    est = gmmsig.GaussianMixture(10, cov_floor=floor, n_threads=1)
    X1 = centres[rng.integers(0, 10, 1_000_000)] + rng.normal(0, 1, (1_000_000, 8))
    X1.tofile(tmp / "predict.f64")
    est.fit(X)
    gmmsig.write_sigset(tmp / "model.sig", est)
    # Python and C++ take turns, so that both see the same moments of a shared machine.
    py_fit = cpp_fit = py_predict = cpp_predict = float("inf")
    for _ in range(repeats):
        py_fit = min(py_fit, least_time(lambda: est.fit(X), 1))
        cpp_fit = min(cpp_fit, reference(build, "fit", samples, *X.shape, 10, floor, 1))
        py_predict = min(py_predict, least_time(lambda: est.predict(X1), 3))
        cpp_predict = min(cpp_predict, reference(build, "predict", tmp / "model.sig",
                                                 tmp / "predict.f64", len(X1), 3))
    return [
        ("fit (100 000 x 8, 10 starting components, full, 1 thread)", py_fit, cpp_fit,
         est.n_components_),
        ("predict (1 000 000 x 8, %d components, 1 thread)" % est.n_components_, py_predict,
         cpp_predict, None),
    ]


def make_mosaic(tmp, pixels):
    import rasterio
    from rasterio.windows import Window

    with rasterio.open(SCENE) as src:
        scene = src.read()
        profile = src.profile
    bands, h, w = scene.shape
    reps = int(np.ceil(np.sqrt(pixels / (h * w))))
    path = tmp / "mosaic.tif"
    profile.update(width=w * reps, height=h * reps, tiled=True, blockxsize=512, blockysize=512,
                   compress="deflate", BIGTIFF="YES")
    with rasterio.open(path, "w", **profile) as out:
        for i in range(reps):
            strip = np.tile(scene, (1, 1, reps))
            out.write(strip, window=Window(0, i * h, w * reps, h))
    return path, w * reps, h * reps


def reset_peak():
    """Resets this process's peak resident size (Linux: clear_refs 5) and returns the current
    one, in MiB."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return memory_field("VmRSS")


def memory_field(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def worker_peak():
    return memory_field("VmHWM")


def cpu_seconds():
    import resource

    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def cluster_runs(mosaic, model, tmp, tile, compress):
    import gmmsig.raster
    from distributed import Client, LocalCluster

    rows = []
    for workers in (1, 4):
        cluster = LocalCluster(host="127.0.0.1", n_workers=workers, threads_per_worker=1,
                               dashboard_address=None)
        client = Client(cluster)
        try:
            # The model reaches the workers before the clock starts, as it would in a session
            # that classifies several rasters.
            client.scatter(model, broadcast=True)
            baseline = max(client.run(reset_peak).values())
            cpu_before = sum(client.run(cpu_seconds).values())
            start = time.perf_counter()
            gmmsig.raster.classify(model, mosaic, tmp / f"labels_{workers}.tif", tile=tile,
                                   client=client, compress=compress)
            seconds = time.perf_counter() - start
            peak = max(client.run(worker_peak).values())
            cpu = sum(client.run(cpu_seconds).values()) - cpu_before
        finally:
            client.close()
            cluster.close()
        rows.append((workers, seconds, cpu, baseline, peak))
    return rows


def git_commit():
    run = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                         capture_output=True, text=True)
    return run.stdout.strip() or "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--pixels", type=float, default=1e8)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tiles", default="512,1024")
    parser.add_argument("--compress", default="deflate",
                        help="compression of the label output ('none' for none)")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import gmmsig
    import rasterio

    print(f"Machine: {platform.processor() or platform.machine()}, {os.cpu_count()} CPUs "
          f"(affinity {len(os.sched_getaffinity(0))}), load average "
          f"{os.getloadavg()[0]:.1f}; Python {platform.python_version()}; commit "
          f"{git_commit()}\n")
    with tempfile.TemporaryDirectory() as name:
        tmp = pathlib.Path(name)
        print("| call | Python (s) | C++ (s) | Python adds |")
        print("|---|---|---|---|")
        for what, py, cpp, _ in overhead(build, tmp, args.repeats):
            print(f"| {what} | {py:.4f} | {cpp:.4f} | {100 * (py / cpp - 1):+.1f} % |")
        print()
        mosaic, width, height = make_mosaic(tmp, args.pixels)
        with rasterio.open(SCENE) as src:
            pixels = src.read().reshape(src.count, -1).T
        model = gmmsig.GaussianMixture(12).fit(pixels[::10])
        print(f"Raster: {width} x {height} = {width * height / 1e6:.1f} Mpixels, 6 bands, "
              f"segmentation into {model.n_components_} components.\n")
        print(f"Label output compression: {args.compress}.\n")
        print("| tile | workers | seconds | speed-up | workers' CPU seconds | busy workers |"
              " worker resident before (MiB) | worker peak during the run (MiB) |")
        print("|---|---|---|---|---|---|---|---|")
        for tile in (int(t) for t in args.tiles.split(",")):
            rows = cluster_runs(mosaic, model, tmp, tile,
                                None if args.compress == "none" else args.compress)
            one = rows[0][1]
            for workers, seconds, cpu, before, peak in rows:
                print(f"| {tile} | {workers} | {seconds:.1f} | {one / seconds:.2f}x |"
                      f" {cpu:.1f} | {cpu / seconds:.2f} | {before:.0f} | {peak:.0f} |")
            for workers in (1, 4):
                os.unlink(tmp / f"labels_{workers}.tif")


if __name__ == "__main__":
    main()
