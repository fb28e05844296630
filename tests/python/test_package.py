"""The tqvfile package on real files: written by tqvfile.write, by `tqv demo` and by the browser
tests' fixture writer, read back through the built module."""

import collections
import gc
import json
import math
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import tqvfile

RNG = np.random.default_rng(7)


def _random(shape, dtype):
    if np.dtype(dtype).kind == "f":
        return RNG.normal(100.0, 50.0, size=shape).astype(dtype)
    return RNG.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype)


def _transposed(array, dims):
    """The array with its axes as File.sizes orders them: wells first, loops, then Y, X, C."""
    order = [d for d in "W" if d in dims] + [d for d in dims if d in "TMZ"] + ["Y", "X"]
    out = np.transpose(array, [dims.index(d) for d in order] + ([dims.index("C")] if "C" in dims else []))
    return out if "C" in dims else out[..., np.newaxis]


# dims, shape, dtype, write options, expected sizes
WRITTEN = {
    "t x z, 2 channels": ("TZYXC", (2, 3, 24, 40, 2), np.uint16, {}, {"T": 2, "Z": 3, "Y": 24, "X": 40, "C": 2}),
    "plate of 3 wells, 2 positions each": ("WMYX", (3, 2, 16, 20), np.uint8, {}, {"W": 3, "M": 2, "Y": 16, "X": 20, "C": 1}),
    "float z-stack with NaN and infinity": ("ZYX", (4, 18, 22), np.float32, {}, {"Z": 4, "Y": 18, "X": 22, "C": 1}),
    "compressed, C before Y and X": ("TCYX", (3, 2, 20, 30), np.uint16, {"compression": "zlib"},
                                     {"T": 3, "Y": 20, "X": 30, "C": 2}),
    "one plane, padded rows": ("YXC", (7, 13, 3), np.uint8, {}, {"Y": 7, "X": 13, "C": 3}),
}


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """name -> (path, array as written, dims)."""
    folder = tmp_path_factory.mktemp("written")
    out = {}
    for name, (dims, shape, dtype, options, _sizes) in WRITTEN.items():
        a = _random(shape, dtype)
        if a.dtype.kind == "f":
            a[0, 0, :3] = [np.nan, np.inf, -np.inf]
        path = folder / (name.replace(" ", "_").replace(",", "") + ".tqv")
        tqvfile.write(path, a, dims=dims, **options)
        out[name] = (path, a, dims)
    return out


@pytest.mark.parametrize("name", list(WRITTEN))
def test_written_files_read_back_with_their_sizes_frames_and_arrays(written, name):
    path, a, dims = written[name]
    expected = _transposed(a, dims)
    with tqvfile.open(path) as f:
        assert f.sizes == WRITTEN[name][4]
        assert list(f.sizes) == list(WRITTEN[name][4])  # the order too
        assert f.shape == expected.shape
        assert f.dtype == a.dtype
        assert f.frame_count == int(np.prod(expected.shape[:-3]))
        loop_dims = list(f.sizes)[:-3]
        assert len(f.loop_indexes) == (f.frame_count if loop_dims else 0)
        for seq, pos in enumerate(np.ndindex(*expected.shape[:-3])):
            if loop_dims:
                assert f.loop_indexes[seq] == {d.lower(): p for d, p in zip(loop_dims, pos)}
            np.testing.assert_array_equal(f.frame(seq), expected[pos])
            np.testing.assert_array_equal(f.frame(**{d.lower(): p for d, p in zip(loop_dims, pos)}), expected[pos])
        np.testing.assert_array_equal(f.to_dask().compute(), expected)
        assert f.well_names == (["A1", "A2", "A3"] if "W" in f.sizes else None)


def test_a_loop_type_repeated_in_the_experiment_gets_a_numbered_dimension(tmp_path):
    # tqvfile.write refuses such dims; the module's writer makes the file as odd writers do.
    path = tmp_path / "twice.tqv"
    w = tqvfile._tqvfile.Writer(str(path))
    w.set_attributes(8, 4, 1, "uint8", 6, False)
    w.set_picture_metadata(None, [{"name": "Mono"}])
    w.set_experiment([("t", 2), ("t", 3)], None, None)
    for s in range(6):
        w.set_frame(s, np.full((4, 8, 1), s, np.uint8))
    w.finalize()
    with tqvfile.open(path) as f:
        assert f.sizes == {"T": 2, "T1": 3, "Y": 4, "X": 8, "C": 1}
        assert f.loop_indexes[4] == {"t": 1, "t1": 1}
        assert f.frame(t=1, T1=2)[0, 0, 0] == 5
        np.testing.assert_array_equal(f.to_dask()[:, :, 0, 0, 0].compute(), [[0, 1, 2], [3, 4, 5]])


