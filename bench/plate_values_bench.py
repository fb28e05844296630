"""plate_values against numpy: the mean of one channel over every field of a plate at full
resolution, asked of tqv-serve (first request, nothing cached), beside numpy.memmap reading the
same frames in one thread, in one run; and the object count of every field.

    PYTHONPATH=build/python python3 bench/plate_values_bench.py [FILE.tqv]

Without FILE it writes `tqv demo --plate 384` (4 fields of 512 x 512 x 3) into a temporary
folder; `--plate 1536` as the second argument gives the larger plate.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import urllib.request

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("TQV_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(ROOT / "bench"))

import tqvfile  # noqa: E402
from python_bench import frame_offsets  # noqa: E402


def serve(path):
    proc = subprocess.Popen([str(BUILD / "tqv-serve"), "--port", "0", str(path)], stdout=subprocess.PIPE, text=True)
    key = proc.stdout.readline().strip().split("key=", 1)[1]
    base = proc.stdout.readline().strip()
    return proc, base, key


def ask(base, key, query):
    req = urllib.request.Request(f"{base}/api/v1/plate_values?doc_id=x&{query}", headers={"X-TQV-Key": key})
    with urllib.request.urlopen(req, timeout=600) as answer:
        return json.loads(answer.read())


def main():
    wells = sys.argv[2] if len(sys.argv) > 2 else "384"
    if len(sys.argv) > 1 and sys.argv[1] != "-":
        path = pathlib.Path(sys.argv[1])
    else:
        path = pathlib.Path(tempfile.mkdtemp(prefix="tqv-plate-bench-")) / f"plate{wells}.tqv"
        subprocess.run([str(BUILD / "tqv"), "demo", "--plate", wells, str(path)], check=True, stdout=subprocess.DEVNULL)
    f = tqvfile.open(path)
    frames = f.frame_count
    h, w, c = f.shape[-3:]
    print(f"file: {path} ({os.path.getsize(path) / 2**20:.0f} MiB), {frames} fields of {w} x {h} x {c} {f.dtype}")

    # numpy.memmap, one thread, the same frames' channel 0.
    offsets = frame_offsets(path, frames)
    mm = np.memmap(path, dtype=np.uint8, mode="r")
    item = f.dtype.itemsize
    stride = f.frame(0).strides[0]

    def numpy_means():
        out = []
        for off in offsets:
            a = np.ndarray((h, w, c), dtype=f.dtype, buffer=mm, offset=off, strides=(stride, c * item, item))
            out.append(float(a[..., 0].mean(dtype=np.float64)))
        return out

    numpy_means()  # the page cache holds the file for both
    t0 = time.perf_counter()
    reference = numpy_means()
    t_numpy = time.perf_counter() - t0

    proc, base, key = serve(path)
    try:
        t0 = time.perf_counter()
        answer = ask(base, key, "seqindex=0&measure=intensity&channel=0&stat=mean")
        t_first = time.perf_counter() - t0
        t0 = time.perf_counter()
        ask(base, key, "seqindex=0&measure=intensity&channel=0&stat=mean")
        t_again = time.perf_counter() - t0
        t0 = time.perf_counter()
        counts = ask(base, key, "seqindex=0&measure=objects&binlayer=0&stat=count")
        t_objects = time.perf_counter() - t0
    finally:
        proc.terminate()
        proc.wait()
    got = [v for well in answer["wells"] for v in well["fields"]]
    assert len(got) == frames and np.allclose(sorted(got), sorted(reference)), "the values differ"
    print(f"plate_values intensity mean, first ask   {t_first * 1e3:8.1f} ms  ({len(answer['wells'])} wells)")
    print(f"  asked again (kept)                     {t_again * 1e3:8.1f} ms")
    print(f"plate_values object count, first ask     {t_objects * 1e3:8.1f} ms  "
          f"({sum(v for w in counts['wells'] for v in w['fields'] if v is not None):.0f} objects)")
    print(f"numpy.memmap, one thread                 {t_numpy * 1e3:8.1f} ms")
    print(f"numpy / plate_values time                {t_numpy / t_first:8.2f}")


if __name__ == "__main__":
    main()
