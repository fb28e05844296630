"""`tqv export`: the OME-TIFF it writes, read back with tifffile.

The files are small demo files written by the tool itself: 600 x 520 pixels (power size 1024, so
the file stores one pyramid level, 300 x 260, and the export adds 150 x 130 by halving), 3 time
points x 2 planes x 3 channels of 16-bit samples.
"""

import json
import os
import resource
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest
import tifffile

from conftest import serving

ROOT = Path(__file__).resolve().parents[2]
OME = "{http://www.openmicroscopy.org/Schemas/OME/2016-06}"
T, Z, C, H, W = 3, 2, 3, 520, 600


def build_dir():
    d = Path(os.environ.get("TQV_BUILD_DIR", "build"))
    return d if d.is_absolute() else ROOT / d


def tqv(*args):
    return subprocess.run([str(build_dir() / "tqv"), *map(str, args)], capture_output=True, text=True)


def tqv_ok(*args):
    p = tqv(*args)
    assert p.returncode == 0, p.stderr
    return p


def library():
    """The Python package built next to the tool: the reference the exported pixels are compared
    against."""
    mod = sys.modules.get("tqvfile")
    if mod is not None and getattr(mod, "__file__", None) is None:
        del sys.modules["tqvfile"]  # the C++ sources' folder, taken for a namespace package
    sys.path.insert(0, str(build_dir() / "python"))
    try:
        mod = pytest.importorskip("tqvfile")
    finally:
        sys.path.pop(0)
    if getattr(mod, "__file__", None) is None:
        del sys.modules["tqvfile"]
        pytest.skip(f"the tqvfile package is not built in {build_dir()}")
    return mod


def read(path):
    """(axes, pixels, pyramid levels, OME-XML root, first page) of a file's only series."""
    with tifffile.TiffFile(path) as tf:
        assert tf.is_ome
        # The picture, then the label image of each binary layer.
        assert len(tf.series) >= 1 and all(x.dtype == np.uint32 for x in tf.series[1:])
        s = tf.series[0]
        page = tf.pages[0]
        first = {
            "tile": (page.tilelength, page.tilewidth),
            "compression": int(page.compression),
            "bigtiff": tf.is_bigtiff,
            "subifds": len(page.subifds or ()),
        }
        # Every dimension, also those of size 1, without the samples axis (one sample per pixel).
        axes, shape = s.get_axes(False), s.get_shape(False)
        assert axes.endswith("S") and shape[-1] == 1
        levels = [level.asarray().reshape(level.get_shape(False)[:-1]) for level in s.levels]
        return axes[:-1], s.asarray().reshape(shape[:-1]), levels, ET.fromstring(tf.ome_metadata), first


