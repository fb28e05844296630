"""The package in the field's habits: xarray's own writers, the channel axis before Z, lazy
pyramid levels and label images, frames the file does not hold, and the forms other readers
use (channel names, scales, physical pixel sizes, np.asarray)."""

import json

import numpy as np
import pytest
import tqvfile
import xarray as xr
from tqvfile import _tqvfile


@pytest.fixture(scope="module")
def stopped_early(tmp_path_factory):
    """3 time points x 2 planes of which the acquisition wrote 5 frames (t=2, z=1 is missing)."""
    path = tmp_path_factory.mktemp("habits") / "stopped.tqv"
    w = _tqvfile.Writer(str(path))
    w.set_attributes(40, 30, 1, "uint16", 5, False, 12)
    w.set_picture_metadata(0.5, [{"name": "Mono", "color": "#ffffff"}])
    w.set_experiment([("t", 3), ("z", 2)], 1.5, 60000.0, [])
    for s in range(5):
        w.set_frame(s, np.full((30, 40, 1), 100 + s, np.uint16))
    w.finalize()
    return path


def test_xarray_writers_store_the_array_and_its_attributes(demo_file, tmp_path):
    with tqvfile.open(demo_file) as f:
        a = f.to_xarray()
        want = a.values
        channels = f.channels
    for store, write, read in [
        (tmp_path / "a.nc", lambda x, p: x.to_netcdf(p), xr.open_dataarray),
        (tmp_path / "a.zarr", lambda x, p: x.to_dataset(name="image").to_zarr(p), lambda p: xr.open_zarr(p)["image"]),
    ]:
        write(a, store)
        back = read(store)
        np.testing.assert_array_equal(back.values, want)
        assert json.loads(back.attrs["channels"]) == channels
        assert back.attrs["calibration_um"] == pytest.approx(0.1625)
        assert list(back.coords["C"].values) == ["DAPI", "FITC", "Cy5"]
        back.close()


def test_channels_first_puts_c_before_z_and_reads_one_channel_per_chunk(demo_file):
    with tqvfile.open(demo_file) as f:
        last = f.to_xarray()
        first = f.to_xarray(channels_first=True)
        assert first.dims == ("T", "C", "Z", "Y", "X")
        assert first.chunks[1] == (1, 1, 1) and first.data.numblocks == (2, 3, 3, 1, 1)
        np.testing.assert_array_equal(first.values, last.transpose("T", "C", "Z", "Y", "X").values)
        # One chunk's task reads one channel of one frame.
        block = first.data.blocks[1, 2, 0].compute()
        np.testing.assert_array_equal(block[0, 0, 0], np.asarray(f.frame(t=1, z=0))[:, :, 2])


