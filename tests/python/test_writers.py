"""What the writers record is what the viewer shows: the demo's and tqvfile.write's Z step as the
information page derives it, acquisition times that agree with the time step (or none), a
single channel in grey over the range its data use, and stage positions."""

import base64
import json

import numpy as np
import pytest

import tqvfile
from conftest import serving


def answers(path, *routes):
    with serving(path) as server:
        return [json.loads(server.get(route)) for route in routes]


def z_step_shown(path):
    (info,) = answers(path, "image_info")
    for loop in info["experimentData"]:
        if loop["ClassName"] == "z-stack":
            table = json.loads(base64.b64decode(loop["InfoData"].split(",", 1)[1]))
            return table["rowdata"][0]["Step"]
    return None


@pytest.mark.parametrize("planes", [4, 5])
def test_the_demos_z_step_is_its_planes_spacing(tmp_path, run_tqv, planes):
    path = tmp_path / f"z{planes}.tqv"
    run_tqv("demo", "--width", 32, "--height", 32, "--frames-t", 1, "--planes-z", planes, path)
    assert z_step_shown(path) == pytest.approx(0.5)


def test_written_files_show_their_own_z_step_times_channel_and_positions(tmp_path):
    stack = np.random.default_rng(3).integers(0, 4000, (3, 4, 16, 16)).astype(np.uint16)
    path = tmp_path / "tz.tqv"
    tqvfile.write(path, stack, dims="TZYX", z_step=0.75, time_step=30)
    assert z_step_shown(path) == pytest.approx(0.75)
    with tqvfile.open(path) as f:
        times = f.acquisition_times
        # Each frame at its time point (to the millisecond the viewer shows).
        np.testing.assert_allclose(times, np.repeat([0.0, 30.0, 60.0], 4), atol=1e-3)
        assert list(f.recorded_data["Time"][::4]) == ["0:00:00.000", "0:00:30.000", "0:01:00.000"]
        # One channel: grey, shown over the 12 bits its data use.
        assert f.channels[0]["color"] == "#ffffff"
        assert f.metadata["image_attributes"]["uiBpcSignificant"] == 12
    # Without a time step, no times are stored.
    tqvfile.write(tmp_path / "t.tqv", stack[:, 0], dims="TYX")
    with tqvfile.open(tmp_path / "t.tqv") as f:
        assert np.isnan(f.acquisition_times).all()
        assert f.metadata["image_attributes"]["uiBpcSignificant"] == 12
    # 8-bit data keep 8 bits; a named single channel is grey too, unless it has a colour.
    tqvfile.write(tmp_path / "u8.tqv", np.full((8, 8), 3, np.uint8), dims="YX", channels=["DAPI"])
    with tqvfile.open(tmp_path / "u8.tqv") as f:
        assert f.metadata["image_attributes"]["uiBpcSignificant"] == 8
        assert f.channels[0]["color"] == "#ffffff"
    # Stage positions of a multipoint file reach the viewer's stage map.
    mp = tmp_path / "mp.tqv"
    tqvfile.write(mp, stack[0], dims="MYX", positions=[(10, 20), (30.5, 40), (50, 60, 7), (70, 80)])
    (layout,) = answers(mp, "plate_layout")
    assert [(p["x"], p["y"]) for p in layout["positions"]] == [(10, 20), (30.5, 40), (50, 60), (70, 80)]
    with pytest.raises(ValueError, match="3 stage positions for 4"):
        tqvfile.write(tmp_path / "bad.tqv", stack[0], dims="MYX", positions=[(1, 2)] * 3)
