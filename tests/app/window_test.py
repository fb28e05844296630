#!/usr/bin/env python3
"""End-to-end tests of the desktop window: the real tqv-viewer under a display (Xvfb), driven
through WebKitWebDriver (W3C WebDriver) and, for the native file dialog, xdotool keystrokes.

    python3 tests/app/window_test.py --viewer BUILD/tqv-viewer --tqv BUILD/tqv

Needs DISPLAY (run it under xvfb-run). Exits non-zero when a check fails.
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

APP = "TQV Viewer"
FAILURES = []


def check(cond, what):
    print(("  ok   " if cond else "  FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)
    return cond


def wait_for(fn, timeout=20.0, step=0.1):
    """fn's first truthy result within timeout, else the last result."""
    end = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = fn()
        except Exception as e:  # noqa: BLE001 - a poll retries on anything
            last = None
            err = e
        if last:
            return last
        if time.monotonic() > end:
            return last
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


# ---- X windows through xdotool ------------------------------------------------------------------

def xdo(*args):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)
    return r.stdout.strip()


def window_titles():
    """Titles of the visible top-level windows."""
    ids = xdo("search", "--onlyvisible", "--name", ".").split()
    titles = []
    for i in ids:
        t = xdo("getwindowname", i)
        if t:
            titles.append((i, t))
    return titles


def windows_named(title):
    return [i for i, t in window_titles() if t == title]


def main_title():
    for _, t in window_titles():
        if t == APP or t.startswith(APP + " - "):
            return t
    return None


def wait_title(expected, timeout=20.0):
    got = wait_for(lambda: main_title() == expected and expected, timeout)
    return bool(got)


def type_into_file_dialog(path):
    """Types a path into the open GTK file dialog, as a user would: Ctrl+L, the path, Return."""
    ids = wait_for(lambda: windows_named("Open"), 20)
    if not ids:
        return False
    wid = ids[0]
    xdo("windowfocus", wid)
    time.sleep(0.5)
    xdo("key", "--clearmodifiers", "ctrl+l")
    time.sleep(0.3)
    xdo("type", "--delay", "20", path)
    time.sleep(0.3)
    xdo("key", "Return")
    return True


def cancel_file_dialog():
    ids = wait_for(lambda: windows_named("Open"), 20)
    if not ids:
        return False
    xdo("windowfocus", ids[0])
    time.sleep(0.5)
    xdo("key", "Escape")
    return True


# ---- PNG pixels ---------------------------------------------------------------------------------

