#!/usr/bin/python3
"""The application on a real desktop: Debian's xfce4-panel, whose status tray runs the
StatusNotifierWatcher, and dunst as the notification daemon, on the suite's Xvfb display and a
session bus of the test's own that starts no service by itself (tests/gui/session-bus.conf), so
each program runs only when the test starts it. The panel reads a pre-written xfce4-panel.xml
from the test's own XDG_CONFIG_HOME: one panel with the systray plugin. Cases: the panel up
before the application (a dark panel), and the panel coming 10 s after it (a light panel); each
saves a picture of the panel with the item. Usage:
real_desktop_test.py <build dir> <source dir> <case> [picture dir]"""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tray_dbus_test as t  # noqa: E402  (the shared helpers: homes, the application, dbusmenu)

from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
XFCONFD = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"
PANEL_HEIGHT = 32
DARK = ("true", (0.16, 0.16, 0.18, 1.0))
LIGHT = ("false", (0.93, 0.93, 0.93, 1.0))


class Desktop:
    """The panel (with its settings daemon) and dunst, started and ended by the test."""

    def __init__(self, env, config_dir, look):
        self.env = dict(env)
        self.procs = {}
        folder = os.path.join(config_dir, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(folder, exist_ok=True)
        dark, rgba = look
        values = "".join('<value type="double" value="%s"/>' % v for v in rgba)
        with open(os.path.join(HERE, "fixtures", "xfce4-panel.xml")) as f:
            text = f.read().replace("@DARK@", dark).replace("@RGBA@", values)
        with open(os.path.join(folder, "xfce4-panel.xml"), "w") as f:
            f.write(text)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def spawn(self, name, argv):
        self.procs[name] = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def has_owner(self, name):
        return t.has_owner(self.bus, name)

    def start_panel(self):
        self.spawn("xfconfd", [XFCONFD])
        t.eventually(lambda: self.has_owner("org.xfce.Xfconf"), "the panel's settings daemon")
        self.spawn("panel", ["xfce4-panel"])
        # Without a window manager the panel waits a few seconds for one, then comes up.
        t.eventually(lambda: self.has_owner("org.kde.StatusNotifierWatcher"), "the panel's watcher")

    def start_dunst(self):
        self.spawn("dunst", ["dunst"])
        t.eventually(lambda: self.has_owner("org.freedesktop.Notifications"), "dunst")

    def items(self):
        out = []
        for entry in t.watcher_property(self.bus, "RegisteredStatusNotifierItems"):
            at = entry.find("/")
            out.append((entry[:at], entry[at:]) if at > 0 else (entry, "/StatusNotifierItem"))
        return out

    def ours(self):
        for item in self.items():
            try:
                if t.item_property(self.bus, item, "Id") == "qen-tavik-desktop":
                    return item
            except GLib.Error:
                pass
        return None

    def history(self):
        """The summaries dunst keeps: shown notices are closed first, which moves them there."""
        subprocess.run(["dunstctl", "close-all"], env=self.env, check=True, timeout=10)
        out = subprocess.run(["dunstctl", "history"], env=self.env, check=True, timeout=10, capture_output=True)
        records = json.loads(out.stdout)["data"][0]
        return [r["summary"]["data"] for r in records]

    def picture(self, path):
        """The panel's strip of the screen, scaled up so the icon can be judged."""
        if not path:
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["convert", "x:root", "-crop", "320x%d+0+0" % PANEL_HEIGHT, "+repage", "-scale", "300%", path],
                       env=self.env, check=True, timeout=30)

    def stop(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs.values():
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def headline(bus, item, path):
    return t.layout(bus, item, path)[0]["label"]


def label_of(bus, item, path, text):
    return next(e for e in t.layout(bus, item, path) if e["label"] == text)


def noticed_then_quit(desktop, app, item, path, picture):
    """The review notice is in dunst's history; the panel's picture; Quit ends with 0."""
    t.eventually(lambda: "QEN Tavik needs a decision" in desktop.history(), "the notice in dunst's history")
    time.sleep(1)  # the panel draws the icon it fetched
    desktop.picture(picture)
    t.click(desktop.bus, item, path, label_of(desktop.bus, item, path, "Quit QEN Tavik"))
    assert app.finish() == 0, app.stderr()


def panel_first(build, source, pictures):
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = t.user_environment(root, source)
        env["QEN_TAVIK_DEMO_SCENARIO"] = json.dumps({"pending_approvals": 1})
        desktop = Desktop(env, dirs["config"], DARK)
        app = None
        try:
            desktop.start_panel()
            desktop.start_dunst()
            app = t.App(build, env, root)
            item = t.eventually(desktop.ours, "the item in the panel's watcher")
            assert t.item_property(desktop.bus, item, "IconName") == "qen-tavik-desktop"
            path = t.menu_path(desktop.bus, item)
            t.eventually(lambda: headline(desktop.bus, item, path) == "1 approval needs review", "the headline")
            assert label_of(desktop.bus, item, path, "Review 1 pending approval")["enabled"]
            noticed_then_quit(desktop, app, item, path, pictures and os.path.join(pictures, "panel-dark.png"))
        finally:
            if app:
                app.end(env)
            desktop.stop()


def late_panel(build, source, pictures):
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = t.user_environment(root, source)
        desktop = Desktop(env, dirs["config"], LIGHT)
        app = None
        try:
            desktop.start_dunst()
            started = time.monotonic()
            app = t.App(build, env, root)
            time.sleep(max(0.0, 10 - (time.monotonic() - started)))
            desktop.start_panel()
            item = t.eventually(desktop.ours, "the item in the panel's watcher")
            path = t.menu_path(desktop.bus, item)
            t.eventually(lambda: headline(desktop.bus, item, path) == "Protected", "the ready headline")
            t.eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
            t.add_pending_approval(dirs, "a-panel-1")
            t.click(desktop.bus, item, path, label_of(desktop.bus, item, path, "Review approvals"))
            noticed_then_quit(desktop, app, item, path, pictures and os.path.join(pictures, "panel-light.png"))
        finally:
            if app:
                app.end(env)
            desktop.stop()


CASES = {"panel_first": panel_first, "late_panel": late_panel}


def main():
    build, source, case = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    pictures = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    CASES[case](build, source, pictures)
    print(case + ": ok")


if __name__ == "__main__":
    main()
