#!/usr/bin/python3
"""The tray where no StatusNotifierWatcher runs, end to end on the case's own Xvfb display.
Cases: "trayer", Debian's trayer, a tray that knows only XEmbed icons, is up before the
application: exactly one icon of the application is embedded in it; closing the window hides it
(the tray counts as shown), a left click on the icon (xdotool) shows it again; a watcher that
appears takes the item and the icon leaves the tray, so there is still one icon, and comes back
when the watcher goes; a right click pops up the tray's menu, whose last entry quits.
"none": neither kind of tray: the log says so once, and closing the window minimises it; a
watcher that takes the item but reports no host changes nothing of that.
"host_killed": Debian's separate watcher (status-notifier-watcher) and host
(gtk-sni-tray-standalone) beside trayer: the host holds the item, so trayer holds no icon; the host
is killed, and the watcher, which never signals that, only says so when asked: the icon is then
embedded in trayer, and closing the window hides it.
Run under xvfb-run and dbus-run-session. Usage: xembed_tray_test.py <build dir> <source dir> <case>"""

import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
import tray_dbus_test as t  # noqa: E402  (homes, the application, the watcher)
import window_forward_test as wf  # noqa: E402  (a close request as a window manager sends it)
import window_on_screen_test as ws  # noqa: E402  (the main window on the screen)

from gi.repository import Gio  # noqa: E402

ICON_CLASS = "qen-tavik-desktop"  # the status icon's window, of the application's class
NO_TRAY = "no tray shows the icon"


def tree(env):
    """Every window under the root as (depth, id, name, class)."""
    out = ws.run(["xwininfo", "-root", "-tree"], env)
    windows = []
    for line in out.splitlines():
        match = re.match(r'^(\s+)(0x[0-9a-f]+) (?:\(has no name\)|"(.*?)"): \((?:"(.*?)")?', line)
        if match:
            windows.append((len(match.group(1)), match.group(2), match.group(3), match.group(4)))
    return windows


def embedded_icons(env):
    """Our status icons inside trayer's panel window."""
    icons, panel_depth = [], None
    for depth, ident, name, kind in tree(env):
        if panel_depth is not None and depth <= panel_depth:
            panel_depth = None
        if name == "panel" and panel_depth is None:
            panel_depth = depth
        elif panel_depth is not None and kind == ICON_CLASS:
            icons.append(ident)
    return icons


def mapped(env, ident):
    return "IsViewable" in ws.run(["xwininfo", "-id", ident], env)


def viewable_windows(env):
    return {ident for _, ident, _, _ in tree(env) if mapped(env, ident)}


def xdotool(env, *args):
    subprocess.run(["xdotool", *args], env=env, check=True, timeout=30)


def click_icon(env, button):
    """Clicks the one icon in the tray (the tray may have embedded it afresh meanwhile)."""
    icons = t.eventually(lambda: embedded_icons(env), "the icon in the tray")
    assert len(icons) == 1, icons
    xdotool(env, "mousemove", "--window", icons[0], "4", "4", "click", str(button))


def start_trayer(env, tries=3):
    """trayer with its panel up. One that ends before its panel shows (seen once, on a machine
    running three suites at once) is started again; what it said is in the failure."""
    said = []
    for _ in range(tries):
        log = tempfile.TemporaryFile()
        proc = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "32", "--transparent", "false"], env=env, stdout=log, stderr=log)
        t.eventually(lambda: proc.poll() is not None or any(name == "panel" for _, _, name, _ in tree(env)),
                     "trayer's panel")
        if proc.poll() is None:
            return proc
        log.seek(0)
        said.append("trayer ended with %s: %s" % (proc.returncode, log.read().decode(errors="replace").strip()))
    raise AssertionError("; ".join(said))


