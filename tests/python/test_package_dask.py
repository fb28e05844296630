"""Lazy arrays over TQV files: dask (threads, other processes, a distributed cluster) and xarray."""

import json
import pickle

import numpy as np
import pytest

import tqvfile
import tqvfile._lazy as lazy


@pytest.fixture
def counted(monkeypatch):
    """Counts the files the tasks open and the frames they read in this process."""
    counts = {"opens": 0, "reads": 0}

    class CountingFile(tqvfile.File):
        def __init__(self, path):
            counts["opens"] += 1
            super().__init__(path)

    read = lazy.read_frame

    def counting_read(*args):
        counts["reads"] += 1
        return read(*args)

    monkeypatch.setattr(lazy, "File", CountingFile)
    monkeypatch.setattr(lazy, "read_frame", counting_read)
    lazy._clear_cache()
    yield counts
    lazy._clear_cache()


def test_dask_array_is_lazy_one_chunk_per_frame_and_equals_the_frames(demo_file, counted):
    with tqvfile.open(demo_file) as f:
        arr = f.to_dask()
        assert counted == {"opens": 0, "reads": 0}
        assert arr.shape == f.shape and arr.dtype == f.dtype
        assert arr.chunksize == (1, 1, 120, 160, 3) and arr.npartitions == 6

        one = arr[1, 2].compute(scheduler="sync")
        assert counted == {"opens": 1, "reads": 1}
        np.testing.assert_array_equal(one, f.frame(t=1, z=2))

        whole = arr.compute(scheduler="threads")
        assert counted == {"opens": 1, "reads": 7}  # the open file is kept for later tasks
        for seq, pos in enumerate(np.ndindex(2, 3)):
            np.testing.assert_array_equal(whole[pos], f.frame(seq))
        assert arr.sum().compute() == sum(int(f.frame(s).sum(dtype=np.uint64)) for s in range(6))


def test_dask_graph_pickles_and_refuses_a_file_replaced_since(tmp_path):
    a = np.arange(2 * 4 * 6, dtype=np.uint16).reshape(2, 4, 6)
    path = tmp_path / "replaced.tqv"
    tqvfile.write(path, a, dims="TYX")
    arr = tqvfile.open(path).to_dask()
    copy = pickle.loads(pickle.dumps(arr))
    lazy._clear_cache()
    np.testing.assert_array_equal(copy.compute(scheduler="sync")[..., 0], a)

    tqvfile.write(path, a + 1, dims="TYX", overwrite=True)
    lazy._clear_cache()
    with pytest.raises(tqvfile.TqvError, match="has changed since the array was made"):
        copy.compute(scheduler="sync")
    np.testing.assert_array_equal(tqvfile.open(path).to_dask().compute()[..., 0], a + 1)


def test_distributed_cluster_of_two_worker_processes_computes_frame_means(demo_file):
    distributed = pytest.importorskip("distributed")
    with tqvfile.open(demo_file) as f:
        arr = f.to_dask()
        expected = np.array([[f.frame(t=t, z=z).mean(axis=(0, 1)) for z in range(3)] for t in range(2)])
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None, timeout=60
    ) as cluster, distributed.Client(cluster, timeout=60) as client:
        means = client.compute(arr.mean(axis=(2, 3))).result(timeout=120)
        pids = client.run(lambda: __import__("os").getpid())
        assert len(set(pids.values())) == 2
        # The workers opened the file themselves, by path (this process's cache is not theirs).
        opened = client.run(lambda: len(__import__("tqvfile._lazy", fromlist=["_cache"])._cache))
        assert sum(opened.values()) >= 1
    np.testing.assert_allclose(means, expected, rtol=1e-12)


def test_xarray_has_dimension_names_physical_coordinates_and_metadata(demo_file):
    xr = pytest.importorskip("xarray")
    with tqvfile.open(demo_file) as f:
        da = f.to_xarray()
        assert isinstance(da, xr.DataArray)
        assert da.dims == ("T", "Z", "Y", "X", "C")
        np.testing.assert_allclose(da["X"].values, np.arange(160) * 0.1625)
        np.testing.assert_allclose(da["Y"].values, np.arange(120) * 0.1625)
        assert da["X"].attrs["units"] == "µm"
        np.testing.assert_allclose(da["Z"].values, [0.0, 0.5, 1.0])
        # Time points at the acquisition time of their first plane.
        np.testing.assert_allclose(da["T"].values, f.acquisition_times[[0, 3]])
        assert da["T"].values[1] == pytest.approx(120, abs=0.05)
        assert list(da["C"].values) == ["DAPI", "FITC", "Cy5"]
        assert da.attrs["calibration_um"] == pytest.approx(0.1625)
        assert json.loads(da.attrs["metadata"])["image_attributes"]["uiComp"] == 3  # JSON text, as xarray stores it
        np.testing.assert_array_equal(da.sel(C="FITC").isel(T=1, Z=2).values, f.frame(t=1, z=2)[..., 1])


def test_xarray_time_falls_back_to_the_loop_period_and_is_left_out_without_one(tmp_path):
    a = np.zeros((3, 4, 4), np.uint8)
    with_period, without = tmp_path / "period.tqv", tmp_path / "plain.tqv"
    tqvfile.write(with_period, a, dims="TYX", time_step=2.5)
    tqvfile.write(without, a, dims="TYX")
    np.testing.assert_allclose(tqvfile.open(with_period).to_xarray()["T"].values, [0, 2.5, 5])
    da = tqvfile.open(without).to_xarray()
    assert "T" not in da.coords and "X" not in da.coords