def png_pixels(data):
    """(width, height, channels, rows of bytes) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6), (depth, ctype)
            ch = 3 if ctype == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * ch
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - ch] if x >= ch else 0
            b = prev[x]
            c = prev[x - ch] if x >= ch else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pr) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, ch, rows


# ---- WebDriver ----------------------------------------------------------------------------------

class WebDriverError(Exception):
    pass


class Driver:
    """WebKitWebDriver with one session on tqv-viewer; the viewer inherits env (HOME, DISPLAY)."""

    def __init__(self, viewer, args, env):
        self.port = free_port()
        # The driver's output holds the viewer's (standard error included): shown when a start fails.
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        try:
            wait_for(lambda: self._raw("GET", "/status"), 10)
            caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
                "binary": os.path.abspath(viewer), "args": ["--automation", *args]}}}}
            self.t0 = time.monotonic()
            self.sid = self._call("POST", "/session", caps)["sessionId"]
        except Exception:
            self.log.seek(0)
            print("  driver and viewer output:\n" + self.log.read().decode(errors="replace")[-3000:], flush=True)
            self.stop_driver()
            raise

    def _raw(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")

    def _call(self, method, path, body=None):
        r = self._raw(method, path, body)
        v = r.get("value") if isinstance(r, dict) else None
        if isinstance(v, dict) and "error" in v:
            raise WebDriverError(f"{v['error']}: {v.get('message', '')}")
        return v

    def s(self, method, path, body=None):
        return self._call(method, f"/session/{self.sid}{path}", body)

    def execute(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def bridge_call(self, op, **args):
        """Starts a bridge call from the page; its result lands in window.__tqvResult."""
        self.execute("window.__tqvResult = undefined;"
                     "window.webkit.messageHandlers.tqv.postMessage({...arguments[1], op: arguments[0]}).then("
                     "r => { window.__tqvResult = {ok: r}; }, e => { window.__tqvResult = {err: String(e)}; });"
                     "return true;", op, args)

    def bridge_result(self, timeout=20):
        return wait_for(lambda: self.execute("return window.__tqvResult || null;"), timeout)

    def alert_text(self, timeout=20):
        def poll():
            try:
                return self.s("GET", "/alert/text")
            except WebDriverError:
                return None
        return wait_for(poll, timeout)

    def stop_driver(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        try:
            self._raw("DELETE", f"/session/{self.sid}")
        except Exception:  # noqa: BLE001 - the viewer may be gone already
            pass
        finally:
            self.stop_driver()


def start_driver(viewer, args, env):
    """A session on a new viewer. A session that does not start is reported with the driver's
    and the viewer's output and tried once more, so that a slow start on a loaded machine is
    told apart from a viewer that never starts."""
    try:
        return Driver(viewer, args, env)
    except Exception as e:  # noqa: BLE001
        print(f"  note: the WebDriver session did not start ({e}); trying once more", flush=True)
        return Driver(viewer, args, env)


def page_ready(d):
    return d.execute("return document.readyState === 'complete' && location.pathname;")


def viewer_pid():
    for i, t in window_titles():
        if t == APP or t.startswith(APP + " - "):
            p = xdo("getwindowpid", i)
            if p.isdigit():
                return int(p)
    return None


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1].startswith("Z")
    except FileNotFoundError:
        return True


# ---- scenarios ----------------------------------------------------------------------------------

class Env:
    def __init__(self, root, name):
        self.home = os.path.join(root, name)
        os.makedirs(self.home)
        self.env = dict(os.environ, HOME=self.home, LANG="C.UTF-8", LC_ALL="C.UTF-8", GTK_USE_PORTAL="0",
                        NO_AT_BRIDGE="1")

    @property
    def settings(self):
        return os.path.join(self.home, ".config", "Tessivane", APP, "settings.ini")


def scenario_start_dialog_windows(viewer, fixtures, root):
    print("start, windows, dialog:", flush=True)
    e = Env(root, "home-start")
    d = start_driver(viewer, [], e.env)
    try:
        check(wait_title(APP), f"title after start is {APP!r} (got {main_title()!r})")
        print(f"  start to window title: {time.monotonic() - d.t0:.2f} s")
        check(wait_for(lambda: page_ready(d) == "/res/index.html", 30), "main window shows /res/index.html")
        langs = d.execute("return navigator.languages;")
        check(langs and langs[-1] == "en-US" and "C" not in langs, f"page languages with en-US fallback: {langs}")
        ok = wait_for(lambda: d.execute("return Intl.NumberFormat().format(1234.5);"), 5)
        check(bool(ok), f"number formatting works in the page ({ok!r})")

        shot = base64.b64decode(d.s("GET", "/screenshot"))
        w, h, ch, rows = png_pixels(shot)
        colours = set()
        for y in range(0, h, 7):
            row = rows[y]
            for x in range(0, w, 7):
                colours.add(row[x * ch:x * ch + 3])
        check(w >= 600 and h >= 400 and len(colours) > 8,
              f"screenshot of the page {w}x{h} has {len(colours)} colours (not uniform)")

        # Two help requests leave one help window, and one information window opens.
        d.bridge_call("show_help")
        check(d.bridge_result() == {"ok": None}, "show_help resolves to nothing")
        d.bridge_call("show_help")
        check(d.bridge_result() == {"ok": None}, "second show_help resolves")
        time.sleep(1.0)
        check(len(windows_named("Help")) == 1, f"one help window after two show_help ({len(windows_named('Help'))})")
        d.bridge_call("show_image_info")
        check(d.bridge_result() == {"ok": None}, "show_image_info resolves")
        check(bool(wait_for(lambda: windows_named("Image info"), 10)), "the information window opens")

        # Cancelling the dialog: "" and nothing changes.
        d.bridge_call("open_image_file")
        check(cancel_file_dialog(), "the file dialog appears")
        check(d.bridge_result() == {"ok": ""}, "cancelled dialog returns \"\"")
        check(main_title() == APP and not os.path.exists(e.settings), "cancel changes neither title nor settings")

        # The page's Ctrl+O reaches the shell's dialog, as a keyboard user opens a file.
        main_ids = windows_named(APP)
        if check(bool(main_ids), "main window found for the keyboard"):
            xdo("windowfocus", main_ids[0])
            time.sleep(0.5)
            xdo("key", "--clearmodifiers", "ctrl+o")
            check(cancel_file_dialog(), "Ctrl+O in the page opens the file dialog")
            time.sleep(0.5)

        # Opening through the real dialog, in a folder whose name holds a "%".
        path = fixtures["percent"]
        d.bridge_call("open_image_file")
        check(type_into_file_dialog(path), "path typed into the file dialog")
        check(d.bridge_result() == {"ok": md5(path)}, "open_image_file returns the MD5 of the path")
        check(wait_title(f"{APP} - {path}"), f"title names the opened file ({main_title()!r})")
        text = open(e.settings).read() if os.path.exists(e.settings) else ""
        folder = os.path.dirname(path).replace("%", "%%")
        check(f"[global]\ninitial_folder = {folder}\n" in text, f"settings hold the folder with %%: {text!r}")

        # A file that is not TQV: the alert, the no-document title, still the identifier.
        bad = fixtures["not_tqv"]
        d.bridge_call("open_image_file")
        check(type_into_file_dialog(bad), "bad path typed into the file dialog")
        alert = d.alert_text()
        check(bool(alert) and alert.startswith("Error: "), f"alert for a non-TQV file: {alert!r}")
        if alert:
            d.s("POST", "/alert/dismiss", {})
        check(d.bridge_result() == {"ok": md5(bad)}, "non-TQV open still returns the path's identifier")
        check(wait_title(APP), f"no-document title after the failed open ({main_title()!r})")

        # Closing the main window ends the process quickly, even with tiles on their way.
        pid = viewer_pid()
        url = d.s("GET", "/url")
        base = url.split("/res/")[0]
        check("key=" not in url, f"the page took the key out of its address ({url})")
        key = d.execute("return sessionStorage.getItem('tqv.key')")
        check(isinstance(key, str) and len(key) == 32, f"the window handed its page a key of 128 bits ({key!r})")
        meta_url = base + "/api/v1/image_metadata?doc_id=x"
        # The document is the no-document state here (the last open failed): with the key the
        # answer is that state's 500, never the refusal.
        for headers, want in (({}, 403), ({"X-TQV-Key": "0" * 32}, 403), ({"X-TQV-Key": key or ""}, 500)):
            try:
                status = urllib.request.urlopen(urllib.request.Request(meta_url, headers=headers), timeout=10).status
            except urllib.error.HTTPError as err:
                status = err.code
            check(status == want, f"the window's server answers {status} to {sorted(headers)} (wants {want})")
        d2 = None
        stop = time.monotonic() + 60
        import threading

        def hammer():
            while time.monotonic() < stop:
                try:
                    urllib.request.urlopen(urllib.request.Request(
                        base + "/api/v1/image_rgb_tile?doc_id=x&seqindex=0&reqpower=8&tilex=0&tiley=0",
                        headers={"X-TQV-Key": key or ""}), timeout=5).read()
                except Exception:  # noqa: BLE001 - the server goes away mid-request
                    return
        # A document to serve tiles from.
        d.bridge_call("open_image_file")
        type_into_file_dialog(path)
        d.bridge_result()
        threads = [threading.Thread(target=hammer, daemon=True) for _ in range(4)]
        for t in threads:
            t.start()
        time.sleep(1.0)
        t0 = time.monotonic()
        try:
            d.s("DELETE", "/window")
        except WebDriverError:
            pass
        gone = wait_for(lambda: pid and process_gone(pid), 5, 0.02)
        took = time.monotonic() - t0
        check(bool(gone) and took < 1.0, f"closing the window ends the process in {took:.2f} s while tiles are served")
        del d2
    finally:
        d.close()


def scenario_command_line(viewer, fixtures, root):
    print("file on the command line:", flush=True)
    e = Env(root, "home-cmdline")
    path = fixtures["plain"]
    d = start_driver(viewer, [path], e.env)
    try:
        check(wait_title(f"{APP} - {path}"), f"title names the file from the command line ({main_title()!r})")
        check(bool(wait_for(lambda: d.execute(
            "return document.readyState === 'complete' && document.body && "
            "!document.body.classList.contains('no-document');"), 20)), "the page shows the document")
        time.sleep(2.0)  # the page's own start-up must not take the file's name off the title
        check(main_title() == f"{APP} - {path}", f"title still names the file after the page started ({main_title()!r})")
    finally:
        d.close()

    print("a file in a folder whose name ends with a blank:", flush=True)
    e = Env(root, "home-blank")
    path = fixtures["blank"]
    d = start_driver(viewer, [path], e.env)
    try:
        check(wait_title(f"{APP} - {path}"), f"the file opens ({main_title()!r})")
        time.sleep(1.0)
        check(main_title() == f"{APP} - {path}", f"and stays open ({main_title()!r})")
        text = open(e.settings).read() if os.path.exists(e.settings) else ""
        check("initial_folder" not in text, f"the folder that cannot be stored is skipped: {text!r}")
        check(f"file1 = {path}" in text, f"what can be stored is: the file in the recent list ({text!r})")
    finally:
        d.close()

    print("a vanished file on the command line:", flush=True)
    e = Env(root, "home-vanished")
    # Quotes, a backslash and a line break in the name: the alert's script must carry them as text.
    gone = os.path.join(root, 'vanished "it\'s" \\ </script>\n.tqv')
    d = start_driver(viewer, [gone], e.env)
    try:
        alert = d.alert_text()
        check(bool(alert) and alert.startswith("Error: ") and gone in alert, f"alert for a missing file: {alert!r}")
        if alert:
            d.s("POST", "/alert/dismiss", {})
        check(wait_title(APP), f"no-document title after a missing file ({main_title()!r})")
        d.bridge_call("show_help")
        check(d.bridge_result() == {"ok": None}, "the window stays usable")
    finally:
        d.close()


def scenario_drop_and_unwritable(viewer, fixtures, root):
    print("dropped file, settings folder that cannot be written:", flush=True)
    e = Env(root, "home-drop")
    d = start_driver(viewer, [], e.env)
    try:
        check(wait_title(APP), "started")
        wait_for(lambda: page_ready(d) == "/res/index.html", 30)
        path = fixtures["plain"]
        # A file dropped on the window becomes a navigation to its file: address, which the shell
        # turns into an open; WebDriver's navigation takes the same road.
        try:
            d.s("POST", "/url", {"url": "file://" + path})
        except WebDriverError:
            pass
        check(wait_title(f"{APP} - {path}"), f"a dropped file is opened ({main_title()!r})")
        check(page_ready(d) == "/res/index.html", "the page stays in place")

        # The settings folder replaced by a file: storing fails after the open.
        folder = os.path.dirname(e.settings)
        shutil.rmtree(folder)
        with open(folder, "w") as f:
            f.write("blocker")
        d.bridge_call("open_image_file")
        type_into_file_dialog(fixtures["percent"])
        alert = d.alert_text()
        check(bool(alert) and alert.startswith("Error: ") and "settings" in alert,
              f"alert when the settings cannot be written: {alert!r}")
        if alert:
            d.s("POST", "/alert/dismiss", {})
        check(wait_title(APP), f"document closed again, no-document title ({main_title()!r})")
        check(open(folder).read() == "blocker", "nothing written in place of the settings folder")
    finally:
        d.close()


def write_settings(e, text):
    os.makedirs(os.path.dirname(e.settings), exist_ok=True)
    with open(e.settings, "w") as f:
        f.write(text)


def scenario_recent_files(viewer, fixtures, root):
    print("recent files:", flush=True)
    e = Env(root, "home-recent")
    plain, percent = fixtures["plain"], fixtures["percent"]
    doomed = os.path.join(root, "doomed.tqv")
    shutil.copyfile(plain, doomed)
    gone = os.path.join(root, "long-gone.tqv")
    # Left from earlier runs: one file that has gone since, one that is still there.
    write_settings(e, f"[global]\ninitial_folder = {root}\n\n[recent_files]\nfile1 = {gone}\nfile2 = {doomed}\n")
    d = start_driver(viewer, [], e.env)
    try:
        check(wait_title(APP), "started")
        wait_for(lambda: page_ready(d) == "/res/index.html", 30)
        d.bridge_call("recent_files")
        check(d.bridge_result() == {"ok": [doomed]}, "a file that no longer exists is dropped when listed")
        check(f"[recent_files]\nfile1 = {doomed}\n" in open(e.settings).read(), "and dropped from the settings")
        shown = wait_for(lambda: d.execute(
            "return [...document.querySelectorAll('#recent-list button')].map(b => b.dataset.path);"), 10)
        check(shown == [doomed], f"the start screen lists the recent file ({shown!r})")

        # Files opened (through the dialog and from the list) go to the head of the list.
        d.bridge_call("open_image_file")
        type_into_file_dialog(percent)
        check(d.bridge_result() == {"ok": md5(percent)}, "opened through the dialog")
        d.bridge_call("recent_files")
        check(d.bridge_result() == {"ok": [percent, doomed]}, "the opened file heads the list")
        text = open(e.settings).read()
        check(f"[recent_files]\nfile1 = {percent.replace('%', '%%')}\nfile2 = {doomed}\n" in text,
              f"paths stored with %% in a section of their own: {text!r}")

        # The page's "Open recent" menu opens an entry through the shell.
        items = wait_for(lambda: d.execute(
            "document.getElementById('btn-recent').click();"
            "const m = [...document.querySelectorAll('#recent-menu [role=menuitem]')];"
            "return m.length ? m.map(b => b.dataset.path) : null;"), 10)
        check(items == [percent, doomed], f"the Open recent menu lists the files ({items!r})")
        d.execute("document.querySelector('#recent-menu [data-path=\"' + CSS.escape(arguments[0]) + '\"]').click();",
                  doomed)
        check(wait_title(f"{APP} - {doomed}"), f"choosing a menu entry opens it ({main_title()!r})")
        check(bool(wait_for(lambda: d.execute(
            "return !document.body.classList.contains('no-document') && document.body.dataset.viewState;"), 20)),
            "the page shows the file chosen from the menu")

        # A listed file removed meanwhile: refused with the alert, the document stays open.
        os.remove(doomed)
        d.bridge_call("open_recent_file", path=doomed)
        alert = d.alert_text()
        check(bool(alert) and alert.startswith("Error: ") and doomed in alert, f"alert for a vanished file: {alert!r}")
        if alert:
            d.s("POST", "/alert/dismiss", {})
        check(d.bridge_result() == {"ok": ""}, "the vanished file gives no document")
        check(main_title() == f"{APP} - {doomed}", "the open document stays")
        d.bridge_call("recent_files")
        check(d.bridge_result() == {"ok": [percent]}, "and the vanished file leaves the list")

        # Only files of the list are opened this way.
        d.bridge_call("open_recent_file", path=plain)
        r = d.bridge_result()
        check(bool(r) and "err" in r and "not a recently opened file" in r["err"], f"a path not on the list: {r!r}")
    finally:
        d.close()


def installed_res(viewer):
    """The page folder the viewer uses: the installed one beside it, else the source tree's."""
    inst = os.path.join(os.path.dirname(viewer), "..", "share", "tqv-viewer", "res")
    return os.path.abspath(inst if os.path.isdir(inst) else os.path.join(os.path.dirname(__file__), "..", "..", "res"))


