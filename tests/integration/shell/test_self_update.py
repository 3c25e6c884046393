#!/usr/bin/env python3
"""Self-update of an installed launcher against the local stack's feed: the good update is
installed and restarted into; one signed with another key changes nothing."""
import json
import shutil
import subprocess
import time
import unittest

from shell_harness import HOST, NEXT_HOST, Display, Home, Launcher, Stack, launcher_version


def next_patch(version):
    major, minor, patch = version.split(".")[:3]
    return f"{major}.{minor}.{int(patch) + 1}"


class SelfUpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display(wm=False)
        cls.stack = Stack()
        cls.current = launcher_version()
        cls.next = next_patch(cls.current)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()
        cls.display.close()

    def setUp(self):
        self.home = Home()
        self.installed = self.home.root / "opt" / "talvex" / "talvex-launcher"
        self.installed.parent.mkdir(parents=True)
        shutil.copy2(HOST, self.installed)

    def tearDown(self):
        self.home.remove()

    def publish(self, name, secret_key):
        """Offers the next version's launcher as feed `name`; returns the feed URL."""
        artifact = self.home.root / "artifact" / "talvex-launcher"
        artifact.parent.mkdir(exist_ok=True)
        shutil.copy2(NEXT_HOST, artifact)
        info = self.stack.info
        root = f"{info['releaseRoot']}/cases/{name}"
        base = f"{info['cdn']}/cases/{name}"
        subprocess.run([info["releaseBuilder"], "feed", "--out", root, "--cdn-url", base, "--version", self.next,
                        "--artifact", str(artifact), "--secret-key", secret_key], check=True, capture_output=True)
        return base + "/launcher/latest.json"

    def start(self, feed_url):
        return Launcher(self.home, self.display, "scenario=update&install=1", binary=self.installed,
                        extra_env={"TALVEX_TESTHOST_FEED_URL": feed_url,
                                   "TALVEX_TESTHOST_FEED_KEY": self.stack.info["feedPublicKey"]})

    def test_a_good_update_is_installed_and_restarted_into(self):
        launcher = self.start(self.publish("good", self.stack.info["feedSecretKeyFile"]))
        try:
            first = launcher.wait_report("check")
            self.assertEqual(first["version"], {"ok": self.current})
            offer = first["check"]["ok"]
            self.assertEqual((offer["currentVersion"], offer["version"]), (self.current, self.next))

            install = launcher.wait_report("install", timeout=60)
            size = NEXT_HOST.stat().st_size
            self.assertEqual(install["installed"], {"ok": None})
            self.assertEqual(install["kinds"], ["Started", "Progress", "Finished"])
            self.assertEqual(install["started"], {"event": "Started", "contentLength": size})
            self.assertEqual(install["received"], size)

            after = launcher.wait_report("check", count=2, timeout=60)
            self.assertEqual(after["version"], {"ok": self.next}, "the restarted launcher is the new build")
            self.assertEqual(after["check"], {"ok": None}, "the feed's version is now the running one")
            self.assertIsNone(launcher.proc.poll(), "restarted in place, the same process")
            self.assertEqual(self.installed.read_bytes(), NEXT_HOST.read_bytes())
            self.assertEqual(sorted(p.name for p in self.installed.parent.iterdir()), ["talvex-launcher"])
        finally:
            launcher.stop()

    def test_an_update_signed_with_another_key_changes_nothing(self):
        keys = subprocess.run([self.stack.info["releaseBuilder"], "keygen", "--key-dir", str(self.home.root / "keys")],
                              check=True, capture_output=True, text=True)
        launcher = self.start(self.publish("other-key", json.loads(keys.stdout)["secretKeyFile"]))
        try:
            self.assertEqual(launcher.wait_report("check")["check"]["ok"]["version"], self.next)
            install = launcher.wait_report("install", timeout=60)
            self.assertTrue(install["installed"]["error"].startswith(
                "update signature rejected: signature was made with key "), install)
            time.sleep(1)
            self.assertEqual(len([r for r in launcher.reports() if r["step"] == "check"]), 1, "no restart")
            self.assertIsNone(launcher.proc.poll())
            self.assertEqual(self.installed.read_bytes(), HOST.read_bytes())
            self.assertEqual(sorted(p.name for p in self.installed.parent.iterdir()), ["talvex-launcher"])
        finally:
            launcher.stop()


if __name__ == "__main__":
    unittest.main()
