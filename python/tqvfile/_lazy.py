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
from ._file import FILL_VALUE, File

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
        f._r.close()
        raise TqvError(f"{path}: the file has changed since the array was made from it")
    with _lock:
        kept = _cache.get(key)
        if kept is not None:
            f._r.close()  # this copy only: File.close() would forget the cached one too
            return kept
        _cache[key] = f
        # Files dropped from the cache close once no task uses them any more.
        while len(_cache) > _CACHE_SIZE:
            _cache.popitem(last=False)
    return f


def _clear_cache():
    with _lock:
        _cache.clear()


def forget(path):
    """Closes and drops the copies of `path` the tasks of this process opened."""
    with _lock:
        keys = [k for k in _cache if k[0] == path]
        dropped = [_cache.pop(k) for k in keys]
    for f in dropped:
        f._r.close()


def _level_shape(f, level):
    """(height, width, downsize or None for full resolution) of level `level` of the file."""
    level = int(level)
    h, w = f.sizes["Y"], f.sizes["X"]
    if level == 0:
        return h, w, None
    full = f._info["pow_size"]
    if level < 0 or (full >> level) <= 2:
        raise ValueError(f"level {level} is outside 0 ... {full.bit_length() - 3}")
    return h >> level, w >> level, full >> level


def read_frame(path, identity, seqindex, loop_ndim, downsize=None, channel=None, shape=None, dtype=None):
    """One chunk: the frame (or its level `downsize`, or one channel of it) as a 1 x ... x 1 x
    height x width x components array; zeros of `shape` where the file has no frame."""
    if seqindex < 0:
        return np.full(shape, FILL_VALUE, dtype=dtype)
    r = _open_cached(path, identity)._r
    a = r.image(seqindex) if downsize is None else r.level(seqindex, downsize)
    if channel is not None:
        a = a[:, :, channel]
        return a.reshape((1,) * loop_ndim + (1,) + a.shape)
    return a.reshape((1,) * loop_ndim + a.shape)


def read_labels(path, identity, binid, seqindex, loop_ndim, downsize, shape):
    if seqindex < 0:
        return np.zeros(shape, dtype=np.uint32)
    r = _open_cached(path, identity)._r
    a = r.binary(binid, seqindex) if downsize is None else r.binary_level(binid, seqindex, downsize)
    return a.reshape((1,) * loop_ndim + a.shape)


def _loop_axes_order(f, channels_first):
    """The dimension names of the array: the loop dimensions, then C before Z (or before Y
    without Z) when channels_first, Y, X, and C last otherwise."""
    loops = list(f.dims[:-3])
    if not channels_first:
        return loops + ["Y", "X", "C"]
    at = loops.index("Z") if "Z" in loops else len(loops)
    return loops[:at] + ["C"] + loops[at:] + ["Y", "X"]


def to_dask(f, level=0, channels_first=False):
    import dask.array as da
    from dask.base import tokenize

    shape = f.shape
    loop_shape = shape[:-3]
    n = len(loop_shape)
    h, w, downsize = _level_shape(f, level)
    comps = shape[-1]
    identity = tuple(f._identity)
    grid = f._seq_grid
    name = "tqvfile-" + tokenize(f.path, identity, level, channels_first)
    if not channels_first:
        graph = {
            (name, *pos, 0, 0, 0): (read_frame, f.path, identity, int(grid[pos]), n, downsize, None,
                                    (1,) * n + (h, w, comps), f.dtype)
            for pos in np.ndindex(*loop_shape)
        }
        chunks = tuple((1,) * s for s in loop_shape) + ((h,), (w,), (comps,))
        return da.Array(graph, name, chunks, dtype=f.dtype)
    # One chunk per channel of a frame: the channel's task reads its frame and keeps one channel,
    # so that a channel is read without the others; the axes then move C into its place.
    graph = {
        (name, *pos, c, 0, 0): (read_frame, f.path, identity, int(grid[pos]), n, downsize, c,
                                (1,) * n + (1, h, w), f.dtype)
        for pos in np.ndindex(*loop_shape)
        for c in range(comps)
    }
    chunks = tuple((1,) * s for s in loop_shape) + ((1,) * comps, (h,), (w,))
    arr = da.Array(graph, name, chunks, dtype=f.dtype)  # loops..., C, Y, X
    order = _loop_axes_order(f, True)
    current = list(f.dims[:-3]) + ["C", "Y", "X"]
    return arr.transpose([current.index(d) for d in order])


