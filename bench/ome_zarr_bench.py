"""OME-Zarr export against zarr-python, side by side on one file.

    PYTHONPATH=build/python /usr/bin/python3 bench/ome_zarr_bench.py [FILE.tqv]

Without FILE it writes the default demo file (2048 x 2048, 3 channels of uint16, 3 x 4 frames,
one binary layer) with build/tqv (TQV_BUILD_DIR) into a temporary folder. Each run writes into a
fresh folder of the same file system, the source already in the page cache, and prints seconds,
MB/s of raw level-0 samples and, for the tool, the peak anonymous memory of its process:

- `tqv export FILE OUT.ome.zarr` (Blosc zstd level 5 with byte shuffle, 512 x 512 chunks): every
  level, the label images and the metadata;
- zarr-python storing the same arrays (every level, the label images) from dask arrays over the
  file's frames, levels and labels, with the same compressor and chunks, one worker thread per
  core;
- `tqv export FILE OUT.ome.tif`, for comparison with the TIFF writer.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("TQV_BUILD_DIR", ROOT / "build"))
if str(BUILD / "python") not in sys.path:
    sys.path.insert(0, str(BUILD / "python"))

import dask  # noqa: E402
import dask.array as da  # noqa: E402
import numpy as np  # noqa: E402
import zarr  # noqa: E402
from numcodecs import Blosc  # noqa: E402

import tqvfile  # noqa: E402
from process_timing import timed_process  # noqa: E402

def halve(a):
    """The file's pyramid kernel: the floor of each 2 x 2 block's mean."""
    h, w = a.shape[-2] // 2, a.shape[-1] // 2
    b = a[..., : 2 * h, : 2 * w].astype(np.int64)
    return ((b[..., 0::2, 0::2] + b[..., 1::2, 0::2] + b[..., 0::2, 1::2] + b[..., 1::2, 1::2]) // 4).astype(a.dtype)


def zarr_python(src, out):
    """The same arrays as the export (every level of every frame, each binary layer's labels at
    every level), stored by zarr-python from dask arrays over the file, the levels the file
    stores read from it and the others halved, with the same compressor and chunks."""
    compressor = Blosc(cname="zstd", clevel=5, shuffle=Blosc.SHUFFLE)
    store = zarr.DirectoryStore(str(out), dimension_separator="/")
    root = zarr.group(store=store, overwrite=True)
    with tqvfile.open(str(src)) as f:
        sizes, dims, path = dict(f.sizes), f.dims, f.path
        stored = set(f.levels)
        pow_size = 1 << int(np.ceil(np.log2(max(sizes["X"], sizes["Y"]))))
        layers = [b["id"] for b in f.binary_layers]
        frames = [(f.seqindex(t=t, z=z), t, z) for t in range(sizes.get("T", 1)) for z in range(sizes.get("Z", 1))]
    T, Z, C, H, W = sizes.get("T", 1), sizes.get("Z", 1), sizes["C"], sizes["Y"], sizes["X"]
    nlev = 1
    while max(H >> (nlev - 1), W >> (nlev - 1)) > 256:
        nlev += 1

    def pyramid(seq):
        with tqvfile.open(path) as g:
            out = [np.moveaxis(np.asarray(g.frame(seq)), -1, 0)]
            for k in range(1, nlev):
                d = pow_size >> k
                out.append(np.moveaxis(np.asarray(g.level(seq, d)), -1, 0) if d in stored else halve(out[-1]))
        return out

    def labels(seq, lid):
        with tqvfile.open(path) as g:
            lab = np.asarray(g.binary(lid, seq))
        out = [lab]
        for _ in range(1, nlev):
            out.append(out[-1][::2, ::2][: out[-1].shape[0] // 2, : out[-1].shape[1] // 2])
        return out

    sources, targets = [], []
    for k in range(nlev):
        shape = (T, C, Z, H >> k, W >> k)
        target = root.create(str(k), shape=shape, chunks=(1, 1, 1, 512, 512), dtype=np.uint16, compressor=compressor)
        planes = []
        for seq, t, z in frames:
            lev = dask.delayed(pyramid)(seq)[k]
            planes.append(da.from_delayed(lev, (C, H >> k, W >> k), np.uint16))
        arr = da.stack(planes).reshape(T, Z, C, H >> k, W >> k).transpose(0, 2, 1, 3, 4)
        sources.append(arr.rechunk((1, 1, 1, 512, 512)))
        targets.append(target)
        for lid in layers:
            lt = root.create(f"labels/{lid}/{k}", shape=(T, Z, H >> k, W >> k), chunks=(1, 1, 512, 512),
                             dtype=np.uint32, compressor=compressor)
            ls = [da.from_delayed(dask.delayed(labels)(seq, lid)[k], (H >> k, W >> k), np.uint32) for seq, t, z in frames]
            sources.append(da.stack(ls).reshape(T, Z, H >> k, W >> k).rechunk((1, 1, 512, 512)))
            targets.append(lt)
    with dask.config.set(scheduler="threads", num_workers=os.cpu_count()):
        da.store(sources, targets, lock=False)


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tqv-zarr-bench-"))
    try:
        src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else tmp / "demo.tqv"
        if not src.exists():
            subprocess.run([str(BUILD / "tqv"), "demo", str(src)], check=True, capture_output=True)
        src.read_bytes()  # into the page cache
        with tqvfile.open(str(src)) as f:
            raw = np.prod(f.shape) * np.dtype(f.dtype).itemsize
            print(f"file: {src.name}, {dict(f.sizes)}, {f.dtype}, {raw / 1e6:.0f} MB of level-0 samples; "
                  f"{os.cpu_count()} cores")

        for run in range(2):
            out = tmp / f"tqv-{run}.ome.zarr"
            s, anon = timed_process(BUILD / "tqv", "export", src, out)
            print(f"tqv export to OME-Zarr (all levels, labels): {s:.2f} s, {raw / s / 1e6:.0f} MB/s, "
                  f"peak {anon:.0f} MiB anonymous")
            shutil.rmtree(out)

            out = tmp / f"py-{run}.zarr"
            start = time.perf_counter()
            zarr_python(src, out)
            s = time.perf_counter() - start
            print(f"zarr-python, the same arrays: {s:.2f} s, {raw / s / 1e6:.0f} MB/s")
            shutil.rmtree(out)

            out = tmp / f"tqv-{run}.ome.tif"
            s, anon = timed_process(BUILD / "tqv", "export", src, out)
            print(f"tqv export to OME-TIFF (all levels): {s:.2f} s, {raw / s / 1e6:.0f} MB/s, "
                  f"peak {anon:.0f} MiB anonymous")
            out.unlink()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
