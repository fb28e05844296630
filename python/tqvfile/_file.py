"""An open TQV file: sizes, frames, pyramid levels, binary layers and metadata."""

import copy
import errno
import operator
import os
import stat

import numpy as np

from . import _tqvfile
from ._errors import BinaryIdNotFountError, FrameNotInFileError

# Files without an experiment but with several frames: the frames form one dimension of this name.
SEQUENCE_DIMENSION = "S"
# What the lazy arrays hold where the file has no frame (see has_frame).
FILL_VALUE = 0


def open(path):
    """Opens a TQV file for reading; use it in a ``with`` block or call ``close()``."""
    return File(path)


def _identity(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


class File:
    """A TQV file opened for reading.

    Frames stored uncompressed are returned as read-only views of the memory-mapped file; such an
    array keeps the mapping alive for as long as it lives, also after ``close()``.
    """

    def __init__(self, path):
        path = os.fsdecode(os.fspath(path))
        st = os.stat(path)  # FileNotFoundError, PermissionError as the system says
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        self._path = os.path.abspath(path)
        self._r = _tqvfile.Reader(self._path)
        # What to_dask's tasks check the file they re-open against.
        self._identity = _identity(os.stat(self._path))
        self._info = self._r.info()
        self._build_dimensions()
        self._channels = None
        self._loops = None

    def _build_dimensions(self):
        names, indexes = self._r.loop_indexes()
        frames = self._info["frame_count"]
        if names:
            loop_shape = tuple(int(n) + 1 for n in indexes.max(axis=0)) if len(indexes) else (0,) * len(names)
            # -1 where the loops have a position but the file no frame.
            grid = np.full(loop_shape, -1, dtype=np.int64)
            if len(indexes):
                grid[tuple(indexes.T.astype(np.intp))] = np.arange(len(indexes))
            # A loop type repeated along the experiment (it happens in odd files) gets a number.
            letters = []
            for n in names:
                letter, k = n.upper(), 1
                while letter in letters:
                    letter, k = f"{n.upper()}{k}", k + 1
                letters.append(letter)
        elif frames > 1:
            letters, loop_shape, grid = [SEQUENCE_DIMENSION], (frames,), np.arange(frames, dtype=np.int64)
        else:
            letters, loop_shape, grid = [], (), np.zeros((), dtype=np.int64)
        self._loop_names = [n.lower() for n in letters]
        self._axes = {n: i for i, n in enumerate(self._loop_names)}
        self._axes.update({n.upper(): i for i, n in enumerate(self._loop_names)})
        self._loop_index_names = [n.lower() for n in letters] if names else []
        self._loop_index_array = indexes
        self._seq_grid = grid
        sizes = dict(zip(letters, loop_shape))
        sizes.update(Y=self._info["height"], X=self._info["width"], C=self._info["components"])
        self._sizes = sizes
        self._dtype = np.dtype(self._info["dtype"])

    # ---- lifecycle ------------------------------------------------------------------------------

    def close(self):
        """Closes the file, and the copies of it that lazy arrays opened in this process. Arrays
        already handed out stay valid."""
        self._r.close()
        from . import _lazy

        _lazy.forget(self._path)

    @property
    def closed(self):
        return self._r.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __array__(self, dtype=None, copy=None):
        # The whole file in memory is rarely meant (it may be far larger): say how to get it.
        raise TypeError(
            "a tqvfile.File is not read into one array: use f.to_dask() (lazy; .compute() reads it all), "
            "f.to_xarray(), or f.frame(...) for one frame"
        )

    def __reduce__(self):
        # A File travels (to a worker process, say) as its path and is opened there again.
        return (File, (self._path,))

    def __repr__(self):
        dims = ", ".join(f"{k}: {v}" for k, v in self._sizes.items())
        state = " (closed)" if self.closed else ""
        return f"<tqvfile.File {self._path!r} {{{dims}}} {self._dtype}{state}>"

    # ---- layout ---------------------------------------------------------------------------------

    @property
    def path(self):
        return self._path

    @property
    def sizes(self):
        """Dimension name -> size: the loop dimensions in the file's order, then Y, X, C."""
        return dict(self._sizes)

    @property
    def dims(self):
        return tuple(self._sizes)

    @property
    def shape(self):
        return tuple(self._sizes.values())

    @property
    def ndim(self):
        return len(self._sizes)

    @property
    def dtype(self):
        return self._dtype

    @property
    def frame_count(self):
        return self._info["frame_count"]

    @property
    def loop_indexes(self):
        """The loop position of every frame in sequence order, as {letter: index} dicts (empty
        for a file without an experiment)."""
        names = self._loop_index_names
        return [dict(zip(names, map(int, row))) for row in self._loop_index_array]

    @property
    def levels(self):
        """The downsizes of the pyramid levels below full resolution (for ``level``)."""
        return list(self._info["levels"])

    @property
    def compression(self):
        return self._info["compression"]

    @property
    def is_rgb(self):
        return self._info["rgb"]

    # ---- pixels ---------------------------------------------------------------------------------

    def seqindex(self, **loop):
        """The sequence index of the frame at a loop position (``t=1, z=2``; letters in either case).
        Dimensions not given are at 0."""
        axes = self._axes
        grid = self._seq_grid
        pos = [0] * grid.ndim
        for key, value in loop.items():
            i = axes.get(key)
            if i is None:
                have = ", ".join(n.upper() for n in self._loop_names) or "none"
                raise TypeError(f"the file has no loop dimension {key!r} (its loops: {have})")
            value = operator.index(value)
            if not 0 <= value < grid.shape[i]:
                raise IndexError(f"{key}={value} is outside 0 ... {grid.shape[i] - 1}")
            pos[i] = value
        seq = int(grid[tuple(pos)])
        if seq < 0:
            where = ", ".join(f"{n}={pos[i]}" for i, n in enumerate(self._loop_names))
            raise FrameNotInFileError(f"the file holds no frame at {where}")
        return seq

    def has_frame(self, seqindex=None, **loop):
        """Whether the file holds the frame ``seqindex``, or the frame at a loop position (the
        loops may name positions an acquisition did not reach; ``frame()`` raises
        ``FrameNotInFileError`` there and the lazy arrays hold ``FILL_VALUE``)."""
        if seqindex is not None:
            if loop:
                raise TypeError("give either a sequence index or a loop position, not both")
            return 0 <= operator.index(seqindex) < self.frame_count
        try:
            self.seqindex(**loop)
        except FrameNotInFileError:
            return False
        return True

    def frame(self, seqindex=None, **loop):
        """Frame ``seqindex``, or the frame at a loop position: height x width x components.

        An uncompressed frame is a read-only view of the file (no copy); a compressed frame is a
        new array of its own."""
        if seqindex is not None and loop:
            raise TypeError("give either a sequence index or a loop position, not both")
        if seqindex is None:
            seqindex = self.seqindex(**loop)
        else:
            seqindex = self._check_seqindex(seqindex)
        return self._r.image(seqindex)

    def level(self, seqindex, downsize=None, *, index=None):
        """A pyramid level of frame ``seqindex``: a new array. ``downsize`` is the level's size as
        a power of two (``levels`` lists the stored ones; others are computed); or ``index=N``,
        the level halved N times (``index=1`` is half size)."""
        full = self._info["pow_size"]
        if (downsize is None) == (index is None):
            raise TypeError("give either downsize or index")
        if index is not None:
            n = operator.index(index)
            if n == 0:
                return np.array(self.frame(seqindex))
            if n < 0 or n >= 63:
                raise ValueError(f"level index {n} is outside 0 ... {full.bit_length() - 3}")
            downsize = full >> n
        d = int(downsize)
        if d <= 2 or d >= full or d & (d - 1):
            raise ValueError(f"downsize {d} is not a pyramid level: a power of two from 4 below {full}")
        return self._r.level(self._check_seqindex(seqindex), d)

    def binary(self, layer=None, seqindex=None, *, index=None):
        """The label image (uint32, 0 background) of binary layer ``layer`` (its id or name), or
        of the layer at position ``index`` of ``binary_layers``, on frame ``seqindex``."""
        layers = self.binary_layers
        if seqindex is None:
            raise TypeError("binary() needs the frame's seqindex")
        if (layer is None) == (index is None):
            raise TypeError("give either layer (an id or a name) or index (a position)")
        if index is not None:
            layer = layers[self._layer_position(operator.index(index))]["id"]
        if isinstance(layer, str):
            ids = [b["id"] for b in layers if b["name"] == layer]
            if not ids:
                raise KeyError(f"no binary layer named {layer!r}")
            layer = ids[0]
        layer = operator.index(layer)
        # The library reads a layer it does not have as empty; asked for by id, that is a mistake.
        if layer not in [b["id"] for b in layers]:
            error = BinaryIdNotFountError(f"Binary Id not found: {layer}")
            error.binid = layer
            raise error
        return self._r.binary(layer, self._check_seqindex(seqindex))

    def _layer_position(self, layer):
        """The position among ``binary_layers`` of a layer given by position or by name."""
        layers = self.binary_layers
        if isinstance(layer, str):
            names = [b["name"] for b in layers]
            if layer not in names:
                raise KeyError(f"no binary layer named {layer!r} (the file has {names})")
            return names.index(layer)
        position = operator.index(layer)
        if not 0 <= position < len(layers):
            raise IndexError(f"binary layer {position} is outside 0 ... {len(layers) - 1}")
        return position

    def _loop_position(self, seqindex):
        if not self._loop_index_names:
            return {}
        row = self._loop_index_array[seqindex]
        return {n: int(row[i]) for i, n in enumerate(self._loop_index_names)}

    def objects(self, layer, seqindex=None, **loop):
        """The measurement of every object of a binary layer in one frame, as a
        ``pandas.DataFrame`` with one row per object in increasing id order and the columns of the
        viewer's CSV export (``id``, ``pixels``, ``area_um2``, centroid, bounding box, perimeter,
        shape, and per channel ``mean_<channel>``, ``std_…``, ``min_…``, ``max_…``, ``sum_…``, and
        ``nan_…`` for float images).

        ``layer`` is the layer's position in ``binary_layers`` or its name (not its id, which
        ``binary()`` takes). The frame is ``seqindex`` or a loop position (``t=1, z=2``)."""
        import pandas as pd

        if seqindex is not None and loop:
            raise TypeError("give either a sequence index or a loop position, not both")
        seqindex = self.seqindex(**loop) if seqindex is None else self._check_seqindex(seqindex)
        columns = self._r.objects(self._layer_position(layer), seqindex)
        return pd.DataFrame(dict(columns))

    def object_summary(self, layer, seqindexes=None):
        """The objects of a binary layer in brief, frame by frame: a ``pandas.DataFrame`` with
        one row per frame (all frames, or the sequence indexes given, in that order): its
        ``seqindex`` and loop position, ``count``, ``mean_pixels``, ``median_pixels`` and per
        channel ``mean_<channel>``, the mean of the objects' means. ``layer`` as in ``objects``."""
        import pandas as pd

        position = self._layer_position(layer)
        if seqindexes is None:
            seqindexes = range(self.frame_count)
        rows = []
        for s in seqindexes:
            s = self._check_seqindex(s)
            table = dict(self._r.objects(position, s))
            row = {"seqindex": s, **self._loop_position(s)}
            pixels = table["pixels"]
            row["count"] = len(pixels)
            row["mean_pixels"] = float(pixels.mean()) if len(pixels) else float("nan")
            row["median_pixels"] = float(np.median(pixels)) if len(pixels) else float("nan")
            for name, values in table.items():
                if name.startswith("mean_"):
                    finite = values[~np.isnan(values)]
                    row[name] = float(finite.mean()) if len(finite) else float("nan")
            rows.append(row)
        return pd.DataFrame(rows)

    def plate_values(self, measure="intensity", channel=None, stat=None, layer=None, column=None, seqindex=0,
                     wells=None):
        """One value per field of a plate file, as a ``pandas.DataFrame`` (well, row, column,
        field, seqindex, value), at frame ``seqindex``'s other loop positions (time, Z):
        ``measure="intensity"`` with ``channel`` and ``stat`` mean, median, sum, max or std of the
        full-resolution samples; ``"objects"`` with ``layer`` (position or name) and ``stat="count"``
        or a ``column`` of ``objects()`` with mean, median or sum; ``"recorded"`` with a ``column``
        of ``recorded_data``. ``wells``: well names, or all."""
        from ._plate import plate_values

        return plate_values(self, measure, channel, stat, layer, column, seqindex, wells)

    def _check_seqindex(self, seqindex):
        s = operator.index(seqindex)
        frames = self._info["frame_count"]
        if not 0 <= s < frames:
            raise IndexError(f"frame {s} is outside 0 ... {frames - 1}")
        return s

    # ---- metadata -------------------------------------------------------------------------------

    @property
    def binary_layers(self):
        return self._r.binary_layers()

    @property
    def channels(self):
        """One dict per channel: name, color ("#rrggbb"), emission_nm, excitation_nm, modality."""
        if self._channels is None:
            self._channels = self._r.channels()
        return copy.deepcopy(self._channels)

    @property
    def channel_names(self):
        """The name of each channel (the C dimension), as napari and other readers call them."""
        return self.component_names

    @property
    def scale(self):
        """Dimension name -> the step along it in physical units: Y and X in µm per pixel, Z in µm
        per plane, T in seconds per time point; only the dimensions whose step the file knows."""
        from ._lazy import _time_coordinate

        out = {}
        if "T" in self._sizes and self._sizes["T"] > 1:
            t = _time_coordinate(self, self._sizes["T"])
            if t is not None and np.isfinite(t).all():
                out["T"] = float((t[-1] - t[0]) / (len(t) - 1))
        if "Z" in self._sizes and self.z_step:
            out["Z"] = float(self.z_step)
        if self.calibration:
            out["Y"] = out["X"] = float(self.calibration)
        return out

    @property
    def physical_pixel_sizes(self):
        """(Z, Y, X) in µm, None where the file does not say (the form image readers use)."""
        s = self.scale
        return (s.get("Z"), s.get("Y"), s.get("X"))

    @property
    def component_names(self):
        """One name per component (the C dimension)."""
        return self._r.component_names()

    @property
    def calibration(self):
        """Micrometres per pixel, or None for an uncalibrated file."""
        return self._r.calibration()

    @property
    def loops(self):
        if self._loops is None:
            self._loops = self._r.loops()
        return copy.deepcopy(self._loops)

    @property
    def z_step(self):
        """Micrometres between Z planes, or None without a Z loop."""
        for loop in self.loops:
            if "z_step" in loop:
                return loop["z_step"]
        return None

    @property
    def acquisition_times(self):
        """Seconds from the first frame, per frame in sequence order; NaN where the file has none."""
        return self._r.acquisition_times()

    @property
    def recorded_data(self):
        """Column name -> numpy array of the recorded per-frame values (Index, Time, stage Z, ...)."""
        out = {}
        for column_id, description, _unit, values in self._r.recorded_data():
            name = description or column_id
            if name in out:
                name = column_id
            out[name] = values
        return out

    @property
    def recorded_data_units(self):
        """Column name (as in ``recorded_data``) -> unit text."""
        out = {}
        for column_id, description, unit, _values in self._r.recorded_data():
            name = description or column_id
            out[column_id if name in out else name] = unit
        return out

    @property
    def well_names(self):
        """The name of each well of a plate file ("A1", ...) in the order of the W dimension;
        None for a file without wells."""
        if "W" not in self._sizes:
            return None
        names = [None] * self._sizes["W"]
        w = self._loop_index_names.index("w")
        for seq, name in self._r.wells():
            if 0 <= seq < len(self._loop_index_array):
                i = int(self._loop_index_array[seq][w])
                if names[i] is None:
                    names[i] = name
        return names

    @property
    def text_info(self):
        """The file's descriptive texts (author, description, ...), or None."""
        return self._r.text_info()

    @property
    def metadata(self):
        """The image attributes, picture metadata and experiment as nested dicts, and the summary."""
        return self._r.metadata()

    # ---- lazy arrays ----------------------------------------------------------------------------

    def export(self, path, format=None, frames=None, level=0, force=False, chunks=512, compressor="blosc-zstd",
               compression_level=5, display=None):
        """Writes the file, or part of it, as OME-Zarr or OME-TIFF with the same writer as
        ``tqv export``; returns what was written (a dict).

        ``format`` is ``"ome-zarr"`` or ``"ome-tiff"``; without it, a ``path`` ending in ``.zarr``
        is OME-Zarr and anything else OME-TIFF. ``frames`` selects loop positions (``{"t": (0, 9),
        "z": 3}`` or the tool's text ``"t=0-9,z=3"``), ``level`` the pyramid level written first
        (0 full resolution, 1 half ...); an existing output is replaced only with ``force``.
        OME-Zarr only: ``chunks`` (width and height, 16 … 8192), ``compressor`` (``"blosc-zstd"``,
        ``"blosc-lz4"``, ``"zlib"``, ``"none"``), ``compression_level`` (0 … 9) and ``display``,
        a display in the viewer's stored form whose windows, colours and visible channels become
        the rendering metadata (without it, windows from the data; ``tqv export`` uses the display
        stored with the file).

        Raises ValueError for options that do not fit the file, FileExistsError when ``path``
        exists, OSError for other output problems; nothing is left at ``path`` after a failure."""
        import json as _json

        path = os.fspath(path)
        fmt = format or ("ome-zarr" if path.rstrip("/").endswith(".zarr") else "ome-tiff")
        if fmt not in ("ome-zarr", "ome-tiff"):
            raise ValueError(f"format {format!r}: expected 'ome-zarr' or 'ome-tiff'")
        if isinstance(frames, dict):
            parts = []
            for key, value in frames.items():
                lo, hi = (value, value) if isinstance(value, int) else tuple(value)
                parts.append(f"{str(key).lower()}={operator.index(lo)}-{operator.index(hi)}")
            frames = ",".join(parts)
        frames = frames or ""
        src = self.path
        if fmt == "ome-tiff":
            if display is not None or chunks != 512 or compressor != "blosc-zstd" or compression_level != 5:
                raise ValueError("chunks, compressor, compression_level and display are OME-Zarr options")
            return _tqvfile.export_ome_tiff(src, path, frames, int(level), bool(force))
        text = None if display is None else _json.dumps(display)
        return _tqvfile.export_ome_zarr(src, path.rstrip("/"), frames, int(level), bool(force), int(chunks),
                                        str(compressor), int(compression_level), text)

    def to_dask(self, level=0, channels_first=False):
        """A dask array of ``shape``, one chunk per frame; nothing is read until it is computed.
        Its tasks open the file again by path, so it runs on any dask.distributed cluster that
        sees the same storage. Frames the file does not hold read as ``FILL_VALUE``.

        ``level=N``: the pyramid level halved N times (Y and X halved N times). With
        ``channels_first`` the channel axis stands before Z, Y and X (the order of OME-Zarr and
        napari: T, C, Z, Y, X) and each chunk holds one channel of one frame."""
        from ._lazy import to_dask

        return to_dask(self, level=level, channels_first=channels_first)

    def to_xarray(self, level=0, channels_first=False):
        """An xarray.DataArray over ``to_dask(level, channels_first)`` with dimension names,
        coordinates in µm and seconds, channel names, well names and, for multipoint files, the stage
        positions (``M_x``, ``M_y`` in µm along M), and the metadata in ``attrs`` as numbers, strings and JSON text, so
        that xarray's ``to_zarr`` and ``to_netcdf`` store it."""
        from ._lazy import to_xarray

        return to_xarray(self, level=level, channels_first=channels_first)

    def pyramid(self):
        """Every pyramid level as a lazy array: ``[to_dask(level=0), to_dask(level=1), ...]`` down
        to the first whose larger side is at most 256 pixels."""
        out = [self.to_dask(level=0)]
        h, w = self._sizes["Y"], self._sizes["X"]
        n = 1
        while max(h >> (n - 1), w >> (n - 1)) > 256 and min(h >> n, w >> n) >= 1:
            out.append(self.to_dask(level=n))
            n += 1
        return out

    def labels_dask(self, layer, level=0):
        """The label images of a binary layer (its position in ``binary_layers`` or its name) as
        a lazy uint32 array over the loop dimensions, Y and X: one chunk per frame, 0 where the
        file has no frame. ``level=N``: halved N times."""
        from ._lazy import labels_dask

        return labels_dask(self, self._layer_position(layer), level)

    def labels_xarray(self, layer, level=0):
        """``labels_dask`` with dimension names and coordinates, as ``to_xarray``."""
        from ._lazy import labels_xarray

        return labels_xarray(self, self._layer_position(layer), level)
