#!/usr/bin/python3
"""The main window comes forward as soon as the user asks for it from elsewhere, under xfwm4 with
its focus-stealing prevention on. The user started the application from a launcher (its start
carries the launch's time), then worked in another program, and the main window is closed to the
tray or minimised; then a notice is clicked, the tray's "Open QEN Tavik" or "Settings…" is
chosen, or the application is launched again. Each time the Core's bootstrap is slow (8 s), and the window must
be on top of the other program and focused before that bootstrap ends, not only after the
navigation it leads to. Run under xvfb-run and dbus-run-session.
Usage: window_forward_test.py <build dir> <source dir> [case]"""

import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tray"))
import real_desktop_test as rd  # noqa: E402  (the settings daemon's desktop)
import tray_dbus_test as t  # noqa: E402  (homes, the application, the watcher and notices)
import window_on_screen_test as ws  # noqa: E402  (xfwm4 and the main window on the screen)

from gi.repository import Gio  # noqa: E402

FOCUS_GUARD = '<property name="prevent_focus_stealing" type="bool" value="true"/>'
SLOW_BOOTSTRAP_S = 8


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):  # the server is sent the whole union
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


class X11:
    """What a window manager or a task bar sends a window: a close request, a minimise request."""

    def __init__(self):
        self.lib = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.lib.XIconifyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        self.lib.XDefaultScreen.argtypes = [ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def _with_display(self, act):
        display = self.lib.XOpenDisplay(None)
        assert display, "no X display"
        try:
            act(display)
            self.lib.XFlush(display)
        finally:
            self.lib.XCloseDisplay(display)

    def close(self, window):
        def send(display):
            event = XEvent()
            message = event.xclient
            message.type, message.window, message.format = 33, window, 32  # ClientMessage
            message.message_type = self.lib.XInternAtom(display, b"WM_PROTOCOLS", 0)
            message.data[0] = self.lib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            message.data[1] = 0  # CurrentTime
            self.lib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        self._with_display(send)

    def minimise(self, window):
        self._with_display(lambda display: self.lib.XIconifyWindow(display, window,
                                                                   self.lib.XDefaultScreen(display)))


def window_ids(env, name):
    return [int(v, 16) for v in re.findall(r"0x[0-9a-f]+", ws.run(["xprop", "-root", name], env))]


def in_front(env, ident):
    """Shown, on top of every other window and focused."""
    if not ws.main_window(env):
        return False
    stacking = window_ids(env, "_NET_CLIENT_LIST_STACKING")
    return bool(stacking) and stacking[-1] == ident and window_ids(env, "_NET_ACTIVE_WINDOW")[:1] == [ident]


class OtherProgram:
    def __init__(self, env):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fixtures", "other_program.py")],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.started = int(self.proc.stdout.readline().split()[1])

    def use(self):
        self.proc.stdin.write("use\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().startswith("used "), "the other program did not come forward"

    def end(self):
        self.proc.kill()
        self.proc.wait()


def launch_again(build, env, root):
    with open(os.path.join(root, "second-stderr.txt"), "wb") as err:
        second = subprocess.run([os.path.join(build, "qen-tavik-desktop")], env=env, stdout=subprocess.DEVNULL,
                                stderr=err, cwd=root, timeout=60)
    assert second.returncode == 0, open(os.path.join(root, "second-stderr.txt")).read()


def brought_forward(build, source, put_away, ask, label="Open QEN Tavik"):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    services = t.Services(bus)
    services.own()
    loop = t.start_loop()
    x11 = X11()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = t.user_environment(root, source)
        env["QEN_TAVIK_DEMO_SCENARIO"] = json.dumps({"pending_approvals": 1})
        desktop = rd.Desktop(env, dirs["config"], rd.DARK)
        app = other = None
        try:
            ws.start_window_manager(desktop, dirs["config"], False, "Default", FOCUS_GUARD)
            other = OtherProgram(env)
            # Started as a launcher starts it: the launch's time comes with it.
            launched = dict(env, DESKTOP_STARTUP_ID="qen-tavik-launch_TIME%d" % other.started)
            app = t.App(build, launched, root)
            ident = int(t.eventually(lambda: ws.main_window(env), "the main window")[0], 16)
            t.eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
            notice = t.eventually(lambda: next((n for n in services.notices
                                                if n["title"] == "QEN Tavik needs a decision"), None), "the notice")
            item = t.first_item(services, "the tray item")

            # The user goes on in another program, and our window goes out of sight.
            other.use()
            if put_away == "close":
                x11.close(ident)
            else:
                x11.minimise(ident)
            t.eventually(lambda: not ws.main_window(env) or not in_front(env, ident), "the window put away")
            t.eventually(lambda: window_ids(env, "_NET_ACTIVE_WINDOW")[:1] != [ident], "the other program in front")
            with open(os.path.join(dirs["tavik"], "demo-scenario.json"), "w") as f:
                json.dump({"bootstrap": {"delay": SLOW_BOOTSTRAP_S}}, f)

            route = {"notice": "inbox", "tray": "home" if label == "Open QEN Tavik" else None, "launch": None}[ask]
            navigated = lambda: route is not None and t.navigations(dirs, "succeeded", route)
            if ask == "notice":
                services.action_invoked(notice, "default")
            elif ask == "tray":
                path = t.menu_path(bus, item)
                t.click(bus, item, path, next(e for e in t.layout(bus, item, path) if e["label"] == label))
            else:
                launch_again(build, env, root)
            t.eventually(lambda: in_front(env, ident) or navigated(), "the window in front or the navigation")
            assert not navigated(), "the window came forward only once the slow bootstrap had ended"
            assert in_front(env, ident), "the window stayed behind the other program"
            if route is not None:
                t.eventually(navigated, "the route after the bootstrap")
                assert in_front(env, ident)
        finally:
            if app:
                app.end(env)
            if other:
                other.end()
            desktop.stop()
            loop.quit()
            for rid in services.ids:
                bus.unregister_object(rid)
            for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
                services.release(name)


CASES = {
    "notice_closed": lambda b, s: brought_forward(b, s, "close", "notice"),
    "tray_minimised": lambda b, s: brought_forward(b, s, "minimise", "tray"),
    "settings_closed": lambda b, s: brought_forward(b, s, "close", "tray", "Settings\u2026"),
    "launch_closed": lambda b, s: brought_forward(b, s, "close", "launch"),
}


if __name__ == "__main__":
    t.run_cases(CASES)