def scenario_early_keys(viewer, fixtures, root):
    print("keys before the page is ready:", flush=True)
    e = Env(root, "home-early")
    # A page that never gets ready (its script never runs) stands for the first moments of a start.
    res = os.path.join(root, "res-slow")
    shutil.copytree(installed_res(viewer), res)
    with open(os.path.join(res, "index.html"), "w") as f:
        f.write("<!doctype html><title>loading</title><p>loading</p>\n")
    d = start_driver(viewer, ["--res", res], e.env)
    try:
        check(wait_title(APP), "started")
        main_ids = wait_for(lambda: windows_named(APP), 10)
        if not check(bool(main_ids), "main window found"):
            return
        xdo("windowfocus", main_ids[0])
        time.sleep(0.5)
        xdo("key", "--clearmodifiers", "ctrl+o")
        check(type_into_file_dialog(fixtures["plain"]), "Ctrl+O opens the file dialog before the page is ready")
        check(wait_title(f"{APP} - {fixtures['plain']}"), f"and the chosen file is opened ({main_title()!r})")
        for key, title in (("F1", "Help"), ("ctrl+i", "Image info")):
            xdo("windowfocus", main_ids[0])
            time.sleep(0.3)
            xdo("key", "--clearmodifiers", key)
            check(bool(wait_for(lambda: windows_named(title), 10)), f"{key} opens the {title} window")
    finally:
        d.close()

    # The real page: a Ctrl+O pressed as soon as the window is there opens the dialog, and once
    # the page binds its keys, one Ctrl+O opens one dialog (not the shell's and the page's).
    e = Env(root, "home-early-real")
    d = start_driver(viewer, [], e.env)
    try:
        main_ids = wait_for(lambda: windows_named(APP), 10)
        if check(bool(main_ids), "main window shown"):
            xdo("windowfocus", main_ids[0])
            xdo("key", "--clearmodifiers", "ctrl+o")
            check(cancel_file_dialog(), "Ctrl+O at once after the window appears opens the dialog")
            wait_for(lambda: page_ready(d) == "/res/index.html", 30)
            time.sleep(1.0)
            check(not windows_named("Open"), "no second dialog")
            xdo("windowfocus", main_ids[0])
            time.sleep(0.3)
            xdo("key", "--clearmodifiers", "ctrl+o")
            check(cancel_file_dialog(), "Ctrl+O in the ready page opens the dialog")
            time.sleep(1.5)
            check(not windows_named("Open"), "one Ctrl+O, one dialog")
    finally:
        d.close()


