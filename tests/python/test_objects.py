"""Object tables in Python: the DataFrame is the viewer's table (the same numbers as the
server's route), agrees with scikit-image's region properties on the same arrays, and names
its layer by position or name."""

import json
import urllib.request

import numpy as np
import pytest

import tqvfile
from conftest import serving

skimage_measure = pytest.importorskip("skimage.measure")


@pytest.fixture(scope="module")
def cells_file(tmp_path_factory, run_tqv):
    """A demo file with a nuclei layer: 640 x 480, 2 time points x 2 planes."""
    path = tmp_path_factory.mktemp("objects") / "cells.tqv"
    run_tqv("demo", "--width", 640, "--height", 480, "--frames-t", 2, "--planes-z", 2, "--seed", 3, path)
    return path


@pytest.fixture(scope="module")
def served(cells_file):
    """The file served by tqv-serve: (base address, access key)."""
    with serving(cells_file) as server:
        yield server.base, server.key


def route(served, path):
    base, key = served
    req = urllib.request.Request(base + path, headers={"X-TQV-Key": key})
    with urllib.request.urlopen(req, timeout=30) as answer:
        return json.loads(answer.read())


def test_the_data_frame_is_the_routes_table(cells_file, served):
    with tqvfile.open(cells_file) as f:
        names = f.component_names
        for seqindex in (0, 3):
            df = f.objects(0, seqindex)
            table = route(served, f"/api/v1/object_table?doc_id=x&seqindex={seqindex}&binlayer=0")
            assert len(df) == table["count"] > 10
            for column, values in table["columns"].items():
                if isinstance(values[0], list):
                    for c, per_channel in enumerate(values):
                        got = df[f"{column}_{names[c]}"].to_numpy()
                        np.testing.assert_array_equal(got, np.array(per_channel, dtype=got.dtype))
                else:
                    got = df[column].to_numpy()
                    np.testing.assert_array_equal(got, np.array(values, dtype=got.dtype))
            assert df["sum_" + names[0]].dtype == np.int64


def test_regionprops_agrees_on_the_same_arrays(cells_file):
    with tqvfile.open(cells_file) as f:
        layer_id = f.binary_layers[0]["id"]
        for seqindex in (0, 2):
            labels = f.binary(layer_id, seqindex)
            image = f.frame(seqindex)
            ours = f.objects(0, seqindex)
            ref = skimage_measure.regionprops_table(
                labels.astype(np.int64),
                intensity_image=image,
                properties=(
                    "label", "area", "centroid", "bbox", "intensity_mean", "intensity_min", "intensity_max",
                    "axis_major_length", "axis_minor_length", "eccentricity",
                ),
            )
            np.testing.assert_array_equal(ours["id"], ref["label"])
            np.testing.assert_array_equal(ours["pixels"], ref["area"])
            # scikit-image puts pixel centres at whole coordinates, the viewer at i + 0.5.
            np.testing.assert_allclose(ours["centroid_y"], ref["centroid-0"] + 0.5, rtol=1e-12)
            np.testing.assert_allclose(ours["centroid_x"], ref["centroid-1"] + 0.5, rtol=1e-12)
            np.testing.assert_array_equal(ours["bbox_y"], ref["bbox-0"])
            np.testing.assert_array_equal(ours["bbox_x"], ref["bbox-1"])
            np.testing.assert_array_equal(ours["bbox_h"], ref["bbox-2"] - ref["bbox-0"])
            np.testing.assert_array_equal(ours["bbox_w"], ref["bbox-3"] - ref["bbox-1"])
            np.testing.assert_allclose(ours["major_axis_px"], ref["axis_major_length"], rtol=1e-9)
            np.testing.assert_allclose(ours["minor_axis_px"], ref["axis_minor_length"], rtol=1e-9)
            np.testing.assert_allclose(ours["eccentricity"], ref["eccentricity"], rtol=1e-9, atol=1e-12)
            for c, name in enumerate(f.component_names):
                np.testing.assert_allclose(ours[f"mean_{name}"], ref[f"intensity_mean-{c}"], rtol=1e-12)
                np.testing.assert_array_equal(ours[f"min_{name}"], ref[f"intensity_min-{c}"])
                np.testing.assert_array_equal(ours[f"max_{name}"], ref[f"intensity_max-{c}"])


def test_layers_by_position_or_name_and_the_summary(cells_file):
    with tqvfile.open(cells_file) as f:
        name = f.binary_layers[0]["name"]
        by_name = f.objects(name, t=1, z=1)
        by_position = f.objects(0, f.seqindex(t=1, z=1))
        assert by_name.equals(by_position)
        with pytest.raises(KeyError, match="no binary layer named"):
            f.objects("Membranes", 0)
        with pytest.raises(IndexError):
            f.objects(1, 0)
        with pytest.raises(TypeError):
            f.objects(0, 0, t=1)
        # The old id-based label read still works.
        assert f.binary(f.binary_layers[0]["id"], 0).dtype == np.uint32

        summary = f.object_summary(name, seqindexes=[3, 0])
        assert list(summary["seqindex"]) == [3, 0]
        assert list(summary.columns[:3]) == ["seqindex", "t", "z"]
        for row, s in zip(summary.itertuples(), (3, 0)):
            df = f.objects(0, s)
            assert row.count == len(df)
            assert row.median_pixels == np.median(df["pixels"])
            first = f.component_names[0]
            assert getattr(summary, f"mean_{first}")[row.Index] == pytest.approx(df[f"mean_{first}"].mean(), rel=1e-12)
        assert len(f.object_summary(0)) == f.frame_count


def test_the_command_line_table_is_the_same(cells_file, run_tqv, tmp_path):
    import io

    import pandas as pd

    out = run_tqv("objects", "--layer", "0", "--frames", "t=1", cells_file).stdout
    csv = pd.read_csv(io.StringIO(out))
    with tqvfile.open(cells_file) as f:
        assert sorted(set(csv["seqindex"])) == [f.seqindex(t=1, z=0), f.seqindex(t=1, z=1)]
        for s, rows in csv.groupby("seqindex", sort=False):
            df = f.objects(0, int(s))
            assert (rows["t"] == 1).all()
            rows = rows.drop(columns=["seqindex", "t", "z"]).reset_index(drop=True)
            pd.testing.assert_frame_equal(rows, df, check_dtype=False)
    # Into a file; then the refusals, which leave nothing behind.
    target = tmp_path / "cells.csv"
    run_tqv("objects", "--layer", "0", "--csv", target, cells_file)
    assert target.read_text() == run_tqv("objects", "--layer", "0", cells_file).stdout
    for args in (("--layer", "7"), ("--layer", "0", "--frames", "q=1"), ("--layer", "0", "--frames", "t=5")):
        done = run_tqv("objects", *args, "--csv", tmp_path / "no.csv", cells_file, check=False)
        assert done.returncode != 0 and done.stderr.startswith("tqv: ")
        assert not (tmp_path / "no.csv").exists()