def halve(a):
    """The pyramid kernel: the floor of each 2 x 2 block's mean; a last odd row or column unused."""
    h, w = a.shape[-2] // 2, a.shape[-1] // 2
    b = a[..., : 2 * h, : 2 * w].astype(np.int64)
    return ((b[..., 0::2, 0::2] + b[..., 1::2, 0::2] + b[..., 0::2, 1::2] + b[..., 1::2, 1::2]) // 4).astype(a.dtype)


def planes(root):
    """Plane elements by (t, z, c)."""
    return {
        (int(p.get("TheT")), int(p.get("TheZ")), int(p.get("TheC"))): p
        for p in root.iter(OME + "Plane")
    }


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    path = tmp_path_factory.mktemp("export") / "cells.tqv"
    tqv_ok("demo", "--width", W, "--height", H, "--frames-t", T, "--planes-z", Z, "--seed", 5, path)
    return path


@pytest.fixture(scope="module")
def full(demo):
    out = demo.with_name("cells.ome.tif")
    p = tqv_ok("export", demo, out)
    assert p.stdout.startswith(f"wrote {out}: ")
    return read(out)


def test_full_export_is_one_series_of_the_files_shape(full):
    axes, pixels, levels, root, first = full
    assert axes == "TZCYX"
    assert pixels.shape == (T, Z, C, H, W)
    assert pixels.dtype == np.uint16
    assert first == {"tile": (256, 256), "compression": 8, "bigtiff": False, "subifds": 2}
    assert 0 < pixels.max() < 4096  # 12 significant bits, and not an empty picture


def test_full_export_holds_the_files_frames(demo, full):
    tqvfile = library()
    _, pixels, _, _, _ = full
    with tqvfile.open(str(demo)) as f:
        for t in range(T):
            for z in range(Z):
                frame = np.asarray(f.frame(t * Z + z))  # height x width x channels
                np.testing.assert_array_equal(pixels[t, z], np.moveaxis(frame, -1, 0), err_msg=f"t={t} z={z}")


def test_pyramid_levels_are_the_halved_planes(demo, full):
    _, pixels, levels, _, _ = full
    assert [lv.shape[-2:] for lv in levels] == [(H, W), (H // 2, W // 2), (H // 4, W // 4)]
    np.testing.assert_array_equal(levels[0], pixels)
    # Level 1 is the one the file stores, level 2 is halved from it by the exporter.
    np.testing.assert_array_equal(levels[1], halve(levels[0]))
    np.testing.assert_array_equal(levels[2], halve(levels[1]))
    tqvfile = library()
    with tqvfile.open(str(demo)) as f:
        stored = np.asarray(f.level(T * Z - 1, 512))
    np.testing.assert_array_equal(levels[1][T - 1, Z - 1], np.moveaxis(stored, -1, 0))


def test_ome_xml_describes_sizes_channels_and_calibration(demo, full):
    _, _, _, root, _ = full
    info = json.loads(tqv_ok("info", "--json", demo).stdout)
    assert root.get("Creator").startswith("TQV Viewer tqv ")
    image, labels = root.findall(OME + "Image")
    assert image.get("Name") == "cells" and labels.get("Name") == "cells - Nuclei"
    px = image.find(OME + "Pixels")
    assert {k: px.get(k) for k in ("SizeX", "SizeY", "SizeZ", "SizeC", "SizeT", "Type", "DimensionOrder")} == {
        "SizeX": str(W), "SizeY": str(H), "SizeZ": str(Z), "SizeC": str(C), "SizeT": str(T),
        "Type": "uint16", "DimensionOrder": "XYCZT",
    }
    assert px.get("SignificantBits") == "12"
    for axis, size in (("X", 0.1625), ("Y", 0.1625), ("Z", 0.5)):
        assert float(px.get(f"PhysicalSize{axis}")) == pytest.approx(size)
        assert px.get(f"PhysicalSize{axis}Unit") == "\u00b5m"
    channels = px.findall(OME + "Channel")
    assert [c.get("Name") for c in channels] == [c["name"] for c in info["channels"]]
    for c, want in zip(channels, info["channels"]):
        rgba = int(c.get("Color")) & 0xFFFFFFFF  # a signed 32-bit RGBA integer
        assert f"#{rgba >> 24:02x}{(rgba >> 16) & 255:02x}{(rgba >> 8) & 255:02x}" == want["color"]
        assert rgba & 255 == 255
        assert float(c.get("ExcitationWavelength")) == pytest.approx(want["excitation_nm"])
        assert float(c.get("EmissionWavelength")) == pytest.approx(want["emission_nm"])
        assert c.get("EmissionWavelengthUnit") == "nm"
    assert px.find(OME + "TiffData").attrib == {"IFD": "0", "PlaneCount": str(T * Z * C)}
    assert sorted({k for k in planes(image)}) == [(t, z, c) for t in range(T) for z in range(Z) for c in range(C)]
    # The acquisition: each plane's exposure, the objective and the camera through the instrument.
    for p in image.iter(OME + "Plane"):
        want = info["channels"][int(p.get("TheC"))]["exposure_ms"]
        assert float(p.get("ExposureTime")) == pytest.approx(want) and p.get("ExposureTimeUnit") == "ms"
    objective = root.find(OME + "Instrument").find(OME + "Objective")
    assert objective.get("Model") == info["channels"][0]["objective"]
    assert float(objective.get("NominalMagnification")) == 40 and float(objective.get("LensNA")) == pytest.approx(0.95)
    assert objective.get("Immersion") == "Air"
    detector = root.find(OME + "Instrument").find(OME + "Detector")
    assert detector.get("Model") == info["channels"][0]["camera"]
    assert channels[0].find(OME + "DetectorSettings").get("ID") == detector.get("ID")
    # The label image: one uint32 channel named after the layer, its pages after the picture's.
    lpx = labels.find(OME + "Pixels")
    assert (lpx.get("Type"), lpx.get("SizeC"), lpx.find(OME + "Channel").get("Name")) == ("uint32", "1", "Nuclei")
    assert lpx.find(OME + "TiffData").attrib == {"IFD": str(T * Z * C), "PlaneCount": str(T * Z)}


def schema():
    """The OME 2016-06 XML schema, its import of xml.xsd resolved to the file beside it."""
    import xmlschema

    folder = ROOT / "tests" / "data" / "schemas" / "ome-2016-06"
    return xmlschema.XMLSchema(str(folder / "ome.xsd"),
                               locations=[("http://www.w3.org/XML/1998/namespace", str(folder / "xml.xsd"))])


def test_the_ome_xml_is_valid_and_the_labels_and_resolution_read_back(demo, full):
    out = demo.with_name("cells.ome.tif")
    with tifffile.TiffFile(out) as tf:
        schema().validate(tf.ome_metadata)
        labels = tf.series[1].asarray()
        page = tf.pages[0]
        assert page.tags["ResolutionUnit"].value == 3  # centimetre
        x = page.tags["XResolution"].value
        assert x[0] / x[1] == pytest.approx(1e4 / 0.1625, rel=1e-6)
        assert page.predictor == 2
    tqvfile = library()
    with tqvfile.open(str(demo)) as f:
        lid = f.binary_layers[0]["id"]
        for t in range(T):
            for z in range(Z):
                np.testing.assert_array_equal(labels.reshape(T, Z, H, W)[t, z], f.binary(lid, t * Z + z))


def test_planes_carry_acquisition_times_and_stage_positions(demo, full):
    tqvfile = library()
    _, _, _, root, _ = full
    with tqvfile.open(str(demo)) as f:
        times = np.asarray(f.acquisition_times)
        stage_z = np.asarray(f.recorded_data["Z"])
    by_index = planes(root)
    for (t, z, c), p in by_index.items():
        seq = t * Z + z
        assert p.get("DeltaTUnit") == "s"
        assert float(p.get("DeltaT")) == pytest.approx(times[seq] - times[0])
        assert float(p.get("PositionZ")) == pytest.approx(stage_z[seq])
        assert p.get("PositionZUnit") == "\u00b5m"
    px = root.find(OME + "Image").find(OME + "Pixels")
    assert float(px.get("TimeIncrement")) == pytest.approx((times[(T - 1) * Z] - times[0]) / (T - 1))


def test_partial_export_holds_the_selected_frames(demo, full, tmp_path):
    _, pixels, levels, root, _ = full
    out = tmp_path / "part.ome.tif"
    tqv_ok("export", "--frames", "t=1-2,z=1", demo, out)
    axes, part, part_levels, part_root, _ = read(out)
    assert axes == "TZCYX" and part.shape == (2, 1, C, H, W)
    np.testing.assert_array_equal(part, pixels[1:3, 1:2])
    np.testing.assert_array_equal(part_levels[1], levels[1][1:3, 1:2])
    px = part_root.find(OME + "Image").find(OME + "Pixels")
    assert (px.get("SizeT"), px.get("SizeZ")) == ("2", "1")
    # Times stay those of the file: the planes keep their DeltaT from the file's first frame.
    whole = planes(root)
    for (t, z, c), p in planes(part_root).items():
        assert p.get("DeltaT") == whole[(t + 1, z + 1, c)].get("DeltaT")
        assert p.get("PositionZ") == whole[(t + 1, z + 1, c)].get("PositionZ")


def test_level_export_is_the_files_level_and_the_ones_below(demo, full, tmp_path):
    _, _, levels, _, _ = full
    out = tmp_path / "half.ome.tif"
    tqv_ok("export", "--level", "1", demo, out)
    axes, half, half_levels, root, first = read(out)
    assert half.shape == (T, Z, C, H // 2, W // 2)
    np.testing.assert_array_equal(half, levels[1])
    assert len(half_levels) == 2 and first["subifds"] == 1
    np.testing.assert_array_equal(half_levels[1], levels[2])
    px = root.find(OME + "Image").find(OME + "Pixels")
    assert (px.get("SizeX"), px.get("SizeY")) == (str(W // 2), str(H // 2))
    assert float(px.get("PhysicalSizeX")) == pytest.approx(0.325)
    assert float(px.get("PhysicalSizeZ")) == pytest.approx(0.5)


def leftovers(folder, keep):
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)


@pytest.mark.parametrize("name", ["bad.ome.tif", "bad.ome.zarr"])
@pytest.mark.parametrize("damage", ["truncated", "frame header"])
def test_damaged_file_stops_with_one_line_and_leaves_nothing(demo, tmp_path, damage, name):
    bad = tmp_path / "bad.tqv"
    data = bytearray(demo.read_bytes())
    if damage == "truncated":
        data = data[: len(data) * 2 // 3]
    else:
        # The chunk of a late frame loses its signature: the export fails after writing planes.
        chunks = tqv_ok("chunks", demo).stdout.splitlines()
        (pos,) = [int(line.split()[-2]) for line in chunks if line.split()[0] == f"ImageDataSeq|{T * Z - 2}!"]
        data[pos : pos + 4] = b"\0\0\0\0"
    bad.write_bytes(bytes(data))
    out = tmp_path / name
    p = tqv("export", bad, out)
    assert p.returncode == 1
    lines = p.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"tqv: {bad}: "), p.stderr
    assert p.stdout == ""
    assert leftovers(tmp_path, {"bad.tqv"}) == []


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--frames", "q=1"], 2, "the file has no dimension q (it has t=0-2, z=0-1)"),
        (["--frames", "t=1-5"], 2, "t=1-5 is outside the file"),
        (["--frames", "t=2-1"], 2, "the range ends before it starts"),
        (["--frames", "t=1,t=2"], 2, "dimension given twice"),
        (["--frames", "t"], 2, "expected DIM=N or DIM=FROM-TO"),
        (["--level", "9"], 2, "--level 9: the file has levels 0 to 8"),
        (["--level", "x"], 2, "--level: expected a whole number"),
    ],
)
def test_options_that_do_not_fit_the_file_are_usage_errors(demo, tmp_path, args, status, message):
    out = tmp_path / "x.ome.tif"
    p = tqv("export", *args, demo, out)
    assert p.returncode == status
    assert message in p.stderr
    assert leftovers(tmp_path, set()) == []


def test_an_existing_output_is_replaced_only_with_force(demo, tmp_path):
    out = tmp_path / "kept.ome.tif"
    out.write_bytes(b"mine")
    p = tqv("export", "--frames", "t=0,z=0", demo, out)
    assert p.returncode == 1 and p.stderr == f"tqv: {out}: already exists (--force replaces it)\n"
    assert out.read_bytes() == b"mine"
    tqv_ok("export", "--force", "--frames", "t=0,z=0", demo, out)
    assert read(out)[1].shape == (1, 1, C, H, W)
    assert leftovers(tmp_path, {"kept.ome.tif"}) == []
    p = tqv("export", "--force", demo, demo)
    assert p.returncode == 1 and "is the file being exported" in p.stderr


def test_each_well_of_a_plate_is_an_image_of_its_own(tmp_path):
    plate = tmp_path / "plate.tqv"
    tqv_ok("demo", "--plate", 96, "--fields", 1, "--width", 32, "--height", 32, plate)
    out = tmp_path / "wells.ome.tif"
    tqv_ok("export", "--frames", "w=10-13", plate, out)
    tqvfile = library()
    with tqvfile.open(str(plate)) as f:
        wells = [f.well_names[w] for w in range(10, 14)]
    with tifffile.TiffFile(out) as tf:
        # Each field an image named by its well, then their label images.
        names = [f"{w} field 1" for w in wells]
        assert [s.name for s in tf.series] == names + [f"{n} - Nuclei" for n in names]
        images = [s.asarray().reshape(C, 32, 32) for s in tf.series[:4]]
        root = ET.fromstring(tf.ome_metadata)
    with tqvfile.open(str(plate)) as f:
        for w, image in zip(range(10, 14), images):
            np.testing.assert_array_equal(image, np.moveaxis(np.asarray(f.frame(w)), -1, 0))
    # Wells lie at different stage positions; every plane of a well at its field's.
    positions = [
        {(p.get("PositionX"), p.get("PositionY")) for p in image.iter(OME + "Plane")}
        for image in root.findall(OME + "Image")[:4]
    ]
    assert all(len(p) == 1 for p in positions) and len(set.union(*positions)) == 4
    # The plate: its wells by row and column, each field a sample referring to its image.
    plate_el = root.find(OME + "Plate")
    assert (plate_el.get("Rows"), plate_el.get("Columns"), plate_el.get("RowNamingConvention")) == ("8", "12", "letter")
    samples = {}
    for well in plate_el.findall(OME + "Well"):
        for ws in well.findall(OME + "WellSample"):
            samples["ABCDEFGH"[int(well.get("Row"))] + str(int(well.get("Column")) + 1)] = ws.find(OME + "ImageRef").get("ID")
    assert samples == {w: f"Image:{i}" for i, w in enumerate(wells)}
    schema().validate(ET.tostring(root, encoding="unicode"))


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """A file whose export takes long enough to be interrupted (about 50 MB of pixels)."""
    path = tmp_path_factory.mktemp("large") / "large.tqv"
    tqv_ok("demo", "--width", 1024, "--height", 1024, "--frames-t", 2, "--planes-z", 4, "--seed", 2, path)
    return path


def _start_export(src, out, preexec=None):
    proc = subprocess.Popen([str(build_dir() / "tqv"), "export", str(src), str(out)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=preexec)
    # Wait for its temporary file: the export is under way.
    for _ in range(4000):
        if [p for p in out.parent.iterdir() if p.name.startswith(f".{out.name}.tmp-")] or proc.poll() is not None:
            break
        time.sleep(0.001)
    return proc


def test_an_export_ended_by_a_signal_leaves_nothing_and_one_killed_is_cleaned_up_next_time(large, tmp_path):
    out = tmp_path / "out.ome.tif"
    # A file size limit ends the export with SIGXFSZ, and SIGTERM ends it: both handled.
    limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))  # noqa: E731
    for sig, preexec in ((signal.SIGXFSZ, limit), (signal.SIGTERM, None)):
        proc = _start_export(large, out, preexec)
        if sig == signal.SIGTERM:
            proc.terminate()
        proc.communicate()
        assert proc.returncode == -sig
        assert leftovers(tmp_path, set()) == []
    killed = _start_export(large, out)
    killed.kill()
    killed.communicate()
    assert killed.returncode == -signal.SIGKILL
    assert len(leftovers(tmp_path, set())) == 1, "SIGKILL cannot be handled: its temporary file stays"
    # The next export of the same file removes what the killed one left, and finishes.
    tqv_ok("export", large, out)
    assert leftovers(tmp_path, set()) == ["out.ome.tif"]


def test_a_source_that_shrinks_during_the_export_fails_it_and_leaves_nothing(large, tmp_path):
    src = tmp_path / "src.tqv"
    src.write_bytes(large.read_bytes())
    out = tmp_path / "out.ome.tif"
    proc = _start_export(src, out)
    os.truncate(src, src.stat().st_size // 3)
    _, err = proc.communicate()
    assert proc.returncode == 1, err
    assert err.startswith(f"tqv: {src}: ") and "changed while open" in err, err
    assert leftovers(tmp_path, {"src.tqv"}) == []


def test_imagej_tiff_is_a_calibrated_hyperstack_for_plain_imagej(demo, tmp_path):
    import shutil

    out = tmp_path / "cells.tif"
    tqv_ok("export", "--imagej", demo, out)
    tqvfile = library()
    with tqvfile.open(str(demo)) as f:
        want = np.asarray(f.frame(t=1, z=1))
        dt = f.scale["T"]
    with tifffile.TiffFile(out) as tf:
        assert tf.is_imagej and not tf.is_bigtiff and not tf.pages[0].is_tiled
        assert tf.series[0].axes == "TZCYX" and tf.series[0].shape == (T, Z, C, H, W)
        meta = tf.imagej_metadata
        assert (meta["channels"], meta["slices"], meta["frames"], meta["unit"]) == (C, Z, T, "micron")
        assert meta["spacing"] == pytest.approx(0.5) and meta["finterval"] == pytest.approx(dt, rel=1e-6)
        np.testing.assert_array_equal(tf.asarray()[1, 1], np.moveaxis(want, -1, 0))
    # Plain ImageJ 1.x, where Debian's imagej is installed, opens it with its calibration.
    jar = "/usr/share/java/ij.jar"
    if not (os.path.exists(jar) and shutil.which("java") and shutil.which("xvfb-run")):
        pytest.skip("ImageJ (Debian's imagej), java or xvfb-run is not installed")
    macro = ROOT / "tests" / "data" / "read_hyperstack.ijm"
    p = subprocess.run(["timeout", "120", "xvfb-run", "-a", "java", "-jar", jar, "-batch", str(macro), str(out)],
                       capture_output=True, text=True)
    lines = dict(line.split(" ", 1) for line in p.stdout.splitlines() if " " in line)
    assert lines["dims"] == f"{W} {H} {C} {Z} {T}", p.stdout + p.stderr
    assert lines["voxel"] == "0.162500 0.162500 0.500000 microns"
    assert float(lines["interval"]) == pytest.approx(dt, rel=1e-4)
    assert lines["hyperstack"] == "1 1" and lines["bits"] == "16"
    # The macro reads channel 2, slice 2, frame 2 at x 10, y 20.
    assert int(lines["value"]) == int(want[20, 10, 1])


def test_imagej_tiff_refuses_what_imagej_cannot_hold(tmp_path):
    plate = tmp_path / "plate.tqv"
    tqv_ok("demo", "--plate", 96, "--fields", 1, "--width", 32, "--height", 32, plate)
    p = tqv("export", "--imagej", plate, tmp_path / "plate.tif")
    assert p.returncode == 2 and "--imagej writes one image" in p.stderr and "choose one with --frames" in p.stderr
    tqv_ok("export", "--imagej", "--frames", "w=5", plate, tmp_path / "well.tif")
    with tifffile.TiffFile(tmp_path / "well.tif") as tf:
        assert tf.is_imagej and tf.series[0].shape == (C, 32, 32)
    assert sorted(x.name for x in tmp_path.iterdir()) == ["plate.tqv", "well.tif"]


def test_annotations_kept_with_the_file_travel_as_ome_rois(demo, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = {**os.environ, "HOME": str(home)}
    kept = {"version": 1, "classes": {"cell": "#00ff00"}, "annotations": [
        {"name": "Nucleus", "kind": "ellipse", "points": [[10, 20], [50, 40]], "class": "cell", "plane": {"z": 1}},
        {"name": "Box", "kind": "rect", "points": [[100, 50], [60, 10]], "color": "#ff0000"},
        {"name": "Way", "kind": "arrow", "points": [[1, 2], [30, 40]]},
        {"name": "Count", "kind": "point", "points": [[5, 5], [7, 9]], "plane": {"t": 2}},
        {"name": "Note", "kind": "text", "points": [[3, 4]], "text": "mitosis"},
    ]}
    with serving(demo, home) as server:
        server.get("annotations", http="PUT", data=json.dumps(kept).encode())
    out = tmp_path / "rois.ome.tif"
    p = subprocess.run([str(build_dir() / "tqv"), "export", "--level", "1", str(demo), str(out)], env=env,
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    with tifffile.TiffFile(out) as tf:
        xml = tf.ome_metadata
    schema().validate(xml)
    root = ET.fromstring(xml)
    rois = {r.get("Name"): r.find(OME + "Union")[0] for r in root.findall(OME + "ROI")}
    assert set(rois) == {"Nucleus", "Box", "Way", "Count", "Note"}
    # Coordinates in the exported level's pixels (half size here), planes and colours kept.
    e = rois["Nucleus"]
    assert e.tag == OME + "Ellipse" and e.get("TheZ") == "1" and "TheT" not in e.attrib
    assert [float(e.get(k)) for k in ("X", "Y", "RadiusX", "RadiusY")] == [15, 15, 10, 5]
    assert int(e.get("StrokeColor")) & 0xFFFFFFFF == 0x00FF00FF
    b = rois["Box"]
    assert b.tag == OME + "Rectangle" and [float(b.get(k)) for k in ("X", "Y", "Width", "Height")] == [30, 5, 20, 20]
    assert int(b.get("StrokeColor")) & 0xFFFFFFFF == 0xFF0000FF
    assert rois["Way"].tag == OME + "Line" and rois["Way"].get("MarkerEnd") == "Arrow"
    points = root.find(f"{OME}ROI[@Name='Count']").find(OME + "Union")
    assert [(p.tag, p.get("X"), p.get("Y"), p.get("TheT")) for p in points] == [
        (OME + "Point", "2.5", "2.5", "2"), (OME + "Point", "3.5", "4.5", "2")]
    assert rois["Note"].tag == OME + "Label" and rois["Note"].get("Text") == "mitosis"
    image = root.findall(OME + "Image")[0]
    assert len(image.findall(OME + "ROIRef")) == 5
