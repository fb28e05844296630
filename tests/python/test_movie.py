"""`tqv movie`: the MP4 and WebM it writes, read by Debian's ffprobe and decoded by ffmpeg, against
the viewer's own rendering of the same frames (the thumbnail route renders a frame as the tiles
do), with the acquisition clock, the overlays and the refusals."""

import base64
import io
import json
import os
import shutil
import subprocess

import numpy as np
import pytest
import tqvfile
from tqvfile import _tqvfile

from conftest import _program, serving

pytestmark = pytest.mark.skipif(not shutil.which("ffprobe"), reason="ffprobe (Debian's ffmpeg) is not installed")
W, H, T = 512, 384, 4


def probe(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format",
                        "-count_frames", str(path)], capture_output=True, text=True, check=True)
    data = json.loads(p.stdout)
    return data["streams"][0], data["format"]


def frames(path, width, height):
    """The decoded frames as RGB arrays."""
    p = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                       capture_output=True, check=True)
    return np.frombuffer(p.stdout, np.uint8).reshape(-1, height, width, 3)


@pytest.fixture(scope="module")
def lapse(tmp_path_factory, run_tqv):
    path = tmp_path_factory.mktemp("movie") / "lapse.tqv"
    run_tqv("demo", "--width", W, "--height", H, "--frames-t", T, "--planes-z", 2, "--seed", 3, path)
    return path


def rendered(path, seqindexes):
    """The viewer's rendering of frames (automatic windows), from its thumbnail route."""
    with serving(path) as server:
        return [png(server.get("thumbnail", seqindex=s, size=W, format="png")) for s in seqindexes]


def png(data):
    from PIL import Image

    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))


def tiled(get, route, width, height, **query):
    """The picture of a width x height level stitched from the route's tiles (tilex, tiley)."""
    rows, y = [], 0
    while y < height:
        row, x = [], 0
        while x < width:
            t = png(get(route, tilex=len(row), tiley=len(rows), format="png", **query))
            row.append(t)
            x += t.shape[1]
        rows.append(np.concatenate(row, axis=1))
        y += rows[-1].shape[0]
    return np.concatenate(rows, axis=0)[:height, :width]


def b64(value):
    return base64.b64encode(json.dumps(value).encode()).decode()


def test_an_mp4_that_plays_everywhere_holds_the_rendered_frames(lapse, tmp_path, run_tqv):
    out = tmp_path / "lapse.mp4"
    p = run_tqv("movie", lapse, out, "--dim", "t", "--at", "z=1", "--fps", 5, "--quality", 16)
    assert p.stdout.startswith(f"wrote {out}: h264, {W} x {H}, {T} frames at 5 fps")
    stream, fmt = probe(out)
    assert (stream["codec_name"], stream["pix_fmt"], stream["width"], stream["height"]) == ("h264", "yuv420p", W, H)
    assert int(stream["nb_read_frames"]) == T and stream["r_frame_rate"] == "5/1"
    assert float(fmt["duration"]) == pytest.approx(T / 5, abs=0.01)
    data = out.read_bytes()
    assert data.find(b"moov") < data.find(b"mdat"), "the index is at the front"
    with tqvfile.open(lapse) as f:
        seqs = [f.seqindex(t=t, z=1) for t in range(T)]
    decoded = frames(out, W, H)
    # Within the codec's error: at quality 16 the mean absolute difference stays below 2 (of 255).
    for k, want in enumerate(rendered(lapse, seqs)):
        diff = np.abs(decoded[k].astype(int) - want.astype(int)).mean()
        assert diff < 2.0, f"frame {k}: mean absolute difference {diff:.2f}"
    # The bound tells frames apart: the other plane of the same time point lies well beyond it.
    with tqvfile.open(lapse) as f:
        wrong = rendered(lapse, [f.seqindex(t=0, z=0)])[0]
    assert np.abs(decoded[0].astype(int) - wrong.astype(int)).mean() > 2.0


