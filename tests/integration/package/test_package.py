#!/usr/bin/env python3
"""The Debian package: built with CPack from the build folder into a scratch folder, installed into
a scratch root with `dpkg --root` (the machine's own package database is never touched), checked
with desktop-file-validate, appstreamcli and lintian, and the installed launcher started from that
root under Xvfb with a private home."""
import configparser
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shell"))
from shell_harness import BUILD, Display, Home, Launcher, wait_for  # noqa: E402

APP_ID = "com.talvex.launcher"
SOURCE = Path(__file__).resolve().parents[3]
PACKAGE = "talvex-launcher"


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=240, **kwargs)


def png_size(path):
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", header[16:24])


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="talvex-package-"))
        built = run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(cls.scratch / "out")])
        if built.returncode != 0:
            raise AssertionError(f"cpack failed:\n{built.stdout}\n{built.stderr}")
        debs = list((cls.scratch / "out").glob(f"{PACKAGE}_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        # An empty package database of its own: dpkg --root installs into the scratch root only.
        cls.root = cls.scratch / "root"
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            (cls.root / folder).mkdir(parents=True)
        for name in ("status", "available"):
            (cls.root / "var/lib/dpkg" / name).touch()
        # dpkg looks for ldconfig and start-stop-daemon on PATH, which a normal user's lacks.
        dpkg_env = dict(os.environ, PATH=os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin")
        installed = run(["dpkg", f"--root={cls.root}", "--log=/dev/null", "--force-depends", "--force-not-root",
                         "-i", str(cls.deb)], env=dpkg_env)
        if installed.returncode != 0:
            raise AssertionError(f"dpkg --root failed:\n{installed.stdout}\n{installed.stderr}")
        cls.usr = cls.root / "usr"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", str(self.deb), name]).stdout.strip()

    def desktop_entry(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(self.usr / "share/applications" / f"{APP_ID}.desktop")
        return entry["Desktop Entry"]

    def test_contents_and_dependencies(self):
        self.assertTrue((self.usr / "bin" / PACKAGE).stat().st_mode & 0o111)
        entry = self.desktop_entry()
        self.assertEqual(entry["Exec"], PACKAGE)
        self.assertEqual(entry["Icon"], APP_ID)
        icons = self.usr / "share/icons/hicolor"
        self.assertIn("<svg", (icons / "scalable/apps" / f"{APP_ID}.svg").read_text())
        for size in (48, 128, 256):
            self.assertEqual(png_size(icons / f"{size}x{size}/apps" / f"{APP_ID}.png"), (size, size))
        self.assertTrue((self.usr / "share/metainfo" / f"{APP_ID}.metainfo.xml").exists())
        # dpkg-shlibdeps named real packages: every one of them is installed on this machine.
        depends = [re.split(r"[ (]", item.strip())[0] for item in self.field("Depends").split(",")]
        for expected in ("libc6", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4"):
            self.assertIn(expected, depends)
        for package in depends:
            status = run(["dpkg-query", "-W", "-f", "${Status}", package]).stdout
            self.assertIn("installed", status, package)
        # The programs it runs, and a keyring that keeps the sign-in, are recommended.
        recommends = [item.strip() for item in self.field("Recommends").split(",")]
        for expected in ("bubblewrap", "xdg-dbus-proxy", "xdg-utils", "gnome-keyring | kwalletmanager"):
            self.assertIn(expected, recommends)
        # The executable needs nothing that is not packaged.
        self.assertNotIn("not found", run(["ldd", str(self.usr / "bin" / PACKAGE)]).stdout)

    def test_version_option_prints_the_version_without_a_display(self):
        answered = run([str(self.usr / "bin" / PACKAGE), "--version"], env={"PATH": "/usr/bin:/bin"})
        self.assertEqual((answered.returncode, answered.stdout, answered.stderr), (0, "Talvex Launcher 0.16.5\n", ""))

    def test_executable_is_hardened_and_embeds_the_interface(self):
        binary = self.usr / "bin" / PACKAGE
        header = run(["readelf", "-hW", str(binary)]).stdout
        segments = run(["readelf", "-lW", str(binary)]).stdout
        dynamic = run(["readelf", "-dW", str(binary)]).stdout
        imports = run(["nm", "-D", "--undefined-only", str(binary)]).stdout
        for what, holds in [
            ("position-independent", "DYN (Position-Independent Executable file)" in header),
            ("read-only relocations", "GNU_RELRO" in segments),
            ("bound at start-up", re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic) is not None),
            ("stack protector", "__stack_chk_fail" in imports),
            ("checked libc calls", re.search(r"__\w+_chk@", imports) is not None),
        ]:
            with self.subTest(what):
                self.assertTrue(holds)
        # The real interface, not the shell tests' page.
        content = binary.read_bytes()
        self.assertIn(b'<div id="root"></div>', content)
        self.assertNotIn(b'<a id="external" href="https://example.invalid/clicked-link">', content)

    def test_copyright_names_every_bundled_npm_package(self):
        copyright_text = (self.usr / "share/doc" / PACKAGE / "copyright").read_text()
        lock = json.loads((SOURCE / "interface/package-lock.json").read_text())
        shipped = {path.removeprefix("node_modules/"): entry for path, entry in lock["packages"].items()
                   if path.startswith("node_modules/") and not entry.get("dev")}
        self.assertIn("react-dom", shipped)
        for name, entry in shipped.items():
            with self.subTest(name):
                self.assertIn(f"interface/node_modules/{name}/*", copyright_text)
                self.assertIn(f"{name} {entry['version']}", copyright_text)

    def test_validators_and_lintian(self):
        desktop = run(["desktop-file-validate", str(self.usr / "share/applications" / f"{APP_ID}.desktop")])
        self.assertEqual((desktop.returncode, desktop.stdout + desktop.stderr), (0, ""))
        metainfo = run(["appstreamcli", "validate", "--no-net", "--pedantic",
                        str(self.usr / "share/metainfo" / f"{APP_ID}.metainfo.xml")])
        self.assertEqual(metainfo.returncode, 0, metainfo.stdout + metainfo.stderr)
        text = (self.usr / "share/metainfo" / f"{APP_ID}.metainfo.xml").read_text()
        self.assertIn("<caption>", text)
        self.assertIn('<release version="0.16.5"', text)
        # lintian leaves a cache file in the temporary folder: give it the scratch folder's.
        lintian = run(["lintian", "--no-tag-display-limit", str(self.deb)],
                      env={**os.environ, "TMPDIR": str(self.scratch)})
        errors = [line for line in lintian.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], lintian.stdout)

    def test_installed_launcher_starts_under_xvfb_and_its_window_matches_the_entry(self):
        display = Display(wm=True)
        home = Home()
        launcher = Launcher(home, display, binary=self.usr / "bin" / PACKAGE)
        try:
            window = launcher.window(timeout=30)
            self.assertEqual(display.title(window), "Talvex Launcher")
            # The dock groups the window under the entry: StartupWMClass is one of its WM_CLASS names.
            wm_class = display.x(["xprop", "-id", window, "WM_CLASS"])
            names = re.findall(r'"([^"]*)"', wm_class)
            self.assertIn(self.desktop_entry()["StartupWMClass"], names)
            log = home.root / "home/.local/state/talvex/logs/launcher.log"
            started = wait_for(lambda: log.exists() and "Talvex Launcher 0.16.5 starting" in log.read_text(), 10,
                               what="the start-up record")
            self.assertTrue(started)
            self.assertNotIn(str(home.root), log.read_text())  # the home folder is redacted
            self.assertFalse((home.root / "home/Library").exists())  # the XDG folders only
            self.assertIsNone(launcher.proc.poll())
        finally:
            launcher.stop()
            home.remove()
            display.close()


if __name__ == "__main__":
    unittest.main()
