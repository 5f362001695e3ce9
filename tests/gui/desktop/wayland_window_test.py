#!/usr/bin/python3
"""The main window under a Wayland compositor: the application, started against the demo Core in
Debian's weston (headless, its desktop shell with the panel along the top), opens its window with
the whole frame (client-side title bar included) on the screen, as wide as configured where there
is room and at its full size where the screen holds it. Weston tells a client neither where its
window is nor where the panel ends, so the frame is read from weston's own picture of the screen:
the background and the panel are pure blues, the window's frame and page are light.
Cases: 1366x768, 1280x720 (too low for the configured size) and 1920x1080 (room for it); 1366x768
under a theme whose title bar is far taller than the room first kept for the frame, so the window
is fitted again once it is shown.
Run under dbus-run-session, as root or not. Usage: wayland_window_test.py <build dir> <source dir> <case>"""

import glob
import os
import re
import signal
import subprocess
import sys
import tempfile

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tray"))
import tray_dbus_test as t  # noqa: E402  (homes, the application, eventually)
import window_on_screen_test as ws  # noqa: E402  (the window's configured and smallest sizes)
SOCKET = "tavik-wayland-0"

# No pictures and no clock: every pixel that is not the window's has no red and no green.
WESTON_INI = """[core]
shell=desktop-shell.so
[shell]
background-color=0xff000080
background-image=
panel-color=0xff000040
clock-format=none
animation=none
startup-animation=none
locking=false
"""


# Adwaita with a title bar about 70 px taller.
TALL_TITLE_CSS = """@import url("resource:///org/gtk/libgtk/theme/Adwaita/gtk-contained.css");
.titlebar.default-decoration { min-height: 100px; }
"""


def use_tall_title(env, dirs):
    folder = os.path.join(dirs["data"], "themes", "TallTitle", "gtk-3.0")
    os.makedirs(folder)
    with open(os.path.join(folder, "gtk.css"), "w") as f:
        f.write(TALL_TITLE_CSS)
    env["GTK_THEME"] = "TallTitle"


def start_weston(root, env, width, height):
    """Weston on its headless output of the case's size, drawn in memory so that its screenshooter
    has a picture (its debug switch lets a client take one)."""
    config = os.path.join(root, "weston.ini")
    with open(config, "w") as f:
        f.write(WESTON_INI)
    log = open(os.path.join(root, "weston.log"), "wb")
    proc = subprocess.Popen(["weston", "--backend=headless-backend.so", "--use-pixman", "--debug",
                             "--width=%d" % width, "--height=%d" % height, "--socket=" + SOCKET,
                             "--config=" + config], env=env, stdout=log, stderr=log)
    socket = os.path.join(env["XDG_RUNTIME_DIR"], SOCKET)
    t.eventually(lambda: os.path.exists(socket) or proc.poll() is not None, "weston's socket")
    assert proc.poll() is None, "weston did not start:\n" + open(log.name, errors="replace").read()
    return proc


def screenshot(env, folder):
    """Weston's picture of the whole screen: a list of rows, each a list of (red, green, blue)."""
    for old in glob.glob(os.path.join(folder, "*.png")):
        os.remove(old)
    subprocess.run(["weston-screenshooter"], env=env, cwd=folder, capture_output=True, timeout=60, check=True)
    picture = GdkPixbuf.Pixbuf.new_from_file(glob.glob(os.path.join(folder, "*.png"))[0])
    data, stride, step = picture.get_pixels(), picture.get_rowstride(), picture.get_n_channels()
    width = picture.get_width()
    rows = (data[y * stride:y * stride + width * step] for y in range(picture.get_height()))
    return [list(zip(row[0::step], row[1::step], row[2::step])) for row in rows]


def window_frame(rows):
    """The rectangle (x, y, width, height) of the light pixels, the window's frame and page (the
    shadow around it only darkens the blue), or None before the window shows."""
    # The panel's launcher icon is light too: the panel's rows, of its colour at the right edge, are left out.
    top = next(y for y, row in enumerate(rows) if row[-1] != rows[0][-1])
    lit = [[x for x, (red, green, _) in enumerate(row) if red > 96 and green > 96] for row in rows[top:]]
    ys = [top + i for i, xs in enumerate(lit) if xs]
    if not ys:
        return None
    left, right = min(xs[0] for xs in lit if xs), max(xs[-1] for xs in lit if xs)
    return left, ys[0], right + 1 - left, ys[-1] + 1 - ys[0]


def window_fits(build, source, width, height, tall_title=False):
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = t.user_environment(root, source)
        env.pop("DISPLAY", None)
        env.pop("XAUTHORITY", None)
        env.update({"WAYLAND_DISPLAY": SOCKET, "GDK_BACKEND": "wayland"})
        if tall_title:
            use_tall_title(env, dirs)
        pictures = os.path.join(root, "pictures")
        os.makedirs(pictures)
        weston = start_weston(root, env, width, height)
        app = None
        try:
            app = t.App(build, env, root)
            # By the dashboard the window has long had its size.
            t.eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
            frame = t.eventually(lambda: window_frame(screenshot(env, pictures)), "the window on the screen")
            x, y, w, h = frame
            where = "frame %s on a %dx%d screen" % (frame, width, height)
            # A frame that runs off the screen reaches its edge in the picture.
            assert x > 0 and y > 0 and x + w < width and y + h < height, where
            assert w == ws.WIDTH, where
            assert h > ws.MIN_HEIGHT, where
            if height >= 1080:
                assert h > ws.HEIGHT, where  # the whole configured page and a title bar above it
            app.proc.send_signal(signal.SIGTERM)
            assert app.finish() == 0, app.stderr()
            return where
        finally:
            if app:
                app.end(env)
            weston.terminate()
            weston.wait(30)


def main():
    build, source, case = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    width, height = (int(v) for v in re.search(r"(\d+)x(\d+)$", case).groups())
    print(case + ": ok, " + window_fits(build, source, width, height, tall_title=case.startswith("tall_title_")))


if __name__ == "__main__":
    main()