def scenario_bad_start(viewer, root):
    print("start-up failures:", flush=True)
    e = Env(root, "home-damaged")
    os.makedirs(os.path.dirname(e.settings))
    with open(e.settings, "w") as f:
        f.write("initial_folder = /x\n[global]\n")
    r = subprocess.run([viewer], env=e.env, capture_output=True, text=True, timeout=30)
    check(r.returncode != 0 and "before any section" in r.stderr,
          f"damaged settings: exit {r.returncode}, stderr {r.stderr.strip()!r}")
    check(open(e.settings).read() == "initial_folder = /x\n[global]\n", "damaged settings left untouched")

    # A HOME that is unset or relative would put the settings where the process runs.
    cwd = os.path.join(root, "cwd-relative-home")
    os.makedirs(cwd)
    for home in ("relative-home", None):
        env = dict(os.environ)
        env.pop("HOME", None)
        if home:
            env["HOME"] = home
        r = subprocess.run([viewer], env=env, cwd=cwd, capture_output=True, text=True, timeout=30)
        check(r.returncode == 1 and "not an absolute path" in r.stderr,
              f"HOME {home!r}: exit {r.returncode}, stderr {r.stderr.strip()!r}")
    check(os.listdir(cwd) == [], f"nothing written where it runs: {os.listdir(cwd)}")

    e = Env(root, "home-port")
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", 8080))
            s.listen(1)
        except OSError:
            pass  # already taken by someone else: the same case
        t0 = time.monotonic()
        r = subprocess.run([viewer, "--debug"], env=e.env, capture_output=True, text=True, timeout=30)
        check(r.returncode != 0 and "8080" in r.stderr,
              f"port 8080 taken with --debug: exit {r.returncode} in {time.monotonic() - t0:.1f} s, "
              f"stderr {r.stderr.strip()!r}")


