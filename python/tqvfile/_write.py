"""Writing a TQV file from a numpy array."""

import os
import secrets

import numpy as np

from . import _tqvfile

_LOOPS = {"T": "t", "M": "m", "Z": "z"}
_COMPRESSION = {None: False, "none": False, "zlib": True, "lossless": True}


def _channel_list(channels, count):
    if channels is None:
        # One channel is drawn in grey, as a monochrome camera sees it.
        return [{"name": f"Channel {i}"} for i in range(count)] if count > 1 else [{"name": "Mono", "color": "#ffffff"}]
    out = []
    for ch in channels:
        if isinstance(ch, str):
            out.append({"name": ch, **({"color": "#ffffff"} if count == 1 else {})})
        elif isinstance(ch, dict) and isinstance(ch.get("name"), str):
            out.append(dict(ch))
        else:
            raise TypeError(f"a channel is a name or a dict with a 'name', not {ch!r}")
    if len(out) != count:
        raise ValueError(f"{len(out)} channels given for {count} components")
    return out


def write(
    path,
    array,
    *,
    dims,
    calibration=None,
    channels=None,
    z_step=None,
    compression=None,
    time_step=None,
    plate=None,
    positions=None,
    overwrite=False,
):
    """Writes ``array`` as a TQV file with pyramid levels, readable by the viewer.

    ``dims`` names the array's axes, one letter each: ``Y`` and ``X`` (required), ``C``
    (components; absent: one), and loops ``T`` (time), ``M`` (stage positions), ``Z`` (planes)
    and ``W`` (wells of a plate, directly before ``M`` when both are given), outermost first, for
    example ``"TZYXC"``. The element type is uint8, uint16 or float32.

    ``calibration``: µm per pixel; ``channels``: one name or dict (``name``, ``color`` as
    "#rrggbb", ``emission_nm``, ``excitation_nm``) per component; ``z_step``: µm between planes;
    ``time_step``: seconds between time points; ``compression``: None or "zlib" (lossless);
    ``plate``: (rows, columns) of the plate whose wells ``W`` counts (default 8 x 12);
    ``positions``: the stage position (x, y) or (x, y, z) in µm of each position ``M`` (with
    wells, of every position of every well, in order). With ``time_step`` the frames carry their
    acquisition times; integer data keep the range of the bits they use (12-bit data in uint16 are
    shown over 0 … 4095); one channel is grey unless a colour is given.

    The file is written under a temporary name and renamed when complete. An existing file is
    only replaced with ``overwrite=True`` (FileExistsError otherwise).
    """
    path = os.path.abspath(os.fsdecode(os.fspath(path)))
    a = np.asarray(array)
    dims = str(dims).upper()
    if len(set(dims)) != len(dims) or not set(dims) <= set("TMZWYXC"):
        raise ValueError(f"dims {dims!r}: each of T, M, Z, W, Y, X, C at most once")
    if "Y" not in dims or "X" not in dims:
        raise ValueError(f"dims {dims!r} must name Y and X")
    if len(dims) != a.ndim:
        raise ValueError(f"dims {dims!r} name {len(dims)} axes of an array with {a.ndim}")
    if "C" not in dims:
        a = a[..., np.newaxis]
        dims += "C"
    if "W" in dims and "M" in dims and dims.index("M") != dims.index("W") + 1:
        raise ValueError(f"dims {dims!r}: W comes directly before M")
    if compression not in _COMPRESSION:
        raise ValueError(f"compression is None or 'zlib', not {compression!r}")
    if a.dtype.byteorder == ">":
        a = a.astype(a.dtype.newbyteorder("="))

    # Frames in file order: the loops as given, then Y, X, C (a view; nothing is copied here).
    loop_letters = [d for d in dims if d in "TMZW"]
    a = np.transpose(a, [dims.index(d) for d in loop_letters + ["Y", "X", "C"]])
    loop_shape = a.shape[:-3]
    height, width, comps = a.shape[-3:]
    if 0 in a.shape:
        raise ValueError(f"an array of shape {a.shape} has no pixels")

    # Wells and the positions within them are one position loop in the file.
    file_loops = []
    for letter, size in zip(loop_letters, loop_shape):
        if letter == "M" and file_loops and file_loops[-1][0] == "W":
            file_loops[-1] = ("m", file_loops[-1][1] * size)
        else:
            file_loops.append((letter, size))
    file_loops = [("m" if l == "W" else _LOOPS.get(l, l), n) for l, n in file_loops]
    frames = int(np.prod(loop_shape, dtype=np.int64)) if loop_shape else 1

    if not overwrite and os.path.lexists(path):
        raise FileExistsError(f"{path} exists (overwrite=True replaces it)")
    tmp = os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.{secrets.token_hex(4)}.part")
    w = _tqvfile.Writer(tmp)
    try:
        # Integer data keep the display range they use: 12-bit camera data in uint16 is shown
        # over 0 … 4095, not 0 … 65535.
        bits = 0
        if a.dtype.kind == "u":
            bits = max(8, int(a.max()).bit_length()) if a.size else 0
        w.set_attributes(width, height, comps, a.dtype.name, frames, _COMPRESSION[compression], bits)
        w.set_app_info("tqvfile (Python)", _tqvfile.__version__)
        w.set_picture_metadata(None if calibration is None else float(calibration), _channel_list(channels, comps))
        period_ms = None if time_step is None else float(time_step) * 1000.0
        w.set_experiment(file_loops, None if z_step is None else float(z_step), period_ms,
                         [] if positions is None else [[float(v) for v in p] for p in positions])
        if "W" in loop_letters:
            wells_axis = loop_letters.index("W")
            rows, columns = plate if plate is not None else (8, 12)
            if loop_shape[wells_axis] > rows * columns:
                raise ValueError(f"{loop_shape[wells_axis]} wells on a plate of {rows} x {columns}")
            wells = [int(idx[wells_axis]) for idx in np.ndindex(*loop_shape)]
            w.set_plate(f"{rows * columns} well", int(rows), int(columns), wells)
        for seq, idx in enumerate(np.ndindex(*loop_shape)):
            w.set_frame(seq, a[idx])
        # Times that agree with the time step (each frame at its time point), or none at all:
        # the viewer shows what is stored as acquisition times.
        # (Times must rise from frame to frame: the frames of one time point follow each other by
        # a microsecond, which the viewer's millisecond read-out does not show.)
        if time_step is not None and "T" in loop_letters:
            t_axis = loop_letters.index("T")
            times, within = [], {}
            for idx in np.ndindex(*loop_shape):
                t = int(idx[t_axis])
                k = within.get(t, 0)
                within[t] = k + 1
                times.append(t * float(time_step) * 1000.0 + k * 0.001)
            w.set_acq_times(times)
        w.finalize()
    except BaseException:
        w.rollback()
        _remove(tmp)
        raise
    try:
        if overwrite:
            os.replace(tmp, path)
        else:
            # A link fails when the name was taken meanwhile, where a rename would replace it.
            os.link(tmp, path)
            os.unlink(tmp)
    except BaseException:
        _remove(tmp)
        raise


def _remove(p):
    try:
        os.unlink(p)
    except FileNotFoundError:
        pass
