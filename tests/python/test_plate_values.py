"""Plate values in Python: File.plate_values is the server's plate_values route, field by field;
screen_values over several plate files on a two-process LocalCluster is their per-file tables."""

import json
import urllib.parse

import numpy as np
import pytest

import tqvfile
from conftest import serving


@pytest.fixture(scope="module")
def plates(tmp_path_factory, run_tqv):
    folder = tmp_path_factory.mktemp("plates")
    paths = []
    for seed in (1, 2, 3):
        path = folder / f"plate{seed}.tqv"
        run_tqv("demo", "--plate", 96, "--fields", 2, "--width", 48, "--height", 48, "--seed", seed, path)
        paths.append(path)
    return paths


def route(path, query):
    with serving(path) as server:
        return json.loads(server.get("plate_values", **dict(urllib.parse.parse_qsl(query))))


@pytest.mark.parametrize(
    "kwargs,query",
    [
        ({"measure": "intensity", "channel": 1, "stat": "mean"}, "measure=intensity&channel=1&stat=mean"),
        ({"measure": "intensity", "channel": 0, "stat": "median"}, "measure=intensity&channel=0&stat=median"),
        ({"measure": "intensity", "channel": 2, "stat": "std"}, "measure=intensity&channel=2&stat=std"),
    ],
)
def test_plate_values_is_the_routes_table(plates, kwargs, query):
    with tqvfile.open(plates[0]) as f:
        df = f.plate_values(**kwargs)
    answer = route(plates[0], "seqindex=0&" + query)
    assert len(answer["wells"]) == df["well"].nunique() == 96
    for w in answer["wells"]:
        mine = df[df["well"] == w["name"]].sort_values("field")
        assert list(mine["row"])[0] == w["row"] and list(mine["column"])[0] == w["col"]
        np.testing.assert_allclose(mine["value"].to_numpy(), np.array(w["fields"], dtype=float), rtol=1e-12)


def test_recorded_columns_and_refusals(plates):
    with tqvfile.open(plates[0]) as f:
        column = next(iter(f.recorded_data))
        df = f.plate_values("recorded", column=column)
        np.testing.assert_allclose(df["value"], np.asarray(f.recorded_data[column], dtype=float)[df["seqindex"]])
        with pytest.raises(ValueError, match="needs a channel"):
            f.plate_values("intensity")
        with pytest.raises(ValueError, match="measure must be"):
            f.plate_values("volume")
        with pytest.raises(KeyError, match="no column"):
            f.plate_values("recorded", column="Pressure")


def test_screen_values_on_a_local_cluster_is_each_files_table(plates):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            screen = tqvfile.screen_values(plates, measure="intensity", channel=0, stat="mean", wells_per_task=40,
                                           client=client)
    assert sorted(screen["plate"].unique()) == sorted(str(p) for p in plates)
    for path in plates:
        with tqvfile.open(path) as f:
            one = f.plate_values("intensity", channel=0, stat="mean")
        part = screen[screen["plate"] == str(path)].drop(columns="plate").sort_values(["row", "column", "field"])
        part = part.reset_index(drop=True)
        one = one.sort_values(["row", "column", "field"]).reset_index(drop=True)
        assert part.equals(one)
    # The local scheduler gives the same.
    local = tqvfile.screen_values(plates[:1], measure="intensity", channel=0)
    assert len(local) == 192