def labels_dask(f, position, level=0):
    import dask.array as da
    from dask.base import tokenize

    layer = f.binary_layers[position]
    loop_shape = f.shape[:-3]
    n = len(loop_shape)
    h, w, downsize = _level_shape(f, level)
    identity = tuple(f._identity)
    grid = f._seq_grid
    name = "tqvfile-labels-" + tokenize(f.path, identity, layer["id"], level)
    graph = {
        (name, *pos, 0, 0): (read_labels, f.path, identity, layer["id"], int(grid[pos]), n, downsize, (1,) * n + (h, w))
        for pos in np.ndindex(*loop_shape)
    }
    chunks = tuple((1,) * s for s in loop_shape) + ((h,), (w,))
    return da.Array(graph, name, chunks, dtype=np.uint32)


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


def _attr(value):
    """An attribute value xarray's writers take: numbers, strings and lists of them as they are,
    None as the empty string, anything else as JSON text."""
    import json

    if value is None:
        return ""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, (int, float, str, np.integer, np.floating)):
        return value
    if isinstance(value, (list, tuple)) and value and all(isinstance(v, (int, float, np.integer, np.floating))
                                                          and not isinstance(v, bool) for v in value):
        return list(value)
    if isinstance(value, (list, tuple)) and value and all(isinstance(v, str) for v in value):
        return list(value)

    def plain(v):
        if isinstance(v, bytes):
            return v.decode("utf-8", "replace")
        if isinstance(v, np.ndarray):
            return v.tolist()
        if isinstance(v, (np.integer, np.floating)):
            return v.item()
        raise TypeError(type(v).__name__)

    return json.dumps(value, default=plain, ensure_ascii=False, allow_nan=True)


def _coords(f, dims, level):
    """The coordinates of an array of these dimensions at a level."""
    sizes = f.sizes
    coords = {}
    calibration = f.calibration
    h, w, _ = _level_shape(f, level)
    if calibration:
        step = calibration * (1 << int(level))
        coords["Y"] = ("Y", np.arange(h) * step, {"units": "µm"})
        coords["X"] = ("X", np.arange(w) * step, {"units": "µm"})
    z_step = f.z_step
    if "Z" in dims and z_step:
        coords["Z"] = ("Z", np.arange(sizes["Z"]) * z_step, {"units": "µm"})
    if "T" in dims:
        t = _time_coordinate(f, sizes["T"])
        if t is not None:
            coords["T"] = ("T", t, {"units": "s"})
    wells = f.well_names
    if "W" in dims and wells is not None and None not in wells:
        coords["W"] = ("W", wells)
    # A multipoint file's positions (on a plate a field's place differs from well to well).
    if "M" in dims and "W" not in dims:
        xy = _stage_positions(f, sizes["M"])
        if xy is not None:
            coords["M_x"] = ("M", xy[:, 0], {"units": "µm"})
            coords["M_y"] = ("M", xy[:, 1], {"units": "µm"})
    names = f.component_names
    if "C" in dims and len(names) == sizes["C"]:
        coords["C"] = ("C", names)
    return coords


def _stage_positions(f, size):
    """(x, y) in µm of each position of the M dimension: the multipoint loop's points, else the
    recorded stage positions of each position's first frame; None when neither says."""
    out = np.full((size, 2), np.nan)
    for m, x, y, _z in f._r.stage_positions():
        if 0 <= m < size:
            out[m] = (np.nan if x is None else x, np.nan if y is None else y)
    if np.isfinite(out).any():
        return out
    rec = f.recorded_data
    xs, ys = rec.get("X"), rec.get("Y")
    if xs is None or ys is None:
        return None
    axis = f.dims.index("M")
    pos = [0] * (f.ndim - 3)
    for m in range(size):
        pos[axis] = m
        s = int(f._seq_grid[tuple(pos)])
        if 0 <= s < len(xs):
            out[m] = (xs[s], ys[s])
    return out if np.isfinite(out).any() else None


def _attrs(f, level):
    return {
        "path": f.path,
        "calibration_um": _attr(f.calibration),
        "z_step_um": _attr(f.z_step),
        "level": int(level),
        "fill_value": FILL_VALUE,
        "channels": _attr(f.channels),
        "loops": _attr(f.loops),
        "text_info": _attr(f.text_info),
        "metadata": _attr(f.metadata),
    }


def to_xarray(f, level=0, channels_first=False):
    import xarray as xr

    data = to_dask(f, level=level, channels_first=channels_first)
    dims = _loop_axes_order(f, channels_first)
    return xr.DataArray(data, dims=dims, coords=_coords(f, dims, level), attrs=_attrs(f, level),
                        name=os.path.basename(f.path))


def labels_xarray(f, position, level=0):
    import xarray as xr

    layer = f.binary_layers[position]
    data = labels_dask(f, position, level)
    dims = list(f.dims[:-3]) + ["Y", "X"]
    attrs = {**_attrs(f, level), "layer": layer["name"], "layer_id": int(layer["id"])}
    return xr.DataArray(data, dims=dims, coords=_coords(f, dims, level), attrs=attrs, name=layer["name"])