def test_webm_is_vp9(lapse, tmp_path, run_tqv):
    out = tmp_path / "lapse.webm"
    run_tqv("movie", lapse, out, "--dim", "z", "--level", 1, "--fps", 2)
    stream, fmt = probe(out)
    assert (stream["codec_name"], stream["width"], stream["height"], int(stream["nb_read_frames"])) == (
        "vp9", W // 2, H // 2, 2)


def test_real_time_speed_follows_the_acquisition_clock(tmp_path, run_tqv):
    # Five frames at irregular times (0, 1, 5, 6, 20 s), each a flat grey of its own.
    path = tmp_path / "irregular.tqv"
    times = [0.0, 1.0, 5.0, 6.0, 20.0]
    w = _tqvfile.Writer(str(path))
    w.set_attributes(64, 48, 1, "uint8", 5, False, 8)
    w.set_picture_metadata(None, [{"name": "Mono", "color": "#ffffff"}])
    w.set_experiment([("t", 5)], None, None, [])
    for s in range(5):
        w.set_frame(s, np.full((48, 64, 1), 40 * s + 20, np.uint8))
    w.set_acq_times([t * 1000 for t in times])
    w.finalize()
    display = tmp_path / "display.json"
    display.write_text(json.dumps({"version": 1, "windows": [{"low": 0, "high": 255, "gamma": 1}]}))
    out = tmp_path / "clock.mp4"
    run_tqv("movie", path, out, "--dim", "t", "--speed", 2, "--fps", 1, "--display", display, "--quality", 10)
    # Movie second k shows the acquisition at 2k s: the last frame taken by then.
    want = [max(i for i, t in enumerate(times) if t <= 2 * k) for k in range(11)]
    decoded = frames(out, 64, 48)
    assert len(decoded) == 11
    grey = [int(round(float(f[..., 1].mean()))) for f in decoded]
    assert [min(range(5), key=lambda s: abs(40 * s + 20 - g)) for g in grey] == want, grey


def test_overlays_change_their_corner_and_nothing_else(lapse, tmp_path, run_tqv):
    plain, bar = tmp_path / "plain.mp4", tmp_path / "bar.mp4"
    run_tqv("movie", lapse, plain, "--dim", "t", "--range", "0-1", "--quality", 0)
    run_tqv("movie", lapse, bar, "--dim", "t", "--range", "0-1", "--quality", 0, "--scalebar", "--timestamp")
    a, b = frames(plain, W, H)[0].astype(int), frames(bar, W, H)[0].astype(int)
    changed = np.abs(a - b).max(axis=-1) > 24
    ys, xs = np.nonzero(changed)
    assert len(ys) > 100
    # The scale bar and its label lie in the lower right, the time stamp in the upper left.
    lower_right = (ys > H // 2) & (xs > W // 2)
    upper_left = (ys < H // 4) & (xs < W // 2)
    assert lower_right.any() and upper_left.any()
    assert (lower_right | upper_left).all()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--dim", "q"], "the file has no dimension q"),
        (["--dim", "t", "--range", "2-9"], "is outside t=0-3"),
        (["--dim", "t", "--speed", "10"], "needs the file's acquisition times"),
    ],
)
def test_choices_that_do_not_fit_are_refused_and_leave_nothing(lapse, tmp_path, run_tqv, args, message):
    src = lapse
    if "--speed" in args:
        # A time-lapse written without times.
        src = tmp_path.parent / f"{tmp_path.name}-untimed.tqv"
        tqvfile.write(src, np.zeros((3, 16, 16), np.uint16), dims="TYX", overwrite=True)
    p = run_tqv("movie", src, tmp_path / "x.mp4", *args, check=False)
    assert p.returncode == 2 and message in p.stderr, p.stderr
    assert list(tmp_path.iterdir()) == []


def test_an_existing_movie_is_replaced_only_with_force(lapse, tmp_path, run_tqv):
    out = tmp_path / "kept.mp4"
    out.write_bytes(b"mine")
    p = run_tqv("movie", lapse, out, "--dim", "z", check=False)
    assert p.returncode == 1 and "already exists (--force replaces it)" in p.stderr
    assert out.read_bytes() == b"mine"
    run_tqv("movie", lapse, out, "--dim", "z", "--force")
    assert probe(out)[0]["codec_name"] == "h264"
    assert sorted(x.name for x in tmp_path.iterdir()) == ["kept.mp4"]


# The layer's style as the page stores it, and the same as the tiles take it.
STYLE = [{"color": "#ff00ff", "opacity": 0.6, "outline": False}]


@pytest.mark.parametrize("case", ["part with layers at level 1", "z projection"])
def test_a_movie_frame_is_the_tile_the_viewer_draws(lapse, tmp_path, run_tqv, case):
    """The part of the image, the binary layers in their style and the Z projection are drawn by the
    tile steps: each movie frame equals the tile route's picture of the same place within the codec's
    error. The bound is on the luma (mean absolute difference below 2 of 255 at quality 10): yuv420p
    keeps colour at half the resolution, so the sharp edges of a coloured layer in a small picture
    differ by more in RGB (about 3) even at quality 0, while leaving the layer out moves the luma by 11."""
    display = tmp_path / "display.json"
    display.write_text(json.dumps({"version": 1, "bin": [0], "looks": {"channels": [], "layers": STYLE}}))
    out = tmp_path / "m.mp4"
    with tqvfile.open(lapse) as f:
        seqs = [f.seqindex(t=t, z=1) for t in range(T)]
    with serving(lapse) as server:
        get = server.get
        if case == "z projection":
            run_tqv("movie", lapse, out, "--dim", "t", "--at", "z=1", "--project", "max,z=0-1", "--quality", 10)
            w, h = W, H
            want = [tiled(get, "projection_tile", w, h, seqindex=s, reqpower=9, dim="z", to=1, method="max",
                          **{"from": 0}) for s in seqs]
            # Not the plane itself: the projection is brighter wherever plane 0 is.
            plane = tiled(get, "image_rgb_tile", w, h, seqindex=seqs[0], reqpower=9)
            assert (want[0] >= plane).all() and (want[0].astype(int) - plane > 8).mean() > 0.05
        else:
            run_tqv("movie", lapse, out, "--dim", "t", "--at", "z=1", "--rect", "64,32,256,192", "--level", 1,
                    "--display", display, "--quality", 10)
            w, h = 128, 96  # level 1 pixels 32 … 160 by 16 … 112
            want = [tiled(get, "image_rgb_tile", 256, 192, seqindex=s, reqpower=8, selbinlayers=1,
                          binstyle=b64(STYLE))[16:112, 32:160] for s in seqs]
            assert (want[0] == [255, 0, 255]).all(axis=-1).sum() == 0 and (want[0][..., 1] < want[0][..., 0]).any(), \
                "the layer is blended into the picture"
    stream, _ = probe(out)
    assert (stream["width"], stream["height"], int(stream["nb_read_frames"])) == (w, h, T)
    decoded = frames(out, w, h)
    luma = lambda a: a.astype(float) @ [0.299, 0.587, 0.114]  # noqa: E731
    for k in range(T):
        diff = np.abs(luma(decoded[k]) - luma(want[k])).mean()
        assert diff < 2.0, f"{case}, frame {k}: mean absolute difference of the luma {diff:.2f}"


def test_annotations_are_drawn_on_their_planes_and_nowhere_else(lapse, tmp_path, run_tqv):
    home = tmp_path / "home"
    home.mkdir()
    kept = {"version": 1, "annotations": [
        {"name": "Box", "kind": "rect", "points": [[100, 100], [300, 200]], "color": "#00ff00"},
        {"name": "Count", "kind": "point", "points": [[400, 300]], "color": "#00ff00", "plane": {"t": 2}},
        {"name": "Other plane", "kind": "rect", "points": [[20, 20], [60, 60]], "color": "#00ff00", "plane": {"z": 0}},
    ]}
    with serving(lapse, home) as server:
        server.get("annotations", http="PUT", data=json.dumps(kept).encode())
    env = {**os.environ, "HOME": str(home)}
    plain, drawn = tmp_path / "plain.mp4", tmp_path / "drawn.mp4"
    for out, extra in ((plain, []), (drawn, ["--annotations"])):
        subprocess.run([str(_program("tqv")), "movie", str(lapse), str(out), "--dim", "t", "--at", "z=1",
                        "--quality", "0", *extra], check=True, env=env, capture_output=True)
    a, b = frames(plain, W, H).astype(int), frames(drawn, W, H).astype(int)
    changed = np.abs(a - b).max(axis=-1) > 40
    yy, xx = np.mgrid[0:H, 0:W]
    # The box's outline (2 pixels wide) on every frame; the point (a disc of radius 4) only at t = 2.
    near_box = ((np.abs(xx - 100) <= 4) | (np.abs(xx - 300) <= 4)) & (yy >= 96) & (yy <= 204) | \
               ((np.abs(yy - 100) <= 4) | (np.abs(yy - 200) <= 4)) & (xx >= 96) & (xx <= 304)
    near_point = (np.abs(xx - 400) <= 7) & (np.abs(yy - 300) <= 7)
    for k in range(T):
        allowed = near_box | (near_point if k == 2 else False)
        assert changed[k][near_box].sum() > 400, f"frame {k}: the box is drawn"
        assert not changed[k][~allowed].any(), f"frame {k}: nothing else changes (the other plane's box is left out)"
        assert changed[k][near_point].any() == (k == 2)
    green = b[0][100, 150]
    assert green[1] > max(green[0], green[2]) + 100, green  # the box in its colour


@pytest.mark.parametrize(
    "args, message",
    [
        (["--rect", "400,300,200,200"], "does not lie inside the image (512 x 384)"),
        (["--rect", "0,0,20,20", "--level", "1"], "fewer than 16 pixels a side at level 1"),
        (["--project", "max,t=0-3"], "the projection runs along t"),
        (["--project", "median"], "Unknown projection method: median"),
    ],
)
def test_parts_and_projections_that_do_not_fit_are_refused(lapse, tmp_path, run_tqv, args, message):
    p = run_tqv("movie", lapse, tmp_path / "x.mp4", "--dim", "t", *args, check=False)
    assert p.returncode == 2 and message in p.stderr, p.stderr
    assert list(tmp_path.iterdir()) == []
