"""`tqv export … OUT.ome.zarr`: the OME-Zarr it writes, validated against the NGFF 0.4 schemas and
read back with zarr-python and dask.

The image file is a demo file of 600 x 520 pixels (power size 1024: the file stores a 300 x 260
level, the export adds 150 x 130 by halving), 3 time points x 2 planes x 3 channels of 16-bit
samples and one binary layer; the plate file a 96-well demo plate with two fields per well.
"""

import json
import os
import pathlib
import subprocess

import dask.array as da
import numpy as np
import pytest
import tqvfile
import zarr
from jsonschema import Draft202012Validator, RefResolver

from conftest import ROOT, _program, serving

SCHEMAS = ROOT / "tests" / "data" / "schemas" / "ngff-0.4"
T, Z, C, H, W = 3, 2, 3, 520, 600


def halve(a):
    """The pyramid kernel: the floor of each 2 x 2 block's mean; a last odd row or column unused."""
    h, w = a.shape[-2] // 2, a.shape[-1] // 2
    b = a[..., : 2 * h, : 2 * w].astype(np.int64)
    return ((b[..., 0::2, 0::2] + b[..., 1::2, 0::2] + b[..., 0::2, 1::2] + b[..., 1::2, 1::2]) // 4).astype(a.dtype)


def validator(name):
    """A validator of one NGFF schema, with the others it refers to resolved from their folder."""
    schemas = {p.name: json.loads(p.read_text()) for p in SCHEMAS.glob("*.schema")}
    store = {s["$id"]: s for s in schemas.values() if "$id" in s}
    return Draft202012Validator(schemas[name], resolver=RefResolver.from_schema(schemas[name], store=store))


def attrs(folder):
    return json.loads((pathlib.Path(folder) / ".zattrs").read_text())


def assert_valid(name, document):
    errors = sorted(validator(name).iter_errors(document), key=lambda e: list(e.path))
    assert not errors, [f"{list(e.path)}: {e.message}" for e in errors]


@pytest.fixture(scope="module")
def image_file(tmp_path_factory, run_tqv):
    path = tmp_path_factory.mktemp("zarr") / "cells.tqv"
    run_tqv("demo", "--width", W, "--height", H, "--frames-t", T, "--planes-z", Z, "--seed", 5, path)
    return path


@pytest.fixture(scope="module")
def image_zarr(image_file, run_tqv):
    out = image_file.with_name("cells.ome.zarr")
    p = run_tqv("export", image_file, out)
    assert p.stdout.startswith(f"wrote {out}: OME-Zarr (image), 1 series, {T * Z} frames, 3 levels"), p.stdout
    return out


def test_image_group_is_valid_ngff_with_axes_units_and_scales(image_zarr, image_file):
    a = attrs(image_zarr)
    assert_valid("strict_image.schema", a)
    (ms,) = a["multiscales"]
    assert [(x["name"], x["type"], x.get("unit")) for x in ms["axes"]] == [
        ("t", "time", "second"), ("c", "channel", None), ("z", "space", "micrometer"),
        ("y", "space", "micrometer"), ("x", "space", "micrometer")]
    with tqvfile.open(str(image_file)) as f:
        cal, z_step = f.calibration, f.z_step
        times = np.asarray(f.acquisition_times)
        first, last = f.seqindex(t=0, z=0), f.seqindex(t=T - 1, z=0)
        names = [ch["name"] for ch in f.channels]
    scales = [d["coordinateTransformations"][0]["scale"] for d in ms["datasets"]]
    assert [d["path"] for d in ms["datasets"]] == ["0", "1", "2"]
    for k, s in enumerate(scales):
        assert s[1:] == [1.0, z_step, cal * 2**k, cal * 2**k]
        assert s[0] > 0
    # The time step from the acquisition times of the first and last time point (s).
    assert scales[0][0] == pytest.approx((times[last] - times[first]) / (T - 1), rel=1e-9)
    omero = a["omero"]
    assert [ch["label"] for ch in omero["channels"]] == names
    for ch in omero["channels"]:
        w = ch["window"]
        assert w["min"] <= w["start"] < w["end"] <= w["max"]
        assert len(ch["color"]) == 6 and ch["active"] is True


def test_every_plane_and_level_reads_back_equal_to_the_file(image_zarr, image_file):
    group = zarr.open_group(str(image_zarr), mode="r")
    levels = [group[str(k)] for k in range(3)]
    assert [lv.shape for lv in levels] == [(T, C, Z, H, W), (T, C, Z, H // 2, W // 2), (T, C, Z, H // 4, W // 4)]
    assert all(lv.chunks == (1, 1, 1, 512, 512) or lv.chunks[-2:] == (min(512, lv.shape[-2]), min(512, lv.shape[-1]))
               for lv in levels)
    assert levels[0].compressor.codec_id == "blosc" and levels[0].compressor.cname == "zstd"
    full = da.from_zarr(levels[0]).compute()
    with tqvfile.open(str(image_file)) as f:
        for t in range(T):
            for z in range(Z):
                frame = np.asarray(f.frame(t=t, z=z))
                np.testing.assert_array_equal(full[t, :, z], np.moveaxis(frame, -1, 0), err_msg=f"t={t} z={z}")
        stored = np.asarray(f.level(f.seqindex(t=T - 1, z=Z - 1), 512))
    one = levels[1][T - 1, :, Z - 1]
    np.testing.assert_array_equal(one, np.moveaxis(stored, -1, 0))  # the level the file stores
    np.testing.assert_array_equal(levels[2][...], halve(levels[1][...]))  # halved from it


def test_each_binary_layer_is_a_label_image_with_its_levels_and_colour(image_zarr, image_file):
    labels = attrs(pathlib.Path(image_zarr) / "labels")
    with tqvfile.open(str(image_file)) as f:
        layer = f.binary_layers[0]
        want = [np.asarray(f.binary(layer["id"], f.seqindex(t=t, z=z))) for t in range(T) for z in range(Z)]
    assert labels["labels"] == [layer["name"]]
    folder = pathlib.Path(image_zarr) / "labels" / layer["name"]
    la = attrs(folder)
    assert_valid("label.schema", la)
    assert_valid("strict_image.schema", la)
    assert [x["name"] for x in la["multiscales"][0]["axes"]] == ["t", "z", "y", "x"]
    assert la["image-label"]["source"] == {"image": "../../"}
    ids = sorted({int(v) for w in want for v in np.unique(w) if v})
    assert [c["label-value"] for c in la["image-label"]["colors"]] == ids
    arr = zarr.open_array(str(folder / "0"), mode="r")
    assert arr.dtype == np.uint32 and arr.shape == (T, Z, H, W)
    for i, w in enumerate(want):
        np.testing.assert_array_equal(arr[i // Z, i % Z], w)
    assert zarr.open_array(str(folder / "2"), mode="r").shape == (T, Z, H // 4, W // 4)


def test_a_plate_is_rows_columns_wells_and_fields(tmp_path, run_tqv):
    src = tmp_path / "plate.tqv"
    run_tqv("demo", "--plate", 96, "--fields", 2, "--width", 128, "--height", 128, src)
    out = tmp_path / "plate.ome.zarr"
    p = run_tqv("export", src, out)
    assert "OME-Zarr (plate)" in p.stdout, p.stdout
    plate = attrs(out)
    assert_valid("plate.schema", plate)
    pl = plate["plate"]
    assert [r["name"] for r in pl["rows"]] == list("ABCDEFGH")
    assert [c["name"] for c in pl["columns"]] == [str(i) for i in range(1, 13)]
    assert pl["field_count"] == 2
    assert len(pl["wells"]) == 96
    first = pl["wells"][0]
    assert first["path"] == "A/1" and first["rowIndex"] == 0 and first["columnIndex"] == 0
    well = attrs(out / "A" / "1")
    assert_valid("well.schema", well)
    assert [i["path"] for i in well["well"]["images"]] == ["0", "1"]
    field = attrs(out / "B" / "3" / "1")
    assert_valid("strict_image.schema", field)
    assert field["multiscales"][0]["name"] == "B3 field 2"
    # The field's pixels are those of well B3's second field.
    arr = zarr.open_group(str(out / "B" / "3" / "1"), mode="r")["0"]
    with tqvfile.open(str(src)) as f:
        w = f.well_names.index("B3")
        fields = [s for s, li in enumerate(f.loop_indexes) if li["w"] == w]
        frame = np.asarray(f.frame(sorted(fields)[1]))
    np.testing.assert_array_equal(arr[...].reshape(-1, *frame.shape[:2]), np.moveaxis(frame, -1, 0))


@pytest.mark.parametrize("compressor, codec", [("blosc-lz4", ("blosc", "lz4")), ("zlib", ("zlib", None)), ("none", None)])
def test_compressors_and_chunks_read_back_the_same(image_file, tmp_path, run_tqv, compressor, codec):
    out = tmp_path / f"{compressor}.ome.zarr"
    run_tqv("export", "--compressor", compressor, "--chunks", 256, "--frames", "t=1,z=0-1", image_file, out)
    arr = zarr.open_group(str(out), mode="r")["0"]
    assert arr.chunks == (1, 1, 1, 256, 256)
    assert arr.shape == (1, C, Z, H, W)
    if codec is None:
        assert arr.compressor is None
    else:
        assert arr.compressor.codec_id == codec[0]
        if codec[1]:
            assert arr.compressor.cname == codec[1]
    ref = zarr.open_group(str(image_file.with_name("cells.ome.zarr")), mode="r")["0"]
    np.testing.assert_array_equal(arr[0], ref[1])


def test_an_existing_output_is_replaced_only_with_force_and_a_failure_leaves_nothing(image_file, tmp_path, run_tqv):
    out = tmp_path / "again.ome.zarr"
    run_tqv("export", "--frames", "t=0", image_file, out)
    p = run_tqv("export", image_file, out, check=False)
    assert p.returncode != 0 and "already exists (--force replaces it)" in p.stderr
    run_tqv("export", "--force", "--frames", "t=2", image_file, out)
    assert zarr.open_group(str(out), mode="r")["0"].shape[0] == 1
    bad = run_tqv("export", "--frames", "t=7", image_file, tmp_path / "bad.ome.zarr", check=False)
    assert bad.returncode == 2 and "outside the file" in bad.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["again.ome.zarr"]


def test_the_display_stored_with_the_file_is_the_rendering_metadata(image_file, tmp_path, run_tqv):
    # A display stored through the viewer's server, in a home of its own.
    home = tmp_path / "home"
    home.mkdir()
    env = {**os.environ, "HOME": str(home)}
    display = {"version": 1, "windows": [{"low": 100 + c, "high": 900 + c, "gamma": 1} for c in range(C)],
               "ch": [0, 2], "mono": False, "bin": [], "looks": {"channels": [{"color": "#ff8000"}, {}, {}]}}
    with serving(image_file, home) as server:
        server.get("display_settings", http="PUT", data=json.dumps(display).encode(), scope="file")
    out = tmp_path / "shown.ome.zarr"
    p = subprocess.run([str(_program("tqv")), "export", "--frames", "t=0", str(image_file), str(out)], env=env,
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    channels = attrs(out)["omero"]["channels"]
    assert [(ch["window"]["start"], ch["window"]["end"]) for ch in channels] == [(100 + c, 900 + c) for c in range(C)]
    assert [ch["active"] for ch in channels] == [True, False, True]
    assert channels[0]["color"] == "ff8000"
    with tqvfile.open(str(image_file)) as f:
        assert channels[1]["color"] == f.channels[1]["color"].lstrip("#").lower()


def test_the_python_export_is_the_tools_writer(image_file, tmp_path):
    out = tmp_path / "py.ome.zarr"
    with tqvfile.open(str(image_file)) as f:
        done = f.export(out, frames={"t": 1, "z": (0, 1)}, chunks=256, compressor="zlib")
        assert done["layout"] == "image" and done["frames"] == Z and done["levels"] == 3
        with pytest.raises(FileExistsError, match="already exists"):
            f.export(out)
        with pytest.raises(ValueError, match="outside the file"):
            f.export(tmp_path / "x.ome.zarr", frames={"t": (5, 6)})
        with pytest.raises(ValueError, match="OME-Zarr options"):
            f.export(tmp_path / "x.ome.tif", chunks=128)
        tif = f.export(tmp_path / "x.ome.tif", frames="t=0,z=0")
        assert tif["planes"] == C + 1  # the channels and the label plane of the one layer
        ref = zarr.open_group(str(image_file.with_name("cells.ome.zarr")), mode="r")["0"]
    arr = zarr.open_group(str(out), mode="r")["0"]
    assert arr.compressor.codec_id == "zlib" and arr.chunks[-2:] == (256, 256)
    np.testing.assert_array_equal(arr[0], ref[1])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["py.ome.zarr", "x.ome.tif"]
