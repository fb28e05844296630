#!/usr/bin/python3
"""A movie of a time-lapse: `tqv movie` against FFmpeg's own `ffmpeg` encoding the same frames
from PNG files with the same codec settings, side by side in one run.

    /usr/bin/python3 bench/movie_bench.py [FILE.tqv] [--frames 100] [--level 1]

Without FILE it writes a demo time-lapse of 2048 x 2048 pixels, one plane and --frames time points
(2.4 GB for 100) into a temporary folder; the movie is made at --level (1: 1024 x 1024). The PNG
files are the same rendered frames, taken out of a movie the tool makes at CRF 0 (lossless in
YUV), and `ffmpeg -framerate 10 -i %05d.png -c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p
-movflags +faststart` encodes them, as `tqv movie --quality 23` does. Printed: seconds of
each, their ratio, and the peak anonymous memory of `tqv movie` for a quarter, a half, all and
twice the frames (the memory a movie needs as its frame count grows).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from process_timing import timed_process

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("TQV_BUILD_DIR", ROOT / "build"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file", nargs="?")
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--level", type=int, default=1)
    args = ap.parse_args()
    tmp = Path(tempfile.mkdtemp(prefix="tqv-movie-bench-"))
    try:
        src = Path(args.file) if args.file else tmp / "lapse.tqv"
        if not src.exists():
            subprocess.run([str(BUILD / "tqv"), "demo", "--width", "2048", "--height", "2048", "--frames-t",
                            str(args.frames), "--planes-z", "1", str(src)], check=True, capture_output=True)
        subprocess.run(["cat", str(src)], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        tqv = [BUILD / "tqv", "movie", src, None, "--dim", "t", "--level", args.level, "--fps", 10, "--quality", 23]

        # The PNG frames FFmpeg encodes: the movie's own frames, rendered by the tool, taken out
        # losslessly (a CRF 0 movie decoded to PNG).
        lossless = tmp / "lossless.mp4"
        subprocess.run([str(a) for a in tqv[:3]] + [str(lossless)] + [str(a) for a in tqv[4:-1]] + ["0"],
                       check=True, capture_output=True)
        pngs = tmp / "png"
        pngs.mkdir()
        subprocess.run(["ffmpeg", "-v", "error", "-i", str(lossless), str(pngs / "%05d.png")], check=True)
        frames = len(list(pngs.iterdir()))
        print(f"file: {src.name}, {frames} frames at level {args.level}; {os.cpu_count()} cores")

        for run in range(2):
            out = tmp / f"tqv-{run}.mp4"
            cmd = tqv[:3] + [out] + tqv[4:]
            s_tqv, mib = timed_process(*cmd)
            out.unlink()
            ff = tmp / f"ffmpeg-{run}.mp4"
            s_ff, _ = timed_process("ffmpeg", "-v", "error", "-y", "-framerate", "10", "-i", pngs / "%05d.png",
                                    "-c:v", "libx264", "-preset", "medium", "-crf", "23", "-pix_fmt", "yuv420p",
                                    "-movflags", "+faststart", ff)
            ff.unlink()
            print(f"run {run + 1}: tqv movie {s_tqv:.2f} s (peak {mib:.0f} MiB anonymous), ffmpeg from PNG {s_ff:.2f} s, "
                  f"ratio {s_tqv / s_ff:.2f}")
        # Memory against the frame count: it grows until the encoder's pipeline is full (x264's
        # look-ahead and frame threads, and the frames rendered ahead), then stays. A file of the
        # same output size at level 0 with twice the frames shows where it stops.
        long = tmp / "long.tqv"
        subprocess.run([str(BUILD / "tqv"), "demo", "--width", "1024", "--height", "1024", "--frames-t",
                        str(2 * args.frames), "--planes-z", "1", str(long)], check=True, capture_output=True)
        series = []
        for n in (args.frames // 4, args.frames // 2, args.frames, 2 * args.frames):
            n = max(1, n)
            cmd = [BUILD / "tqv", "movie", long, tmp / "m.mp4", "--dim", "t", "--fps", 10, "--quality", 23,
                   "--range", f"0-{n - 1}", "--force"]
            series.append(f"{n} frames {timed_process(*cmd)[1]:.0f} MiB")
        print("peak memory (1024 x 1024, level 0): " + ", ".join(series))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