def test_plate_demo_has_wells_then_fields_with_the_wells_names(tmp_path, run_tqv):
    path = tmp_path / "plate.tqv"
    run_tqv("demo", "--plate", 96, "--fields", 2, "--width", 64, "--height", 48, path)
    with tqvfile.open(path) as f:
        assert f.sizes == {"W": 96, "M": 2, "Y": 48, "X": 64, "C": 3}
        assert f.frame_count == 192
        assert f.loop_indexes[:3] == [{"w": 0, "m": 0}, {"w": 0, "m": 1}, {"w": 1, "m": 0}]
        assert f.well_names[:13] == [f"A{i}" for i in range(1, 13)] + ["B1"]
        assert f.well_names[-1] == "H12"
        np.testing.assert_array_equal(f.frame(w=1, m=1), f.frame(3))
        da = f.to_xarray()
        assert da.dims == ("W", "M", "Y", "X", "C") and list(da["W"].values[:2]) == ["A1", "A2"]
        means = da.sel(W="B3").mean(dim=("Y", "X")).values
        np.testing.assert_allclose(means, [f.frame(w=14, m=m).mean(axis=(0, 1)) for m in range(2)])


def test_loop_positions_take_either_case_default_to_zero_and_are_checked(written):
    path, a, dims = written["t x z, 2 channels"]
    with tqvfile.open(path) as f:
        assert f.seqindex(t=1, z=2) == f.seqindex(T=1, Z=2) == 5
        assert f.seqindex(t=1) == 3
        with pytest.raises(IndexError, match="z=3 is outside 0 ... 2"):
            f.frame(z=3)
        with pytest.raises(TypeError, match="no loop dimension 'm'"):
            f.frame(m=0)
        with pytest.raises(IndexError):
            f.frame(6)
        with pytest.raises(TypeError):
            f.frame(1, t=1)


def test_rgb_file_has_one_plane_of_three_components_in_stored_order(e2e_fixture):
    with tqvfile.open(e2e_fixture("rgb")) as f:
        assert f.sizes == {"Y": 256, "X": 256, "C": 3}
        assert f.dtype == np.uint8 and f.is_rgb
        assert f.component_names == ["Blue", "Green", "Red"]
        a = f.frame()
        # Quadrants red, green / blue, white with a black square in the middle, stored blue first.
        np.testing.assert_array_equal(a[0, 0], [0, 0, 255])
        np.testing.assert_array_equal(a[0, 255], [0, 255, 0])
        np.testing.assert_array_equal(a[255, 0], [255, 0, 0])
        np.testing.assert_array_equal(a[255, 255], [255, 255, 255])
        np.testing.assert_array_equal(a[112:144, 112:144], 0)
        assert len(f.channels) == 1 and f.channels[0]["name"] == "Brightfield"


def test_pyramid_levels_halve_by_averaging_and_levels_are_listed(tmp_path):
    a = _random((2, 600, 1030), np.uint16)
    path = tmp_path / "wide.tqv"
    tqvfile.write(path, a, dims="TYX")
    with tqvfile.open(path) as f:
        assert f.levels == [1024, 512]
        for downsize, factor in ((1024, 2), (512, 4)):
            level = f.level(1, downsize)
            h, w = 600 // factor, 1030 // factor
            # 2 x 2 floor averages, applied once per halving.
            expected = a[1].astype(np.int64)
            for _ in range(factor.bit_length() - 1):
                hh, ww = expected.shape[0] // 2, expected.shape[1] // 2
                expected = expected[: 2 * hh, : 2 * ww].reshape(hh, 2, ww, 2).sum(axis=(1, 3)) // 4
            assert level.shape == (h, w, 1)
            np.testing.assert_array_equal(level[..., 0], expected)


def _chunk_positions(run_tqv, path):
    lines = run_tqv("chunks", path).stdout.splitlines()[1:]
    return {name: int(pos) for name, pos, _size in (line.split() for line in lines)}


