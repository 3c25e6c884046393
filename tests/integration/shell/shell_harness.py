"""Helpers for the shell's tests: an X server (Xvfb) with an optional window manager (openbox), a
private session bus, the test host in a private home, its report file, and screenshots."""
import atexit
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

REPO = Path(os.environ.get("TALVEX_SOURCE_DIR") or Path(__file__).resolve().parents[3])
BUILD = Path(os.environ.get("TALVEX_BUILD_DIR") or REPO / "build")
HOST = BUILD / "talvex-shell-testhost"
NEXT_HOST = BUILD / "talvex-shell-testhost-next"
BACKGROUND = (10, 12, 16)
PAINT = (0x2E, 0x8B, 0x57)  # the test page's painted block


_open = []  # everything started here, closed at exit if a test could not close it


def _close_leftovers():
    for thing in reversed(_open):
        try:
            thing.close()
        except Exception:  # noqa: BLE001 - best effort at exit
            pass


atexit.register(_close_leftovers)


def wait_for(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Display:
    """Xvfb on a free display number, and openbox on it when `wm` is set."""

    def __init__(self, wm=True):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.wm = None
        _open.append(self)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"
        if wm:
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: "window id" in self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]), 10,
                     what="openbox")

    def env(self):
        return {**os.environ, "DISPLAY": self.name}

    def x(self, argv, check=False):
        result = subprocess.run(argv, env=self.env(), capture_output=True, text=True)
        if check and result.returncode != 0:
            raise AssertionError(f"{argv} failed: {result.stderr}")
        return result.stdout

    def windows_of(self, pid):
        """A process's normal application windows (not its client leader, not short-lived helpers)."""
        ids = self.x(["xdotool", "search", "--pid", str(pid)]).split()
        return [w for w in ids if "_NET_WM_WINDOW_TYPE_NORMAL" in self.x(["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"])]

    def info(self, window):
        """xwininfo's fields as a dict: 'Absolute upper-left X', 'Width', 'Map State', ..."""
        result = subprocess.run(["xwininfo", "-id", window], env=self.env(), capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(f"xwininfo -id {window}: {result.stderr.strip()}")
        fields = {}
        for line in result.stdout.splitlines():
            key, sep, value = line.strip().partition(": ")
            if sep:
                fields[key] = value.strip()
        return fields

    def title(self, window):
        return self.x(["xdotool", "getwindowname", window]).strip()

    def active_window(self):
        return self.x(["xdotool", "getactivewindow"]).strip()

    def screenshot(self, window):
        """The window's content as (width, height, rgb bytes)."""
        info = self.info(window)
        x, y = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
        w, h = int(info["Width"]), int(info["Height"])
        data = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "ppm:-"],
                              env=self.env(), capture_output=True, check=True).stdout
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+\d+\s", data)
        return int(header[1]), int(header[2]), data[header.end():]

    def close(self):
        for proc in (self.wm, self.xvfb):
            if proc and proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=10)
        if self in _open:
            _open.remove(self)


def share_of(image, colour, x0=0, x1=None, tolerance=3):
    """Fraction of the pixels in columns x0..x1 that match `colour`."""
    width, height, pixels = image
    x1 = width if x1 is None else x1
    match = total = 0
    for row in range(0, height, 4):
        base = row * width * 3
        for col in range(x0, x1, 4):
            r, g, b = pixels[base + col * 3: base + col * 3 + 3]
            total += 1
            if abs(r - colour[0]) <= tolerance and abs(g - colour[1]) <= tolerance and abs(b - colour[2]) <= tolerance:
                match += 1
    return match / total


class SessionBus:
    def __init__(self, folder):
        self.address = f"unix:path={folder}/bus"
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      "--address", self.address, "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        _open.append(self)
        self.proc.stdout.readline()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        if self in _open:
            _open.remove(self)