def test_levels_and_labels_are_lazy_and_equal_to_the_readers_forms(demo_file):
    with tqvfile.open(demo_file) as f:
        pyramid = f.pyramid()
        assert [p.shape[-3:-1] for p in pyramid] == [(120, 160)]  # 160 px wide: one level reaches 256
        half = f.to_dask(level=1)
        assert half.shape == (2, 3, 60, 80, 3)
        seq = f.seqindex(t=1, z=2)
        np.testing.assert_array_equal(half[1, 2].compute(), f.level(seq, index=1))
        np.testing.assert_array_equal(f.level(seq, index=1), f.level(seq, f._info["pow_size"] // 2))
        name = f.binary_layers[0]["name"]
        labels = f.labels_xarray(name)
        assert labels.dims == ("T", "Z", "Y", "X") and labels.dtype == np.uint32
        np.testing.assert_array_equal(labels[1, 2].values, f.binary(index=0, seqindex=seq))
        np.testing.assert_array_equal(f.binary(index=0, seqindex=seq), f.binary(f.binary_layers[0]["id"], seq))
        small = f.labels_dask(0, level=1)
        assert small.shape == (2, 3, 60, 80)
        with pytest.raises(ValueError, match="level 9 is outside"):
            f.to_dask(level=9)


def test_missing_frames_are_told_apart_in_every_form(stopped_early):
    with tqvfile.open(stopped_early) as f:
        assert f.sizes == {"T": 3, "Z": 2, "Y": 30, "X": 40, "C": 1}
        assert f.has_frame(t=2, z=0) and not f.has_frame(t=2, z=1)
        assert f.has_frame(4) and not f.has_frame(5)
        with pytest.raises(tqvfile.FrameNotInFileError, match="no frame at t=2, z=1"):
            f.frame(t=2, z=1)
        with pytest.raises(IndexError):
            f.frame(5)
        a = f.to_dask().compute()
        assert a[2, 1].max() == tqvfile.FILL_VALUE and a[2, 0, 0, 0, 0] == 104
        assert f.to_xarray().attrs["fill_value"] == tqvfile.FILL_VALUE
        # The exports say which frames they leave out.
        done = f.export(stopped_early.with_name("stopped.ome.zarr"))
        assert done["frames"] == 5 and done["absent"] == 1
    attrs = json.loads((stopped_early.with_name("stopped.ome.zarr") / ".zattrs").read_text())
    assert attrs["tqv"]["absent_frames"] == [{"t": 2, "z": 1}]
    # In the OME-TIFF the missing plane has neither a page nor a Plane, and the image says so.
    import xml.etree.ElementTree as ET

    import tifffile

    ome = "{http://www.openmicroscopy.org/Schemas/OME/2016-06}"
    with tqvfile.open(stopped_early) as f:
        f.export(stopped_early.with_name("stopped.ome.tif"))
    with tifffile.TiffFile(stopped_early.with_name("stopped.ome.tif")) as tf:
        assert len(tf.pages) == 5
        root = ET.fromstring(tf.ome_metadata)
    image = root.find(ome + "Image")
    assert "no frame at t=2, z=1" in image.find(ome + "Description").text
    px = image.find(ome + "Pixels")
    assert sorted((int(p.get("TheT")), int(p.get("TheZ"))) for p in px.iter(ome + "Plane")) == [
        (0, 0), (0, 1), (1, 0), (1, 1), (2, 0)]
    assert [(d.get("IFD"), d.get("FirstT"), d.get("FirstZ")) for d in px.findall(ome + "TiffData")] == [
        ("0", "0", "0"), ("1", "0", "1"), ("2", "1", "0"), ("3", "1", "1"), ("4", "2", "0")]
    # The time increment comes from the loop's period (the file has no acquisition times).
    assert float(px.get("TimeIncrement")) == pytest.approx(60.0)
    # A file that recorded no stage position gets none (no invented 0).
    assert not any("PositionX" in p.attrib for p in px.iter(ome + "Plane"))


def test_field_forms_channel_names_scale_and_asarray(demo_file):
    with tqvfile.open(demo_file) as f:
        assert f.channel_names == ["DAPI", "FITC", "Cy5"]
        s = f.scale
        assert s["Y"] == s["X"] == pytest.approx(0.1625) and s["Z"] == pytest.approx(0.5) and s["T"] > 0
        assert f.physical_pixel_sizes == (s["Z"], s["Y"], s["X"])
        with pytest.raises(TypeError, match="to_dask"):
            np.asarray(f)


def test_close_releases_the_copies_the_tasks_opened(demo_file):
    from tqvfile import _lazy

    f = tqvfile.open(demo_file)
    f.to_dask().sum().compute(scheduler="threads")
    assert any(k[0] == f.path for k in _lazy._cache)
    f.close()
    assert not any(k[0] == f.path for k in _lazy._cache)


def test_a_multipoint_array_carries_its_stage_positions(tmp_path):
    path = tmp_path / "points.tqv"
    tqvfile.write(path, np.zeros((3, 2, 16, 16), np.uint16), dims="MZYX", calibration=0.5, z_step=1.0,
                  positions=[(10, 20), (30, 40), (50, 60)])
    with tqvfile.open(path) as f:
        a = f.to_xarray()
    assert a.coords["M_x"].dims == ("M",) and list(a.coords["M_x"].values) == [10, 30, 50]
    assert list(a.coords["M_y"].values) == [20, 40, 60] and a.coords["M_y"].attrs["units"] == "µm"