def test_uncompressed_frames_are_read_only_views_of_the_mapping_that_outlive_the_file(demo_file, run_tqv):
    positions = _chunk_positions(run_tqv, demo_file)
    f = tqvfile.open(demo_file)
    a0, a1 = f.frame(0), f.frame(1)
    assert not a0.flags.writeable and not a0.flags.owndata
    assert type(a0.base).__name__ == "PyCapsule"
    # Both frames lie in one mapping of the whole file: as far apart as their chunks in the file.
    address = lambda a: a.__array_interface__["data"][0]  # noqa: E731
    assert address(a1) - address(a0) == positions["ImageDataSeq|1!"] - positions["ImageDataSeq|0!"]
    with pytest.raises(ValueError, match="read-only"):
        a0[0, 0, 0] = 1
    kept = a0.copy()
    f.close()
    del f
    gc.collect()
    np.testing.assert_array_equal(a0, kept)
    assert int(kept.max()) <= 4095 and int(kept.max()) > int(kept.min())


def test_a_file_that_shrinks_or_is_rewritten_while_open_raises_and_never_kills_python(tmp_path):
    path = str(tmp_path / "shrinks.tqv")
    data = (np.arange(6 * 256 * 256, dtype=np.uint32) % 4000).astype(np.uint16).reshape(6, 256, 256)
    tqvfile.write(path, data, dims="TYX")
    original = open(path, "rb").read()
    f = tqvfile.open(path)
    last = f.frame(5)
    np.testing.assert_array_equal(last[..., 0], data[5])
    os.truncate(path, 8192)
    # The view's bytes are gone: it reads zeros (a numpy.memmap would end the process here).
    assert int(last.sum()) == 0
    # Reads of the module itself say what happened.
    for read in (lambda: f.frame(5), lambda: f.frame(0), lambda: f.level(0, 64)):
        with pytest.raises(tqvfile.FileChangedError, match="changed while open"):
            read()
    f.close()
    # The same bytes written back in place: a file opened again reads as before.
    with open(path, "r+b") as out:
        out.write(original)
    with tqvfile.open(path) as again:
        np.testing.assert_array_equal(again.frame(5)[..., 0], data[5])
    assert issubclass(tqvfile.FileChangedError, tqvfile.TqvError)


def test_compressed_frames_are_new_arrays_of_their_own(written):
    path, a, dims = written["compressed, C before Y and X"]
    with tqvfile.open(path) as f:
        assert f.compression == "ictLossLess"
        first = f.frame(0)
        assert first.flags.writeable
        first[:] = 0
        np.testing.assert_array_equal(f.frame(0), _transposed(a, dims)[0])


def test_demo_metadata_as_plain_values(demo_file):
    with tqvfile.open(demo_file) as f:
        assert f.sizes == {"T": 2, "Z": 3, "Y": 120, "X": 160, "C": 3}
        assert f.dtype == np.uint16
        assert [(c["name"], c["color"], c["excitation_nm"], c["emission_nm"]) for c in f.channels] == [
            ("DAPI", "#0000ff", 358.0, 461.0),
            ("FITC", "#00ff00", 488.0, 510.0),
            ("Cy5", "#ff00ff", 649.0, 670.0),
        ]
        assert all("Fluorescence" in c["modality"] for c in f.channels)
        assert f.calibration == pytest.approx(0.1625)
        assert f.z_step == pytest.approx(0.5)

        times = f.acquisition_times
        assert times.dtype == np.float64 and times.shape == (6,)
        # 120 s between time points, 0.18 s between planes, up to 20 ms of jitter each.
        nominal = np.array([t * 120 + z * 0.18 for t in range(2) for z in range(3)])
        assert times[0] == 0
        np.testing.assert_allclose(times, nominal, atol=0.041)

        rd = f.recorded_data
        assert list(rd)[:2] == ["Index", "Time"]
        np.testing.assert_array_equal(rd["Index"], np.arange(1, 7))
        assert rd["Temperature"].dtype == np.float64
        np.testing.assert_allclose(rd["Temperature"], [37.0] * 3 + [37.05] * 3, atol=0.021)
        np.testing.assert_allclose(rd["Z"], [1519.5, 1520, 1520.5, 1519.54, 1520.04, 1520.54], atol=0.011)
        assert f.recorded_data_units["Temperature"] == "°C"

        assert f.text_info["author"] == "tqv demo"
        md = f.metadata
        assert md["image_attributes"]["uiWidth"] == 160
        assert md["image_attributes"]["uiBpcSignificant"] == 12
        assert md["picture_metadata"]["dCalibration"] == pytest.approx(0.1625)
        assert md["picture_metadata"]["sPicturePlanes"]["sPlaneNew"][2]["sDescription"] == "Cy5"
        assert md["experiment"]["uLoopPars"]["uiCount"] == 2
        assert md["general"]["frame_res"] == "160 x 120"

        assert f.binary_layers == [{"id": 1, "name": "Nuclei", "component": "DAPI"}]
        labels = f.binary("Nuclei", 4)
        assert labels.dtype == np.uint32 and labels.shape == (120, 160)
        np.testing.assert_array_equal(labels, f.binary(1, 4))
        with pytest.raises(tqvfile.BinaryIdNotFountError, match="^Binary Id not found: 2$") as e:
            f.binary(2, 0)
        assert e.value.binid == 2 and isinstance(e.value, tqvfile.TqvError)
        # Nuclei are bright in the DAPI channel.
        dapi = f.frame(4)[..., 0]
        assert dapi[labels > 0].mean() > 2 * dapi[labels == 0].mean()