def with_trayer(build, source):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    services = t.Services(bus)
    t.start_loop()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = t.user_environment(root, source)
        trayer = start_trayer(env)
        app = t.App(build, env, root)
        try:
            icons = t.eventually(lambda: embedded_icons(env), "the icon in the tray")
            time.sleep(1)
            assert embedded_icons(env) == icons and len(icons) == 1, embedded_icons(env)
            window = t.eventually(lambda: ws.main_window(env), "the main window")[0]
            t.eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")

            # The tray shows the icon, so closing the window hides it; a left click brings it back.
            wf.X11().close(int(window, 16))
            t.eventually(lambda: not mapped(env, window), "the window hidden")
            click_icon(env, 1)
            t.eventually(lambda: mapped(env, window), "the window shown by the left click")

            # A watcher takes the item: the icon leaves the tray; when it goes, the icon is back.
            services.own(("org.kde.StatusNotifierWatcher",))
            t.first_item(services, "the item at the watcher")
            t.eventually(lambda: not embedded_icons(env), "the icon gone from the tray")
            assert len(services.items) == 1, services.items
            services.release("org.kde.StatusNotifierWatcher")
            t.eventually(lambda: embedded_icons(env), "the icon back in the tray")
            time.sleep(1)
            assert len(embedded_icons(env)) == 1, embedded_icons(env)

            # A right click pops the menu up; its last entry is Quit.
            before = viewable_windows(env)
            click_icon(env, 3)
            t.eventually(lambda: viewable_windows(env) - before, "the menu")
            xdotool(env, "key", "Up", "Return")
            assert app.finish() == 0, app.stderr()
            assert NO_TRAY not in app.stderr(), app.stderr()
        finally:
            app.end(env)
            trayer.terminate()
            trayer.wait(10)


def without_tray(build, source):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    services = t.Services(bus)
    services.host = False  # a session daemon's watcher, no panel
    t.start_loop()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = t.user_environment(root, source)
        app = t.App(build, env, root)
        try:
            t.eventually(lambda: NO_TRAY in app.stderr(), "the log saying no tray shows the icon")
            window = t.eventually(lambda: ws.main_window(env), "the main window")[0]
            services.own(("org.kde.StatusNotifierWatcher",))
            t.first_item(services, "the item at the watcher")
            time.sleep(2)
            # Minimised: with no window manager here that leaves it on the screen, where a hidden
            # one would be gone for good.
            wf.X11().close(int(window, 16))
            time.sleep(2)
            assert mapped(env, window), "the window was hidden with no icon to bring it back"
            assert app.stderr().count(NO_TRAY) == 1, app.stderr()
            services.release("org.kde.StatusNotifierWatcher")
            time.sleep(1)
            app.proc.terminate()
            assert app.finish() == 0, app.stderr()
        finally:
            app.end(env)


def host_killed(build, source):
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = t.user_environment(root, source)
        trayer = start_trayer(env)
        watcher = subprocess.Popen(["status-notifier-watcher"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def hosted():
            return t.watcher_property(bus, "IsStatusNotifierHostRegistered")

        t.eventually(lambda: t.has_owner(bus, "org.kde.StatusNotifierWatcher"), "the watcher on the bus")
        host = subprocess.Popen(["gtk-sni-tray-standalone"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        t.eventually(hosted, "the host registered with the watcher")
        app = t.App(build, env, root)
        try:
            window = t.eventually(lambda: ws.main_window(env), "the main window")[0]
            t.eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
            # The host holds the item: nothing of ours in trayer.
            time.sleep(2)
            assert not embedded_icons(env), embedded_icons(env)

            host.kill()
            host.wait(10)
            t.eventually(lambda: not hosted(), "the watcher no longer reporting a host")
            icons = t.eventually(lambda: embedded_icons(env), "the icon in trayer once the host was killed")
            assert len(icons) == 1, icons
            wf.X11().close(int(window, 16))
            t.eventually(lambda: not mapped(env, window), "the window hidden to the icon")
            click_icon(env, 1)
            t.eventually(lambda: mapped(env, window), "the window shown by the left click")
            app.proc.terminate()
            assert app.finish() == 0, app.stderr()
            assert NO_TRAY not in app.stderr(), app.stderr()
        finally:
            app.end(env)
            for proc in (host, watcher, trayer):
                if proc.poll() is None:
                    proc.terminate()
                    proc.wait(10)


CASES = {"trayer": with_trayer, "none": without_tray, "host_killed": host_killed}


if __name__ == "__main__":
    t.run_cases(CASES)
