"""Shared set-up of the Python tests: the build folder (TQV_BUILD_DIR, default build), the
package built there, the tools built there, and small files they write."""

import contextlib
import os
import pathlib
import subprocess
import sys
import urllib.parse
import urllib.request

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("TQV_BUILD_DIR", "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = ROOT / BUILD_DIR
PYTHON_DIR = BUILD_DIR / "python"

# The package under test is the one built in the build folder; worker processes started by the
# tests (dask.distributed) find it through the environment.
if (PYTHON_DIR / "tqvfile").is_dir():
    sys.path.insert(0, str(PYTHON_DIR))
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (str(PYTHON_DIR), os.environ.get("PYTHONPATH")) if p)


def _program(name):
    path = BUILD_DIR / name
    if not path.is_file():
        pytest.fail(f"{path} is missing: build it first (cmake --build {BUILD_DIR} --target {name})")
    return path


class Served:
    """A running tqv-serve: its address, its access key, and the API's answers."""

    def __init__(self, base, key):
        self.base, self.key = base, key

    def get(self, route, http="GET", data=None, **query):
        """The body of /api/v1/<route>?doc_id=x&<query> (raises on an error status)."""
        q = urllib.parse.urlencode({"doc_id": "x", **query})
        req = urllib.request.Request(f"{self.base}/api/v1/{route}?{q}", method=http, data=data,
                                     headers={"X-TQV-Key": self.key})
        with urllib.request.urlopen(req, timeout=60) as answer:
            return answer.read()


@contextlib.contextmanager
def serving(path, home=None):
    """tqv-serve of `path` on a free port (with HOME at `home`, where it stores what it keeps)."""
    env = {**os.environ, "HOME": str(home)} if home else None
    proc = subprocess.Popen([str(_program("tqv-serve")), "--port", "0", str(path)], stdout=subprocess.PIPE, text=True,
                            env=env)
    try:
        key = proc.stdout.readline().strip().split("key=", 1)[1]
        base = proc.stdout.readline().strip()
        yield Served(base, key)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR


@pytest.fixture(scope="session")
def tqv_tool():
    """Path of the built `tqv` tool."""
    return _program("tqv")


def run_tool(tool, *args, check=True):
    """Runs the tool; returns the completed process (text output)."""
    return subprocess.run([str(tool), *map(str, args)], capture_output=True, text=True, check=check, timeout=300)


@pytest.fixture(scope="session")
def run_tqv(tqv_tool):
    """run_tqv(*args, check=True): runs `tqv` with the arguments."""
    return lambda *args, check=True: run_tool(tqv_tool, *args, check=check)


@pytest.fixture(scope="session")
def demo_file(tmp_path_factory, run_tqv):
    """A small demo file: 160 x 120 pixels, 2 time points x 3 planes, 3 channels."""
    path = tmp_path_factory.mktemp("demo") / "demo.tqv"
    run_tqv("demo", "--width", 160, "--height", 120, "--frames-t", 2, "--planes-z", 3, "--seed", 5, path)
    return path


@pytest.fixture(scope="session")
def e2e_fixture(tmp_path_factory):
    """e2e_fixture(name): a file written by the browser tests' fixture writer (rgb, noexp, markup, zstack)."""
    program = _program("tqv_e2e_fixtures")
    folder = tmp_path_factory.mktemp("fixtures")

    def make(name):
        path = folder / f"{name}.tqv"
        if not path.exists():
            run_tool(program, name, path)
        return path

    return make
