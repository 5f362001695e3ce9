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
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tray"))
import real_desktop_test as rd  # noqa: E402  (the settings daemon's desktop)
import tray_dbus_test as t  # noqa: E402  (homes, the application, the watcher and notices)
import window_on_screen_test as ws  # noqa: E402  (xfwm4 and the main window on the screen)

from gi.repository import Gio, GLib  # noqa: E402

FOCUS_GUARD = '<property name="prevent_focus_stealing" type="bool" value="true"/>'
SLOW_BOOTSTRAP_S = 8


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):  # the server is sent the whole union
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def xlib():
    """libX11 with the signatures of the calls every helper here makes."""
    lib = ctypes.cdll.LoadLibrary("libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return lib


class X11:
    """What a window manager or a task bar sends a window: a close request, a minimise request."""

    def __init__(self):
        self.lib = xlib()
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.lib.XIconifyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        self.lib.XDefaultScreen.argtypes = [ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]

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


def parse_startup_message(text):
    """ 'remove: ID="abc"' as ("remove", {"ID": "abc"}): GTK puts every value in double quotes
    and escapes quotes, spaces and backslashes in it with a backslash, as a shell would read it."""
    kind, _, rest = text.partition(":")
    return kind, dict(field.partition("=")[::2] for field in shlex.split(rest))


class StartupMessages:
    """The startup-notification messages sent to the root window (_NET_STARTUP_INFO), as a launcher
    that shows a busy cursor reads them: each begins with a _NET_STARTUP_INFO_BEGIN client message
    and goes on in _NET_STARTUP_INFO ones, 20 bytes each, up to a NUL."""

    PROPERTY_CHANGE_MASK = 1 << 22

    def __init__(self):
        self.lib = xlib()
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.lib.XPending.argtypes = [ctypes.c_void_p]
        self.lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.display = self.lib.XOpenDisplay(None)
        assert self.display, "no X display"
        self.begin = self.lib.XInternAtom(self.display, b"_NET_STARTUP_INFO_BEGIN", 0)
        self.more = self.lib.XInternAtom(self.display, b"_NET_STARTUP_INFO", 0)
        self.lib.XSelectInput(self.display, self.lib.XDefaultRootWindow(self.display), self.PROPERTY_CHANGE_MASK)
        # Selected only once the server has it: a message sent before is never seen.
        self.lib.XSync(self.display, 0)
        self.messages, self.partial = [], None

    def read(self):
        """Every message complete so far, as (kind, {key: value})."""
        event = XEvent()
        while self.lib.XPending(self.display):
            self.lib.XNextEvent(self.display, ctypes.byref(event))
            message = event.xclient
            if message.type != 33 or message.message_type not in (self.begin, self.more):
                continue
            if message.message_type == self.begin:
                self.partial = b""
            if self.partial is None:
                continue
            self.partial += ctypes.string_at(ctypes.addressof(message.data), 20)
            if b"\0" in self.partial:
                self.messages.append(parse_startup_message(self.partial.split(b"\0")[0].decode()))
                self.partial = None
        return self.messages

    def close(self):
        self.lib.XCloseDisplay(self.display)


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


def start_services():
    """The panel's watcher and the notification server, served on the test's own loop."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    services = t.Services(bus)
    services.own()
    return bus, services, t.start_loop()


def pending_home(root, source):
    """A user's home with one approval pending, and the settings daemon's desktop for it."""
    env, dirs = t.user_environment(root, source)
    env["QEN_TAVIK_DEMO_SCENARIO"] = json.dumps({"pending_approvals": 1})
    return env, dirs, rd.Desktop(env, dirs["config"], rd.DARK)


def end_services(bus, services, loop):
    loop.quit()
    for rid in services.ids:
        bus.unregister_object(rid)
    for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
        services.release(name)


def brought_forward(build, source, put_away, ask, label="Open QEN Tavik"):
    bus, services, loop = start_services()
    x11 = X11()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs, desktop = pending_home(root, source)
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
            end_services(bus, services, loop)


def token_handed_on(build, source, ask):
    """The token of the user's request made elsewhere reaches the window: on X11 the window answers
    it as a startup notification ("remove: ID=<token>" on the root window), which also ends a
    launcher's busy cursor for a second launch started with DESKTOP_STARTUP_ID."""
    bus, services, loop = start_services()
    watch = StartupMessages()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs, desktop = pending_home(root, source)
        app = None
        try:
            ws.start_window_manager(desktop, dirs["config"], False, "Default")
            app = t.App(build, env, root)
            t.eventually(lambda: ws.main_window(env), "the main window")
            token = "%s-token-%d_TIME%d" % (ask, os.getpid(), 1)
            if ask == "notice":
                notice = t.eventually(lambda: next((n for n in services.notices
                                                    if n["title"] == "QEN Tavik needs a decision"), None), "the notice")
                bus.emit_signal(notice["sender"], "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActivationToken", GLib.Variant("(us)", (notice["id"], token)))
                services.action_invoked(notice, "default")
            elif ask == "tray":
                item = t.first_item(services, "the tray item")
                for method, args in (("ProvideXdgActivationToken", GLib.Variant("(s)", (token,))),
                                     ("Activate", GLib.Variant("(ii)", (0, 0)))):
                    bus.call_sync(item[0], item[1], "org.kde.StatusNotifierItem", method, args, None,
                                  Gio.DBusCallFlags.NONE, 5000, None)
            else:
                t.eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
                launch_again(build, dict(env, DESKTOP_STARTUP_ID=token), root)
            answered = ("remove", {"ID": token})
            try:
                t.eventually(lambda: answered in watch.read(), "the startup notification answered with the token")
            except AssertionError as timed_out:
                raise AssertionError("%s; the root window had %s" % (timed_out, watch.messages)) from None
        finally:
            watch.close()
            if app:
                app.end(env)
            desktop.stop()
            end_services(bus, services, loop)


CASES = {
    "notice_closed": lambda b, s: brought_forward(b, s, "close", "notice"),
    "tray_minimised": lambda b, s: brought_forward(b, s, "minimise", "tray"),
    "settings_closed": lambda b, s: brought_forward(b, s, "close", "tray", "Settings\u2026"),
    "launch_closed": lambda b, s: brought_forward(b, s, "close", "launch"),
    "launch_token": lambda b, s: token_handed_on(b, s, "launch"),
    "notice_token": lambda b, s: token_handed_on(b, s, "notice"),
    "tray_token": lambda b, s: token_handed_on(b, s, "tray"),
}


if __name__ == "__main__":
    t.run_cases(CASES)
