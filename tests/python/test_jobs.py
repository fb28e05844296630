"""The server's jobs: a movie and an OME-TIFF export started by the page, their progress, their
result handed out once, cancelling, the third job refused, and nothing left behind."""

import json
import os
import shutil
import subprocess
import time
import urllib.error
import urllib.request

import pytest
import tifffile

from conftest import _program


class Served:
    def __init__(self, path, tmp):
        self.tmp = tmp
        env = {**os.environ, "TMPDIR": str(tmp), "HOME": str(tmp)}
        self.proc = subprocess.Popen([str(_program("tqv-serve")), "--port", "0", str(path)], stdout=subprocess.PIPE,
                                     text=True, env=env)
        self.key = self.proc.stdout.readline().strip().split("key=", 1)[1]
        self.base = self.proc.stdout.readline().strip()

    def call(self, method, route, body=None):
        req = urllib.request.Request(f"{self.base}{route}", method=method, headers={"X-TQV-Key": self.key},
                                     data=None if body is None else json.dumps(body).encode())
        try:
            with urllib.request.urlopen(req, timeout=120) as answer:
                return answer.status, answer.read(), dict(answer.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read(), dict(e.headers)

    def wait(self, job, states=("done", "failed", "cancelled")):
        for _ in range(600):
            status, data, _ = self.call("GET", f"/api/v1/jobs/{job}")
            s = json.loads(data)
            if s["state"] in states:
                return s
            time.sleep(0.05)
        raise AssertionError(f"job {job} did not end: {s}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


@pytest.fixture
def served(tmp_path, run_tqv):
    path = tmp_path / "lapse.tqv"
    run_tqv("demo", "--width", 256, "--height", 192, "--frames-t", 6, "--planes-z", 2, path)
    s = Served(path, tmp_path)
    yield s
    s.stop()


def job_folders(tmp):
    return [p for p in tmp.iterdir() if p.name.startswith("tqv-jobs-")]


@pytest.mark.skipif(not shutil.which("ffprobe"), reason="ffprobe (Debian's ffmpeg) is not installed")
def test_a_movie_job_reports_progress_hands_its_file_out_once_and_cleans_up(served, tmp_path):
    status, data, _ = served.call("POST", "/api/v1/movie?doc_id=x", {"dim": "t", "fps": 3, "timestamp": True})
    assert status == 200, data
    job = json.loads(data)["job"]
    s = served.wait(job)
    assert (s["state"], s["done"], s["total"], s["kind"], s["name"]) == ("done", 6, 6, "movie", "lapse-t.mp4")
    status, movie, headers = served.call("GET", f"/api/v1/jobs/{job}/result")
    assert status == 200 and headers["Content-Type"] == "video/mp4"
    assert 'filename="lapse-t.mp4"' in headers["Content-Disposition"]
    (tmp_path / "got.mp4").write_bytes(movie)
    p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames",
                        "-of", "json", str(tmp_path / "got.mp4")], capture_output=True, text=True, check=True)
    stream = json.loads(p.stdout)["streams"][0]
    assert stream["codec_name"] == "h264" and int(stream["nb_read_frames"]) == 6
    # Handed out once: the job and its file are gone.
    assert served.call("GET", f"/api/v1/jobs/{job}")[0] == 404
    assert served.call("GET", f"/api/v1/jobs/{job}/result")[0] == 404
    folders = job_folders(tmp_path)
    assert len(folders) == 1 and not any(folders[0].iterdir())
    # The server's own folder: a name nobody could foresee, and only its owner may enter it.
    assert folders[0].name != f"tqv-jobs-{served.proc.pid}" and folders[0].stat().st_mode & 0o777 == 0o700


def test_export_jobs_cancelling_and_the_third_job(served, tmp_path):
    # Two slow jobs (every frame, full resolution, best quality) run; a third is refused.
    slow = {"dim": "t", "fps": 1, "quality": 0, "scalebar": True, "legend": True}
    first = json.loads(served.call("POST", "/api/v1/movie?doc_id=x", slow)[1])["job"]
    second = json.loads(served.call("POST", "/api/v1/export_job?doc_id=x", {"format": "ome-tiff"})[1])["job"]
    status, data, _ = served.call("POST", "/api/v1/movie?doc_id=x", slow)
    if status == 200:  # one of the two was already done on a fast machine: nothing to refuse
        served.call("DELETE", f"/api/v1/jobs/{json.loads(data)['job']}")
    else:
        assert status == 429 and "two jobs are running" in json.loads(data)["error"]
    # Cancelled: gone, with its file.
    assert served.call("DELETE", f"/api/v1/jobs/{first}")[0] == 200
    assert served.call("GET", f"/api/v1/jobs/{first}")[0] == 404
    # The export's result is an OME-TIFF of the file.
    s = served.wait(second)
    assert s["state"] == "done" and s["name"] == "lapse.ome.tif"
    status, tif, headers = served.call("GET", f"/api/v1/jobs/{second}/result")
    assert status == 200 and headers["Content-Type"] == "image/tiff"
    assert len(tif) == int(headers["Content-Length"]) > 2 ** 20, "streamed whole, in more than one piece"
    (tmp_path / "got.ome.tif").write_bytes(tif)
    with tifffile.TiffFile(tmp_path / "got.ome.tif") as tf:
        assert tf.is_ome and tf.series[0].shape[:2] == (6, 2)
    # A job that fails says why; unknown ids are 404.
    failed = json.loads(served.call("POST", "/api/v1/movie?doc_id=x", {"dim": "q"})[1])["job"]
    s = served.wait(failed)
    assert s["state"] == "failed" and "no dimension q" in s["error"]
    assert served.call("GET", f"/api/v1/jobs/{failed}/result")[0] == 409
    assert served.call("DELETE", "/api/v1/jobs/0123456789abcdef")[0] == 404
    assert served.call("POST", "/api/v1/movie?doc_id=x", {"range": "all"})[0] == 400
    # The server stopping removes the jobs' folder.
    served.call("DELETE", f"/api/v1/jobs/{failed}")
    served.stop()
    assert job_folders(tmp_path) == []
