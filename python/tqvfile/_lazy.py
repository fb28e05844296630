"""Lazy arrays over TQV files: dask arrays whose tasks read one frame each, and xarray over them.

A task carries only the file's path, the identity of the file the array was made from and a
frame number, so graphs pickle and run in other processes. Each process keeps the files its
tasks opened in a small cache; a file replaced at the same path since the array was made is
refused rather than mixed in.
"""

import collections
import os
import threading

import numpy as np

from ._errors import TqvError
from ._file import File

_CACHE_SIZE = 32
_cache = collections.OrderedDict()
_lock = threading.Lock()


def _open_cached(path, identity):
    key = (path, identity)
    with _lock:
        f = _cache.get(key)
        if f is not None:
            _cache.move_to_end(key)
            return f
    f = File(path)
    if f._identity != tuple(identity):
        f.close()
        raise TqvError(f"{path}: the file has changed since the array was made from it")
    with _lock:
        kept = _cache.get(key)
        if kept is not None:
            f.close()
            return kept
        _cache[key] = f
        # Files dropped from the cache close once no task uses them any more.
        while len(_cache) > _CACHE_SIZE:
            _cache.popitem(last=False)
    return f


def _clear_cache():
    with _lock:
        _cache.clear()


def read_frame(path, identity, seqindex, loop_ndim):
    """One chunk: the frame as a 1 x ... x 1 x height x width x components array (a view of the
    file for uncompressed frames)."""
    a = _open_cached(path, identity)._r.image(seqindex)
    return a.reshape((1,) * loop_ndim + a.shape)


def to_dask(f):
    import dask.array as da
    from dask.base import tokenize

    shape = f.shape
    loop_shape = shape[:-3]
    n = len(loop_shape)
    identity = tuple(f._identity)
    name = "tqvfile-" + tokenize(f.path, identity)
    grid = f._seq_grid
    graph = {
        (name, *pos, 0, 0, 0): (read_frame, f.path, identity, int(grid[pos]), n) for pos in np.ndindex(*loop_shape)
    }
    chunks = tuple((1,) * s for s in loop_shape) + tuple((s,) for s in shape[-3:])
    return da.Array(graph, name, chunks, dtype=f.dtype)


def _time_coordinate(f, size):
    """Seconds of each time point: the acquisition time of its first frame, else the loop's period."""
    axis = f.dims.index("T")
    pos = [0] * (f.ndim - 3)
    seqs = []
    for t in range(size):
        pos[axis] = t
        seqs.append(int(f._seq_grid[tuple(pos)]))
    times = f.acquisition_times
    values = np.array([times[s] if s < len(times) else np.nan for s in seqs])
    if np.isfinite(values).any():
        return values
    for loop in f.loops:
        if loop["dimension"] == "t" and loop.get("period_ms"):
            return np.arange(size) * loop["period_ms"] / 1000.0
    return None


def to_xarray(f):
    import xarray as xr

    data = to_dask(f)
    sizes = f.sizes
    coords = {}
    calibration = f.calibration
    if calibration:
        for d in ("Y", "X"):
            coords[d] = (d, np.arange(sizes[d]) * calibration, {"units": "µm"})
    z_step = f.z_step
    if "Z" in sizes and z_step:
        coords["Z"] = ("Z", np.arange(sizes["Z"]) * z_step, {"units": "µm"})
    if "T" in sizes:
        t = _time_coordinate(f, sizes["T"])
        if t is not None:
            coords["T"] = ("T", t, {"units": "s"})
    wells = f.well_names
    if wells is not None and None not in wells:
        coords["W"] = ("W", wells)
    names = f.component_names
    if len(names) == sizes["C"]:
        coords["C"] = ("C", names)
    attrs = {
        "path": f.path,
        "calibration_um": calibration,
        "z_step_um": z_step,
        "channels": f.channels,
        "loops": f.loops,
        "text_info": f.text_info,
        "metadata": f.metadata,
    }
    return xr.DataArray(data, dims=list(sizes), coords=coords, attrs=attrs, name=os.path.basename(f.path))