class Home:
    """A private user: home, runtime and cache folders, and an xdg-open that records its arguments."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="talvex-shell-"))
        for name in ("home", "run", "cache", "bin"):
            (self.root / name).mkdir()
        (self.root / "run").chmod(0o700)
        self.opened = self.root / "opened.txt"
        opener = self.root / "bin" / "xdg-open"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened}"\n')
        opener.chmod(0o755)

    def env(self, display, bus=None):
        env = {**(display.env() if display else os.environ), "HOME": str(self.root / "home"), "XDG_RUNTIME_DIR": str(self.root / "run"),
               "XDG_CACHE_HOME": str(self.root / "cache"), "XDG_CONFIG_HOME": str(self.root / "home" / ".config"),
               "XDG_DATA_HOME": str(self.root / "home" / ".local" / "share"),
               "XDG_STATE_HOME": str(self.root / "home" / ".local" / "state"),
               "PATH": f"{self.root / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}", "NO_AT_BRIDGE": "1"}
        if not display:
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        else:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def opened_urls(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def remove(self):
        # The web processes of a launcher that was just killed may still write its storage for a
        # moment and make the folders again: they are removed again until they stay gone.
        for _ in range(6):
            shutil.rmtree(self.root, ignore_errors=True)
            time.sleep(0.1)
            if not self.root.exists():
                return


class Launcher:
    """One run of a test host; `query` selects the test page's scenario."""

    def __init__(self, home, display, query="", bus=None, binary=HOST, extra_env=None, report=None):
        self.display = display
        self.report_path = report or home.root / f"report-{time.monotonic_ns()}.jsonl"
        env = home.env(display, bus)
        env.update({"TALVEX_TESTHOST_REPORT": str(self.report_path), "TALVEX_TESTHOST_QUERY": query})
        env.update(extra_env or {})
        self.log = open(home.root / "launcher.log", "ab")
        self.proc = subprocess.Popen([str(binary)], env=env, stdout=self.log, stderr=self.log)
        _open.append(self)

    def reports(self):
        if not self.report_path.exists():
            return []
        return [json.loads(line) for line in self.report_path.read_text().splitlines() if line]

    def wait_report(self, step, count=1, timeout=30):
        def found():
            hits = [r for r in self.reports() if r.get("step") == step]
            return hits if len(hits) >= count else None
        return wait_for(found, timeout, what=f"report step {step!r}")[count - 1]

    def window(self, timeout=20):
        """The one window, once it has stayed the only one for a moment (GTK makes short-lived helpers)."""
        def settled():
            first = self.display.windows_of(self.proc.pid)
            if len(first) != 1:
                return None
            time.sleep(0.3)
            return first[0] if self.display.windows_of(self.proc.pid) == first else None
        return wait_for(settled, timeout, what="the window")

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def close_by_window_manager(self, window, attempts=3):
        """Asks the window manager to close the window (Alt+F4 on the activated window) and returns
        the exit status. On a busy machine a key sent while the window is still being activated can
        be lost, so it is sent again while the process keeps running."""
        for attempt in range(attempts):
            self.display.x(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"])
            try:
                return self.proc.wait(timeout=5 if attempt + 1 < attempts else 15)
            except subprocess.TimeoutExpired:
                if attempt + 1 == attempts:
                    raise
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.log.close()
        if self in _open:
            _open.remove(self)

    close = stop


class Stack:
    """The local service stack (dev/stack) in a fresh folder."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="talvex-shell-stack-"))
        _open.append(self)
        result = subprocess.run([str(REPO / "dev" / "stack"), "up", "--dir", str(self.dir), "--build-dir", str(BUILD)],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"dev/stack up failed: {result.stderr}")
        self.info = json.loads((self.dir / "stack.json").read_text())

    def cdn_requests(self, fragment):
        """Lines of the CDN's access log that mention `fragment`."""
        log = Path(self.info["logs"]) / "cdn-access.log"
        return [line for line in log.read_text().splitlines() if fragment in line] if log.exists() else []

    def close(self):
        subprocess.run([str(REPO / "dev" / "stack"), "down", "--dir", str(self.dir)], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)
        if self in _open:
            _open.remove(self)


def launcher_version():
    settings = json.loads((BUILD / "generated" / "interface_settings.json").read_text())
    return settings["VERSION"]