@pytest.mark.parametrize("planes", [2, 4, 5])
def test_z_step_is_the_spacing_of_the_planes_whatever_their_number(tmp_path, run_tqv, planes):
    # The demo centres its stack on the home position: with an even number of planes, between two.
    path = tmp_path / f"z{planes}.tqv"
    run_tqv("demo", "--width", 32, "--height", 32, "--frames-t", 1, "--planes-z", planes, path)
    with tqvfile.open(path) as f:
        assert f.sizes["Z"] == planes
        assert f.z_step == pytest.approx(0.5)


def test_a_file_without_calibration_loops_or_times_says_so(tmp_path):
    path = tmp_path / "bare.tqv"
    tqvfile.write(path, np.zeros((3, 8, 8), np.uint8), dims="MYX")
    with tqvfile.open(path) as f:
        assert f.calibration is None and f.z_step is None
        assert np.isnan(f.acquisition_times).all() and f.acquisition_times.shape == (3,)
        assert f.text_info is None
        assert f.channels[0]["emission_nm"] is None


def test_write_options_reach_the_file_and_existing_files_are_kept(tmp_path, run_tqv):
    a = _random((2, 2, 10, 12), np.uint16)
    path = tmp_path / "options.tqv"
    channels = [{"name": "GFP", "color": "#00ff00", "emission_nm": 510, "excitation_nm": 488}, "Phase"]
    tqvfile.write(path, a, dims="ZCYX", calibration=0.25, channels=channels, z_step=1.5)
    with tqvfile.open(path) as f:
        assert f.calibration == 0.25 and f.z_step == 1.5
        assert [c["name"] for c in f.channels] == ["GFP", "Phase"]
        assert (f.channels[0]["color"], f.channels[0]["emission_nm"], f.channels[0]["excitation_nm"]) == (
            "#00ff00", 510.0, 488.0)
        assert f.metadata["general"]["app_created"] == f"tqvfile (Python) {tqvfile.__version__}"
    # The tool reads the same file the same way.
    info = json.loads(run_tqv("info", "--json", path).stdout)
    assert info["general"]["dimension"] == "12 x 10 (2 comps 16bit uint) x 2 frames: Z(2)"
    assert info["general"]["calibration"] == "0.250 µm/px"
    # (The tool shows a wavelength the file does not give as 0; the package as None.)
    assert [(c["name"], c["color"], c["emission_nm"]) for c in info["channels"]] == [
        ("GFP", "#00ff00", 510.0), ("Phase", "#026aff", 0.0)]
    with pytest.raises(FileExistsError):
        tqvfile.write(path, a[:1], dims="ZCYX")
    tqvfile.write(path, a[:1], dims="ZCYX", overwrite=True)
    with tqvfile.open(path) as f:
        assert f.sizes["Z"] == 1
    # Refused before anything is written; no temporary file is left behind.
    for bad, error in (({"dims": "ZCY"}, ValueError), ({"dims": "ZZYX"}, ValueError)):
        with pytest.raises(error):
            tqvfile.write(tmp_path / "bad.tqv", a, **bad)
    with pytest.raises(TypeError, match="uint8, uint16 or float32"):
        tqvfile.write(tmp_path / "bad.tqv", a.astype(np.int64), dims="ZCYX")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["options.tqv"]


# ---- errors ---------------------------------------------------------------------------------------


def _damaged_frame(src, dst, run_tqv):
    """A copy of src whose frame 1 chunk claims a payload shorter than a frame."""
    data = bytearray(src.read_bytes())
    pos = _chunk_positions(run_tqv, src)["ImageDataSeq|1!"]
    # Chunk header: magic (4), name length (4), payload size (8).
    data[pos + 8: pos + 16] = (64).to_bytes(8, "little")
    dst.write_bytes(bytes(data))
    return dst


