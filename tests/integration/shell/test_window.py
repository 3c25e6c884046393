#!/usr/bin/env python3
"""The launcher window under Xvfb and openbox: its settings, first paint, the bridge, navigation,
local storage, closing, a second start with and without a session bus, and the dock signals."""
import subprocess
import time
import unittest
import urllib.parse

from shell_harness import (BACKGROUND, HOST, PAINT, Display, Home, Launcher, SessionBus, Stack, launcher_version,
                           share_of, wait_for)


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display(wm=True)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.home = Home()
        self.launchers = []
        self.buses = []

    def tearDown(self):
        for launcher in self.launchers:
            launcher.stop()
        for bus in self.buses:
            bus.close()
        self.home.remove()

    def start(self, query, **kwargs):
        launcher = Launcher(self.home, self.display, query, **kwargs)
        self.launchers.append(launcher)
        return launcher

    def bus(self):
        bus = SessionBus(self.home.root)
        self.buses.append(bus)
        return bus

    def map_state(self, window):
        return self.display.info(window)["Map State"]

    def test_window_is_centred_titled_and_resizable_down_to_its_minimum(self):
        launcher = self.start("scenario=window")
        window = launcher.window()
        launcher.wait_report("ready")
        info = self.display.info(window)
        self.assertEqual((info["Width"], info["Height"]), ("1024", "680"))
        self.assertEqual(info["Map State"], "IsViewable")
        left, top = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
        self.assertLessEqual(abs(left + 512 - 640), 2, "horizontally centred on the 1280 × 800 screen")
        self.assertTrue(60 <= top <= 100, f"vertically centred below the title bar, top {top}")
        self.assertEqual(self.display.title(window), "Talvex Launcher")
        hints = self.display.x(["xprop", "-id", window, "WM_NORMAL_HINTS"])
        self.assertIn("minimum size: 1024 by 680", hints)
        self.assertNotIn("maximum size", hints)
        self.display.x(["xdotool", "windowsize", window, "1200", "760"])
        wait_for(lambda: (self.display.info(window)["Width"], self.display.info(window)["Height"]) == ("1200", "760"), 5,
                 what="the window to grow")
        self.display.x(["xdotool", "windowsize", window, "700", "500"])
        time.sleep(0.5)
        info = self.display.info(window)
        self.assertGreaterEqual((int(info["Width"]), int(info["Height"])), (1024, 680), "never below the minimum")

    def test_minimum_size_grows_with_the_text_scale(self):
        # 108 dpi is a 112.5 % text scale: the minimum (and the first size) is 1152 × 765.
        # GTK reads the desktop's DPI from the X resources when no settings daemon runs.
        self.display.x(["xprop", "-root", "-format", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", "Xft.dpi:\t108\n"])
        self.addCleanup(self.display.x, ["xprop", "-root", "-remove", "RESOURCE_MANAGER"])
        launcher = self.start("scenario=window")
        window = launcher.window()
        launcher.wait_report("ready")
        hints = self.display.x(["xprop", "-id", window, "WM_NORMAL_HINTS"])
        self.assertIn("minimum size: 1152 by 765", hints)
        info = self.display.info(window)
        self.assertEqual((info["Width"], info["Height"]), ("1152", "765"))

    def test_background_shows_before_the_page_paints(self):
        launcher = self.start("scenario=basic&paint=3000")
        window = launcher.window()
        wait_for(lambda: self.map_state(window) == "IsViewable", 10, what="the window to map")
        early = self.display.screenshot(window)
        self.assertGreater(share_of(early, BACKGROUND), 0.98, "the window shows RGB(10,12,16) before the page paints")
        painted = wait_for(lambda: (lambda shot: shot if share_of(shot, PAINT, 512) > 0.98 else None)(
            self.display.screenshot(window)), 15, interval=0.3, what="the page's paint")
        self.assertGreater(share_of(painted, BACKGROUND, 0, 512), 0.98)

    def test_bridge_answers_and_delivers_events_in_order(self):
        launcher = self.start("scenario=basic&title=" + urllib.parse.quote("Bridge checked"))
        report = launcher.wait_report("bridge")
        self.assertEqual(report["version"], {"ok": launcher_version()})
        self.assertEqual(report["emitted"], {"ok": 200})
        self.assertEqual(report["first"], list(range(200)), "events from a runtime thread arrive in order")
        self.assertEqual(report["second"], list(range(200)), "every listener gets every event")
        self.assertEqual(report["unknown"], {"error": "unknown command: no_such_command"})
        self.assertEqual(report["refused"],
                         {"error": "platform.window_minimize is not allowed: it is not on the launcher's permission list"})
        self.assertEqual(report["badArgument"],
                         {"error": "invalid argument 'title' of command platform.window_set_title: expected a string"})
        self.assertEqual(report["badUrl"], {"error": "refusing to open file:///etc/passwd: only http, https and mailto URLs"})
        self.assertEqual(report["clipboard"], "ok")
        self.assertEqual(report["notification"], "granted")
        window = launcher.window()
        wait_for(lambda: self.display.title(window) == "Bridge checked", 10, what="the title set by the page")

    def test_local_storage_survives_closing_and_restarting(self):
        first = self.start("scenario=storage")
        self.assertEqual(first.wait_report("storage")["before"], 0)
        self.assertEqual(first.close_by_window_manager(first.window()), 0)

        second = self.start("scenario=storage&restart_at=1")
        self.assertEqual(second.wait_report("storage")["before"], 1)
        self.assertEqual(second.wait_report("storage", count=2)["before"], 2, "the write just before the restart is kept")
        self.assertIsNone(second.proc.poll(), "the restart replaced the process image, same process")

    def test_closing_the_window_ends_the_process(self):
        for how in ("platform", "command", "wm"):
            with self.subTest(how=how):
                launcher = self.start(f"scenario=close&how={how}")
                launcher.wait_report("ready")
                if how == "wm":
                    self.assertEqual(launcher.close_by_window_manager(launcher.window()), 0)
                else:
                    self.assertEqual(launcher.wait_exit(), 0)

    def test_second_start_hands_over_and_reveals_the_window(self):
        for with_bus in (False, True):
            for hidden_by in ("minimise", "hide"):
                with self.subTest(bus=with_bus, hidden_by=hidden_by):
                    bus = self.bus() if with_bus else None
                    first = self.start("scenario=window" + ("&hide=1" if hidden_by == "hide" else ""), bus=bus)
                    window = first.window()
                    first.wait_report("ready")
                    if hidden_by == "minimise":
                        self.display.x(["xdotool", "windowminimize", "--sync", window])
                    wait_for(lambda: self.map_state(window) == "IsUnMapped", 10, what="the window to go")

                    began = time.monotonic()
                    second = subprocess.run([str(first.proc.args[0])], env=self.home.env(self.display, bus),
                                            capture_output=True, timeout=30)
                    self.assertEqual(second.returncode, 0, second.stderr)
                    self.assertLess(time.monotonic() - began, 5)
                    wait_for(lambda: self.map_state(window) == "IsViewable", 10, what="the window to come back")
                    wait_for(lambda: self.display.active_window() == window, 10, what="the window to get focus")
                    self.assertEqual(self.display.windows_of(first.proc.pid), [window])
                    self.assertIsNone(first.proc.poll())
                    first.stop()
                    if bus:
                        bus.close()
                        self.buses.remove(bus)

    def test_a_reopen_request_reveals_the_window(self):
        bus = self.bus()
        launcher = self.start("scenario=window", bus=bus)
        window = launcher.window()
        launcher.wait_report("ready")
        self.display.x(["xdotool", "windowminimize", "--sync", window])
        wait_for(lambda: self.map_state(window) == "IsUnMapped", 10, what="the window to go")
        env = {**self.home.env(self.display, bus)}
        subprocess.run(["gdbus", "call", "--session", "--dest", "com.talvex.launcher", "--object-path",
                        "/com/talvex/launcher", "--method", "org.gtk.Application.Activate", "{}"],
                       env=env, check=True, capture_output=True, timeout=30)
        wait_for(lambda: self.map_state(window) == "IsViewable", 10, what="the window to come back")
        wait_for(lambda: self.display.active_window() == window, 10, what="the window to get focus")

    def test_progress_and_attention_reach_the_dock_and_the_window(self):
        bus = self.bus()
        monitor = subprocess.Popen(["dbus-monitor", "--address", bus.address,
                                    "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            time.sleep(0.3)
            launcher = self.start("scenario=window&signals=1", bus=bus)
            window = launcher.window()
            launcher.wait_report("progress")
            self.display.x(["xdotool", "windowminimize", "--sync", window])
            launcher.wait_report("attention")
            wait_for(lambda: "urgency" in self.display.x(["xprop", "-id", window, "WM_HINTS"]).lower(), 5,
                     what="the urgency hint")
            subprocess.run([str(launcher.proc.args[0])], env=self.home.env(self.display, bus), timeout=30, check=True)
            wait_for(lambda: self.display.active_window() == window, 10, what="focus after the second start")
            wait_for(lambda: "urgency" not in self.display.x(["xprop", "-id", window, "WM_HINTS"]).lower(), 5,
                     what="urgency to clear on focus")
            time.sleep(0.3)
        finally:
            monitor.terminate()
        signals = [block for block in monitor.communicate(timeout=10)[0].split("signal ")
                   if "member=Update" in block]
        self.assertGreaterEqual(len(signals), 3, signals)
        for block in signals:
            self.assertIn('string "application://com.talvex.launcher.desktop"', block)
        progress, urgent, cleared = signals[0], signals[1], signals[-1]
        self.assertIn("double 0.42", progress)
        self.assertRegex(progress, r'"progress-visible"\s+variant\s+boolean true')
        self.assertRegex(urgent, r'"urgent"\s+variant\s+boolean true')
        self.assertRegex(cleared, r'"urgent"\s+variant\s+boolean false')
        self.assertRegex(cleared, r'"progress-visible"\s+variant\s+boolean true')


class StartUpFailureTest(unittest.TestCase):
    def test_without_a_display_start_up_fails_with_one_line(self):
        home = Home()
        try:
            result = subprocess.run([str(HOST)], env=home.env(None), capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr, "Talvex Launcher failed to start: cannot open display (DISPLAY is not set)\n")
            self.assertEqual(result.stdout, "")
        finally:
            home.remove()

    def test_a_sandbox_that_cannot_start_is_explained_in_a_dialog(self):
        if subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode != 0:
            self.skipTest("no private mount namespace here to put a refusing bubblewrap in place")
        display, home = Display(wm=True), Home()
        launcher = None
        try:
            refusal = "bwrap: No permissions to creating new namespace, likely because the kernel does not allow it."
            fake = home.root / "bwrap"
            fake.write_text(f"#!/bin/sh\necho '{refusal}' >&2\nexit 1\n")
            fake.chmod(0o755)
            # The launcher with that bubblewrap where the web view starts it from (the same pid all along).
            wrapper = home.root / "launcher-with-refusing-sandbox"
            wrapper.write_text("#!/bin/sh\nexec unshare -m --propagation private sh -c "
                               f"'mount --bind \"$1\" /usr/bin/bwrap && exec \"$2\"' sh '{fake}' '{HOST}'\n")
            wrapper.chmod(0o755)
            launcher = Launcher(home, display, "scenario=window", binary=wrapper)

            def dialog():
                for window in display.x(["xdotool", "search", "--pid", str(launcher.proc.pid)]).split():
                    if "_NET_WM_WINDOW_TYPE_DIALOG" in display.x(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"]):
                        return window
                return None
            window = wait_for(dialog, 20, what="the dialog")
            self.assertEqual(display.title(window), "Talvex Launcher")
            self.assertEqual(display.windows_of(launcher.proc.pid), [], "no launcher window beside the dialog")
            log = home.root / "home/.local/state/talvex/logs/launcher.log"
            reason = f"the web view's sandbox cannot start: /usr/bin/bwrap cannot start a sandbox: {refusal}"
            self.assertIn(reason, log.read_text())
            display.x(["xdotool", "windowactivate", "--sync", window, "key", "Return"], check=True)
            self.assertEqual(launcher.wait_exit(), 1)  # an error exit, not the toolkit's abort (SIGTRAP)
            launcher.log.flush()
            self.assertIn(f"Talvex Launcher failed to start: {reason}\n", (home.root / "launcher.log").read_text())
        finally:
            if launcher:
                launcher.stop()
            home.remove()
            display.close()


class NavigationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display(wm=True)
        cls.stack = Stack()

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()
        cls.display.close()

    def test_the_page_cannot_leave_and_clicked_links_open_in_the_browser(self):
        home = Home()
        outside = self.stack.info["cdn"] + "/outside-page"
        launcher = Launcher(home, self.display, "scenario=navigate&outside=" + urllib.parse.quote(outside, safe=""))
        try:
            start = launcher.wait_report("start")
            after = launcher.wait_report("after")
            self.assertEqual(after["href"], start["href"], "location, iframe and window.open did not leave the page")
            self.assertEqual(after["open"], {"ok": None})
            self.assertEqual(home.opened_urls(), [outside + "?opened"], "only the explicit open reached the opener")
            window = launcher.window()
            self.display.x(["xdotool", "mousemove", "--window", window, "200", "300", "click", "1"])
            wait_for(lambda: "https://example.invalid/clicked-link" in home.opened_urls(), 10, what="the clicked link")
            time.sleep(0.5)
            self.assertEqual(self.stack.cdn_requests("/outside-page"), [], "no request left the web view")
            self.assertIsNone(launcher.proc.poll())
        finally:
            launcher.stop()
            home.remove()


if __name__ == "__main__":
    unittest.main()
