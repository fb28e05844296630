"""`tqv movie`: the MP4 and WebM it writes, read by Debian's ffprobe and decoded by ffmpeg, against
the viewer's own rendering of the same frames (the thumbnail route renders a frame as the tiles
do), with the acquisition clock, the overlays and the refusals."""

import io
import json
import shutil
import subprocess
import urllib.request

import numpy as np
import pytest
import tqvfile
from tqvfile import _tqvfile

from conftest import _program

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
    from PIL import Image

    proc = subprocess.Popen([str(_program("tqv-serve")), "--port", "0", str(path)], stdout=subprocess.PIPE, text=True)
    try:
        key = proc.stdout.readline().strip().split("key=", 1)[1]
        base = proc.stdout.readline().strip()
        out = []
        for s in seqindexes:
            req = urllib.request.Request(f"{base}/api/v1/thumbnail?doc_id=x&seqindex={s}&size={W}&format=png",
                                         headers={"X-TQV-Key": key})
            with urllib.request.urlopen(req, timeout=60) as answer:
                out.append(np.asarray(Image.open(io.BytesIO(answer.read())).convert("RGB")))
        return out
    finally:
        proc.terminate()
        proc.wait(timeout=10)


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