def scenario_panels_once(viewer, fixtures, root):
    # The shell's document event and the page's own start once raced: the panels of a Z-stack
    # were then built twice. Each launch must show each of them once.
    print("each panel once, launch after launch:", flush=True)
    count_js = ("return [document.querySelectorAll('#projection-details').length, "
                "document.querySelectorAll('#btn-ortho').length, document.querySelectorAll('#btn-split').length, "
                "document.querySelectorAll('.display-store').length, document.querySelectorAll('#btn-plate:not([hidden])').length];")
    for launch in range(3):
        e = Env(root, f"home-panels-{launch}")
        d = start_driver(viewer, [fixtures["plain"]], e.env)
        try:
            check(bool(wait_for(lambda: d.execute(
                "return !document.body.classList.contains('no-document') && "
                "document.body.dataset.viewState === 'ready' && !!document.querySelector('.display-store');"), 30)),
                f"launch {launch + 1}: the document is shown")
            time.sleep(1.5)  # anything late would have arrived by now
            counts = d.execute(count_js)
            check(counts == [1, 1, 1, 1, 0], f"launch {launch + 1}: projection, Ortho, Split, display buttons once, no plate button ({counts})")
        finally:
            d.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--viewer", required=True)
    ap.add_argument("--tqv", required=True)
    ap.add_argument("--only", help="run the scenarios whose name holds this text")
    a = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("window_test: no DISPLAY (run under xvfb-run)")
    viewer = os.path.abspath(a.viewer)
    root = tempfile.mkdtemp(prefix="tqv-window-")
    try:
        fixtures = {}
        os.makedirs(os.path.join(root, "50%done"))
        os.makedirs(os.path.join(root, "ends with a blank "))
        for key, rel in (("plain", "cells.tqv"), ("percent", "50%done/cells.tqv"), ("blank", "ends with a blank /cells.tqv")):
            p = os.path.join(root, rel)
            subprocess.run([a.tqv, "demo", "--width", "256", "--height", "256", "--frames-t", "2", "--planes-z", "3", p],
                           check=True, stdout=subprocess.DEVNULL)
            fixtures[key] = p
        fixtures["not_tqv"] = os.path.join(root, "notes.tqv")
        with open(fixtures["not_tqv"], "w") as f:
            f.write("these are notes, not an image\n" * 10)

        scenarios = [
            ("bad_start", lambda: scenario_bad_start(viewer, root)),
            ("command_line", lambda: scenario_command_line(viewer, fixtures, root)),
            ("panels_once", lambda: scenario_panels_once(viewer, fixtures, root)),
            ("start_dialog_windows", lambda: scenario_start_dialog_windows(viewer, fixtures, root)),
            ("drop_and_unwritable", lambda: scenario_drop_and_unwritable(viewer, fixtures, root)),
            ("recent_files", lambda: scenario_recent_files(viewer, fixtures, root)),
            ("early_keys", lambda: scenario_early_keys(viewer, fixtures, root)),
        ]
        for name, run in scenarios:
            if not a.only or a.only in name:
                run()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if FAILURES:
        print(f"window tests: {len(FAILURES)} failed", flush=True)
        sys.exit(1)
    print("window tests: all passed", flush=True)


if __name__ == "__main__":
    main()
