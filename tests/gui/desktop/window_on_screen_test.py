#!/usr/bin/python3
"""The main window on small screens: the application, started against the demo Core on the case's
screen, opens its window with the whole frame (title bar and borders) on the work area, as wide
as configured where there is room and never below its minimum size. Cases: a 1366x768 and a
1280x720 screen under Debian's xfwm4; a 1280x800 one under xfwm4 with xfce4-panel along the top,
whose strut takes the work area's first 32 rows; a 1366x768 one under xfwm4's largest theme,
whose title bar is taller than the room first kept for a frame, so the window is fitted again
once it is shown; a 1366x768 one with no window manager at all (no frame; the screen is the
work area).
Run under xvfb-run with the case's screen and dbus-run-session.
Usage: window_on_screen_test.py <build dir> <source dir> <case>"""

import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tray"))
import real_desktop_test as rd  # noqa: E402  (the panel and its settings daemon)
import tray_dbus_test as t  # noqa: E402  (homes, the application, eventually)

WIDTH, HEIGHT = 1180, 790
MIN_WIDTH, MIN_HEIGHT = 760, 580
TITLE = "QEN Tavik"


def run(argv, env):
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30).stdout


def root_property(env, name):
    out = run(["xprop", "-root", name], env)
    values = out.split("=", 1)[1] if "=" in out else ""
    return [v.strip() for v in values.split(",") if v.strip()]


def work_area(env):
    """The first desktop's work area, or the whole screen when no window manager says one."""
    values = root_property(env, "_NET_WORKAREA")
    if len(values) >= 4:
        return tuple(int(v) for v in values[:4])
    info = run(["xwininfo", "-root"], env)
    return (0, 0, int(re.search(r"Width: (\d+)", info).group(1)), int(re.search(r"Height: (\d+)", info).group(1)))


def main_window(env):
    """The main window's content rectangle on the screen when it is shown, else None."""
    info = subprocess.run(["xwininfo", "-name", TITLE], env=env, capture_output=True, text=True, timeout=30).stdout
    if "IsViewable" not in info:
        return None
    ident = re.search(r"Window id: (0x[0-9a-f]+)", info).group(1)
    number = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
    return ident, (number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height"))


def frame_extents(env, ident):
    """Left, right, top, bottom of the window manager's frame; none without one."""
    out = run(["xprop", "-id", ident, "_NET_FRAME_EXTENTS"], env)
    if "=" not in out:
        return (0, 0, 0, 0)
    return tuple(int(v) for v in out.split("=", 1)[1].split(","))


WM_SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfwm4" version="1.0"><property name="general" type="empty">
<property name="theme" type="string" value="%s"/>%s</property></channel>
"""


def start_window_manager(desktop, config_dir, with_panel, theme, settings=""):
    folder = os.path.join(config_dir, "xfce4", "xfconf", "xfce-perchannel-xml")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "xfwm4.xml"), "w") as f:
        f.write(WM_SETTINGS % (theme, settings))
    desktop.spawn("xfconfd", [rd.XFCONFD])
    t.eventually(lambda: desktop.has_owner("org.xfce.Xfconf"), "the settings daemon")
    desktop.spawn("xfwm4", ["xfwm4", "--compositor=off"])
    t.eventually(lambda: "window id #" in run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], desktop.env),
                 "the window manager")
    if with_panel:
        desktop.spawn("panel", ["xfce4-panel"])
        t.eventually(lambda: work_area(desktop.env)[1] == rd.PANEL_HEIGHT, "the panel's strut in the work area")


def window_fits(build, source, window_manager, panel=False, theme="Default"):
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = t.user_environment(root, source)
        desktop = rd.Desktop(env, dirs["config"], rd.DARK)
        app = None
        try:
            if window_manager:
                start_window_manager(desktop, dirs["config"], panel, theme)
            area = work_area(env)
            app = t.App(build, env, root)
            ident, _ = t.eventually(lambda: main_window(env), "the main window")
            # By the dashboard the window has long had its place.
            t.eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
            _, (x, y, width, height) = main_window(env)
            left, right, top, bottom = frame_extents(env, ident)
            if window_manager:
                assert top > 0, "no frame around the window"
            if theme != "Default":
                assert top + bottom > 40, "the theme's frame is no taller than the room kept for one"
            outer = (x - left, y - top, width + left + right, height + top + bottom)
            ax, ay, aw, ah = area
            where = "frame %s, work area %s" % (outer, area)
            assert outer[0] >= ax and outer[1] >= ay, where
            assert outer[0] + outer[2] <= ax + aw and outer[1] + outer[3] <= ay + ah, where
            assert width == min(WIDTH, aw - left - right), where
            assert MIN_WIDTH <= width <= WIDTH and MIN_HEIGHT <= height <= HEIGHT, where
            # Centred across, give or take the frame's width, which is known only once it is shown.
            assert abs((outer[0] - ax) - (ax + aw - outer[0] - outer[2])) <= 10, where
            app.proc.send_signal(signal.SIGTERM)
            assert app.finish() == 0, app.stderr()
        finally:
            if app:
                app.end(env)
            desktop.stop()


CASES = {
    "wm_1366x768": lambda b, s: window_fits(b, s, True),
    "wm_1280x720": lambda b, s: window_fits(b, s, True),
    "panel_1280x800": lambda b, s: window_fits(b, s, True, panel=True),
    "large_frame_1366x768": lambda b, s: window_fits(b, s, True, theme="Default-xhdpi"),
    "bare_1366x768": lambda b, s: window_fits(b, s, False),
}


def main():
    build, source, case = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    CASES[case](build, source)
    print(case + ": ok")


if __name__ == "__main__":
    main()
