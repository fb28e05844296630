"""Benchmarks of the tqvfile Python package on the demo file.

    PYTHONPATH=build/python python3 bench/python_bench.py [FILE.tqv]

Without FILE it writes the default demo file (2048 x 2048, 3 channels of uint16, 3 x 4 frames)
with build/tqv (TQV_BUILD_DIR) into a temporary folder. Prints:

- File.frame() of an uncompressed frame: microseconds per call (a view of the mapping);
- to_dask().sum().compute() against numpy.memmap summing the same frames' bytes, both over a
  file already in the page cache, as GB/s and their ratio;
- File.objects() of frame 0's first binary layer against scikit-image's regionprops_table with
  the same columns on the same arrays (label image and frame), measured side by side.
"""

import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("TQV_BUILD_DIR", ROOT / "build"))
if str(BUILD / "python") not in sys.path:
    sys.path.insert(0, str(BUILD / "python"))

import tqvfile  # noqa: E402

CHUNK_HEADER = struct.Struct("<IIQ")  # magic, name length, payload size


def frame_offsets(path, frames):
    """File offset of every frame's pixels, from the chunk map as `tqv chunks` lists it."""
    listing = subprocess.run([str(BUILD / "tqv"), "chunks", str(path)], capture_output=True, text=True, check=True)
    positions = {}
    for line in listing.stdout.splitlines()[1:]:
        name, pos, _size = line.split()
        positions[name] = int(pos)
    offsets = []
    with open(path, "rb") as fh:
        for s in range(frames):
            pos = positions[f"ImageDataSeq|{s}!"]
            fh.seek(pos)
            _magic, name_length, _size = CHUNK_HEADER.unpack(fh.read(CHUNK_HEADER.size))
            offsets.append(pos + CHUNK_HEADER.size + name_length + 8)  # 8: the frame's time stamp
    return offsets


def best_of(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def main():
    if len(sys.argv) > 1:
        path = pathlib.Path(sys.argv[1])
    else:
        folder = tempfile.mkdtemp(prefix="tqv-python-bench-")
        path = pathlib.Path(folder) / "demo.tqv"
        subprocess.run([str(BUILD / "tqv"), "demo", str(path)], check=True, stdout=subprocess.DEVNULL)

    f = tqvfile.open(path)
    if f.compression != "ictNone":
        sys.exit(f"{path}: frames are compressed ({f.compression}); the benchmark needs uncompressed frames")
    frames = f.frame_count
    h, w, c = f.shape[-3:]
    frame_bytes = h * w * c * f.dtype.itemsize
    print(f"file: {path} ({os.path.getsize(path) / 2**20:.0f} MiB), {frames} frames of {w} x {h} x {c} {f.dtype}")

    # File.frame(): a view of the mapping, whatever the frame's size.
    n = 20000
    # The last frame by its sequence index and by its loop position (whatever loops the file has).
    last = frames - 1
    where = f.loop_indexes[last] if f.loop_indexes else {}
    by_position = ", ".join(f"{k}={v}" for k, v in where.items())
    calls = [(f"frame({last})", lambda: f.frame(last))]
    if where:
        calls.append((f"frame({by_position})", lambda: f.frame(**where)))
    for label, call in calls:
        call()
        t, _ = best_of(lambda: [call() for _ in range(n)], 5)
        print(f"File.{label:<24} {t / n * 1e6:8.2f} µs per call")

    # Summing every frame: the dask array against numpy.memmap over the same bytes.
    offsets = frame_offsets(path, frames)
    stride = f.frame(0).strides[0]
    mm = np.memmap(path, dtype=np.uint8, mode="r")

    def memmap_sum():
        total = 0
        for off in offsets:
            item = f.dtype.itemsize
            rows = np.ndarray((h, w, c), dtype=f.dtype, buffer=mm, offset=off, strides=(stride, c * item, item))
            total += int(rows.sum(dtype=np.uint64))
        return total

    arr = f.to_dask()

    def dask_sum():
        return int(arr.sum(dtype=np.uint64).compute())

    def dask_sum_one_thread():
        return int(arr.sum(dtype=np.uint64).compute(scheduler="sync"))

    for fn in (memmap_sum, dask_sum):  # warm the page cache and both code paths
        fn()
    t_mm, s_mm = best_of(memmap_sum, 5)
    t_dask, s_dask = best_of(dask_sum, 5)
    t_sync, s_sync = best_of(dask_sum_one_thread, 5)
    assert s_mm == s_dask == s_sync, (s_mm, s_dask, s_sync)
    gb = frames * frame_bytes / 1e9
    print(f"numpy.memmap sum                     {t_mm * 1e3:8.1f} ms  {gb / t_mm:6.2f} GB/s")
    print(f"to_dask().sum().compute()            {t_dask * 1e3:8.1f} ms  {gb / t_dask:6.2f} GB/s")
    print(f"  the same on one thread (sync)      {t_sync * 1e3:8.1f} ms  {gb / t_sync:6.2f} GB/s")
    print(f"dask / memmap speed                  {t_mm / t_dask:8.2f}  (one thread: {t_mm / t_sync:.2f})")

    # The object table against scikit-image's region properties of the same objects.
    if f.binary_layers:
        bench_objects(f)


def bench_objects(f):
    try:
        from skimage.measure import regionprops_table
    except ImportError:
        print("File.objects(): scikit-image is not installed, no comparison")
        return
    labels = f.binary(f.binary_layers[0]["id"], 0).astype(np.int64)
    image = f.frame(0)
    properties = ("label", "area", "centroid", "bbox", "perimeter", "eccentricity", "orientation",
                  "axis_major_length", "axis_minor_length", "intensity_mean", "intensity_min", "intensity_max")

    def ours():
        return f.objects(0, 0)

    def theirs():
        return regionprops_table(labels, intensity_image=image, properties=properties)

    ours(), theirs()
    t_ours, table = best_of(ours, 10)
    t_ref, ref = best_of(theirs, 3)
    assert len(table) == len(ref["label"])
    print(f"File.objects() of frame 0            {t_ours * 1e3:8.1f} ms  ({len(table)} objects, every column)")
    print(f"skimage regionprops_table            {t_ref * 1e3:8.1f} ms  (label image already read)")
    print(f"objects / regionprops time           {t_ours / t_ref:8.3f}")


if __name__ == "__main__":
    main()
