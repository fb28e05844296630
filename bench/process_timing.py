"""The wall time and peak anonymous memory of a command run in a process of its own, for the
benchmarks that compare a writer of this project with another tool."""

import pathlib
import subprocess
import time


def timed_process(*args):
    """(seconds, peak anonymous MiB) of the command: the memory the process holds itself (from
    /proc, sampled every 2 ms; the pages of a mapped source file are the page cache's, not counted)."""
    start = time.perf_counter()
    p = subprocess.Popen(list(map(str, args)), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    anon = 0
    while p.poll() is None:
        try:
            for line in pathlib.Path(f"/proc/{p.pid}/status").read_text().splitlines():
                if line.startswith("RssAnon:"):
                    anon = max(anon, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError):
            pass
        time.sleep(0.002)
    seconds = time.perf_counter() - start
    if p.returncode:
        raise RuntimeError(p.stderr.read().decode())
    return seconds, anon / 1024
