"""Plate values: one number per field and well of a plate, for a file and for a screen of many
plate files (a dask graph of one task per file and batch of wells)."""

import numpy as np

STATS = {"intensity": ("mean", "median", "sum", "max", "std"), "objects": ("count", "mean", "median", "sum")}


def _check(measure, stat, channel, layer, column):
    if measure == "intensity":
        if channel is None:
            raise ValueError("measure='intensity' needs a channel")
        if stat not in STATS["intensity"]:
            raise ValueError(f"stat for intensity must be one of {STATS['intensity']}, not {stat!r}")
    elif measure == "objects":
        if layer is None:
            raise ValueError("measure='objects' needs a layer")
        if (column is None) != (stat == "count"):
            raise ValueError("objects: stat='count' without a column, or mean, median or sum of a column")
    elif measure == "recorded":
        if column is None:
            raise ValueError("measure='recorded' needs a column")
    else:
        raise ValueError(f"measure must be 'intensity', 'objects' or 'recorded', not {measure!r}")


def _statistic(values, stat):
    values = np.asarray(values, dtype=np.float64).ravel()
    values = values[~np.isnan(values)]
    if stat == "sum":
        return float(values.sum())
    if not len(values):
        return float("nan")
    return float({"mean": np.mean, "median": np.median, "max": np.max, "std": np.std}[stat](values))


def field_frames(f, seqindex=0, wells=None):
    """[(well, row, column, field, seqindex or None)] of the plate at frame seqindex's other loop
    positions (time, Z), wells in row-major order, fields in the order of their points."""
    table = f._r.well_table()
    if not table:
        raise ValueError(f"{f.path} has no well plate")
    names = f._loop_index_names
    idx = f._loop_index_array
    here = idx[seqindex] if len(names) else ()
    other = [i for i, n in enumerate(names) if n not in ("w", "m")]
    by_well = {}
    for seq, name, row, col in table:
        if not 0 <= seq < len(idx):
            continue
        key = (int(row), int(col))
        by_well.setdefault(key, {"name": name, "frames": []})["frames"].append(int(seq))
    out = []
    for (row, col) in sorted(by_well):
        entry = by_well[(row, col)]
        if wells is not None and entry["name"] not in wells:
            continue
        # Fields: the frames' positions along the points loop within the well, at this time and Z.
        fields = {}
        m = names.index("m") if "m" in names else None
        for seq in entry["frames"]:
            if any(idx[seq][i] != here[i] for i in other):
                continue
            key = int(idx[seq][m]) if m is not None else 0
            fields.setdefault(key, seq)
        for k, key in enumerate(sorted(fields)):
            out.append((entry["name"], row, col, k, fields[key]))
    return out


def plate_values(f, measure="intensity", channel=None, stat=None, layer=None, column=None, seqindex=0, wells=None):
    """The values as a pandas.DataFrame: one row per field (well, row, column, field, seqindex,
    value); see File.plate_values."""
    import pandas as pd

    stat = stat or ("count" if measure == "objects" else "mean")
    _check(measure, stat, channel, layer, column)
    recorded = f.recorded_data if measure == "recorded" else None
    if recorded is not None and column not in recorded:
        raise KeyError(f"the recorded data have no column {column!r}")
    rows = []
    for well, row, col, field, seq in field_frames(f, seqindex, wells):
        if measure == "intensity":
            value = _statistic(f.frame(seq)[..., channel], stat)
        elif measure == "objects":
            table = f.objects(layer, seq)
            value = float(len(table)) if column is None else _statistic(table[column].to_numpy(), stat)
        else:
            value = float(np.asarray(recorded[column], dtype=np.float64)[seq])
        rows.append({"well": well, "row": row, "column": col, "field": field, "seqindex": seq, "value": value})
    return pd.DataFrame(rows, columns=["well", "row", "column", "field", "seqindex", "value"])


def _file_values(path, wells, kwargs):
    from ._file import File

    with File(path) as f:
        df = plate_values(f, wells=wells, **kwargs)
    df.insert(0, "plate", str(path))
    return df


def screen_values(paths, measure="intensity", channel=None, stat=None, layer=None, column=None, seqindex=0,
                  wells_per_task=96, client=None):
    """plate_values of many plate files, as one pandas.DataFrame with a "plate" column (the file's
    path). The work is a dask graph of one task per file and batch of wells_per_task wells; each
    task opens its file by path, so the graph runs on any dask.distributed cluster that sees the
    same storage. client: a distributed Client, or None for dask's local scheduler."""
    import dask
    import pandas as pd

    from ._file import File

    kwargs = {"measure": measure, "channel": channel, "stat": stat, "layer": layer, "column": column,
              "seqindex": seqindex}
    tasks = []
    for path in paths:
        with File(path) as f:
            names = []
            for well, *_ in field_frames(f, seqindex):
                if not names or names[-1] != well:
                    names.append(well)
        for start in range(0, len(names), wells_per_task):
            tasks.append(dask.delayed(_file_values)(str(path), set(names[start:start + wells_per_task]), kwargs))
    if not tasks:
        return pd.DataFrame(columns=["plate", "well", "row", "column", "field", "seqindex", "value"])
    parts = client.compute(tasks, sync=True) if client is not None else dask.compute(*tasks)
    return pd.concat(parts, ignore_index=True)