def test_errors_are_python_exceptions_with_the_librarys_messages(tmp_path, demo_file, run_tqv):
    missing = tmp_path / "missing.tqv"
    with pytest.raises(FileNotFoundError) as e:
        tqvfile.open(missing)
    assert e.value.filename == str(missing)

    text = tmp_path / "notes.tqv"
    text.write_text("not a microscopy file\n" * 10)
    truncated = tmp_path / "truncated.tqv"
    truncated.write_bytes(demo_file.read_bytes()[:-100])
    cases = [
        (text, tqvfile.TqvError, {}),
        (truncated, tqvfile.UnsupportedChunkmapError, {"file_version": (3, 0), "chunk_name": bytes(32)}),
    ]
    for path, error, fields in cases:
        with pytest.raises(error) as e:
            tqvfile.open(path)
        assert isinstance(e.value, ValueError)
        assert {k: getattr(e.value, k) for k in fields} == fields
        # The same words as the tool's one-line error "tqv: FILE: problem".
        tool = run_tqv("info", path, check=False)
        assert tool.returncode == 1
        assert tool.stderr.strip() == f"tqv: {path}: {e.value}"
    assert str(e.value).startswith("File version (3, 0) with unsupported Chunk Map signature: \\x00")

    damaged = _damaged_frame(demo_file, tmp_path / "damaged.tqv", run_tqv)
    with tqvfile.open(damaged) as f:
        np.testing.assert_array_equal(f.frame(0), tqvfile.open(demo_file).frame(0))
        with pytest.raises(tqvfile.CorruptFileError) as e:
            f.frame(1)
        assert "frame payload of 64 bytes is shorter" in str(e.value)
        assert e.value.offset == _chunk_positions(run_tqv, demo_file)["ImageDataSeq|1!"]
        with pytest.raises(tqvfile.CorruptFileError):
            f.to_dask()[0, 1].compute(scheduler="sync")
        for downsize in (3, 256, 512):  # not a power of two; the full size; beyond it
            with pytest.raises(ValueError, match=f"downsize {downsize} is not a pyramid level"):
                f.level(0, downsize)

    f = tqvfile.open(demo_file)
    f.close()
    with pytest.raises(ValueError, match="closed file"):
        f.frame(0)
    # Exceptions pickle with their fields (they travel back from dask workers).
    err = pickle.loads(pickle.dumps(tqvfile.CorruptFileError("x at pos 5")))
    assert type(err) is tqvfile.CorruptFileError and str(err) == "x at pos 5"


def test_damaged_bytes_give_typed_errors_or_values_never_anything_else(tmp_path, demo_file):
    """Bytes changed in the metadata at the front or the chunk map at the end: every read either
    succeeds or raises a TqvError (a crash would end the test run)."""
    data = demo_file.read_bytes()
    rng = np.random.default_rng(11)
    outcomes = collections.Counter()
    for i in range(60):
        damaged = bytearray(data)
        lo, hi = [(0, 20000), (len(data) - 4096, len(data))][i % 2]
        for pos in rng.integers(lo, hi, size=8):
            damaged[pos] = int(rng.integers(0, 256))
        path = tmp_path / "damaged.tqv"
        path.write_bytes(bytes(damaged))
        try:
            with tqvfile.open(path) as f:
                for s in range(f.frame_count):
                    f.frame(s).sum()
                f.channels, f.metadata, f.acquisition_times, f.recorded_data, f.text_info, f.z_step
                f.to_dask().sum().compute(scheduler="sync")
                for layer in f.binary_layers:
                    f.binary(layer["id"], 0)
            outcomes["read"] += 1
        except tqvfile.TqvError as e:
            outcomes[type(e).__name__] += 1
    assert outcomes["read"] > 0 and outcomes["TqvError"] > 0 and outcomes["CorruptFileError"] > 0, outcomes


def test_importing_without_dask_or_xarray_works_until_they_are_needed(demo_file, build_dir):
    script = f"""
import sys
sys.modules['dask'] = None
sys.modules['xarray'] = None
import tqvfile
f = tqvfile.open({str(demo_file)!r})
assert f.frame(t=1, z=1).shape == (120, 160, 3)
for method in (f.to_dask, f.to_xarray):
    try:
        method()
        raise SystemExit('no ImportError')
    except ImportError:
        pass
print('ok')
"""
    env = dict(os.environ, PYTHONPATH=str(build_dir / "python"))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_a_file_travels_to_other_processes_by_path(demo_file):
    f = tqvfile.open(demo_file)
    g = pickle.loads(pickle.dumps(f))
    assert g.path == f.path and g.sizes == f.sizes
    np.testing.assert_array_equal(g.frame(3), f.frame(3))
    assert math.isclose(g.calibration, f.calibration)
