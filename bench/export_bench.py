#!/usr/bin/python3
"""Exporting to OME-TIFF: `tqv export` against tifffile writing the same arrays.

    /usr/bin/python3 bench/export_bench.py [FILE.tqv]     (TQV_BUILD_DIR, default build)

Without FILE it writes the default demo file (2048 x 2048, 3 time points x 4 planes x 3
channels, 16-bit) into a temporary folder. `tqv export` runs as the command a person types (the
file read through its mapping, page cache warm after the first run); tifffile writes the same
planes and pyramid levels, held in memory beforehand, with the same tiling (256 x 256), deflate
level (6) and SubIFD layout, once on one thread (its default without imagecodecs) and once
with a thread per core. The three take turns; each figure is the best of --runs turns, in MB/s
of pixel data written (every level counted), with the CPU seconds it took beside it: on a
machine busy with other work the CPU time compares the writers where the wall time cannot.
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import tifffile

ROOT = Path(__file__).resolve().parents[1]


def build_dir():
    d = Path(os.environ.get("TQV_BUILD_DIR", "build"))
    return d if d.is_absolute() else ROOT / d


def cpu():
    """CPU seconds of this process and its finished children."""
    own, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime


def measure(f):
    """(wall seconds, CPU seconds) of one call."""
    t0, c0 = time.perf_counter(), cpu()
    f()
    return time.perf_counter() - t0, cpu() - c0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("file", nargs="?")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    tqv = str(build_dir() / "tqv")

    with tempfile.TemporaryDirectory(prefix="tqv-export-bench-") as tmp:
        tmp = Path(tmp)
        src = Path(args.file) if args.file else tmp / "demo.tqv"
        if not args.file:
            subprocess.run([tqv, "demo", str(src)], check=True, stdout=subprocess.DEVNULL)
        out = tmp / "tqv.ome.tif"

        def export():
            subprocess.run([tqv, "export", "--force", str(src), str(out)], check=True, stdout=subprocess.DEVNULL)

        export()  # the file into the page cache, the arrays below from the result
        size_tqv = out.stat().st_size

        # The same arrays, read back from the export (the tests check they are the file's frames).
        with tifffile.TiffFile(out) as tf:
            s = tf.series[0]
            axes = s.get_axes(False)
            levels = [np.ascontiguousarray(lv.asarray().reshape(lv.get_shape(False))) for lv in s.levels]
            description = tf.pages[0].description
        raw = sum(lv.nbytes for lv in levels)

        def imwrite(workers):
            def run():
                with tifffile.TiffWriter(tmp / "tifffile.ome.tif", ome=False) as tw:
                    opts = dict(tile=(256, 256), compression="zlib", compressionargs={"level": 6},
                                photometric="minisblack", maxworkers=workers)
                    tw.write(levels[0], subifds=len(levels) - 1, description=description, metadata=None, **opts)
                    for lv in levels[1:]:
                        tw.write(lv, subfiletype=1, metadata=None, **opts)
            return run

        # The writers take turns, so a change in the machine's load falls on all of them alike.
        cores = os.cpu_count() or 1
        writers = [export, imwrite(1), imwrite(cores)]
        runs = [[measure(f) for f in writers] for _ in range(args.runs)]
        t_tqv, t_tf1, t_tfn = (min(r[i] for r in runs) for i in range(len(writers)))
        size_tf = (tmp / "tifffile.ome.tif").stat().st_size

    mb = raw / 1e6
    print(f"file: {src if args.file else 'default demo'}; axes {axes}, shape {levels[0].shape}, "
          f"{len(levels)} levels, {mb:.0f} MB of pixels")
    print(f"{'writer':38} {'seconds':>8} {'MB/s':>8} {'CPU s':>8} {'file MB':>8}")
    rows = [
        ("tqv export (whole command)", t_tqv, size_tqv),
        ("tifffile, 1 thread (default)", t_tf1, size_tf),
        (f"tifffile, {cores} threads", t_tfn, size_tf),
    ]
    for name, (t, c), size in rows:
        print(f"{name:38} {t:8.2f} {mb / t:8.1f} {c:8.2f} {size / 1e6:8.1f}")
    print(f"tqv export's speed / tifffile's: {t_tf1[0] / t_tqv[0]:.2f}x (1 thread), "
          f"{t_tfn[0] / t_tqv[0]:.2f}x ({cores} threads); CPU time {t_tf1[1] / t_tqv[1]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
