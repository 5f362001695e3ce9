#!/usr/bin/python3
"""The tray and notifications over a real session bus, end to end: this test owns
org.kde.StatusNotifierWatcher as a panel does and org.freedesktop.Notifications as a notification
daemon does, starts the application against the demo Core with one pending approval, reads the
item's menu through dbusmenu GetLayout, clicks items through Event, answers the review notice with
ActionInvoked, and quits from the tray. A second run has neither service on the bus: the
application starts without a tray, reaches the dashboard and ends cleanly on SIGTERM.
Run under dbus-run-session and Xvfb. Usage: tray_dbus_test.py <build dir> <source dir>"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

from gi.repository import Gio, GLib

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

CAP = 150  # seconds; only keeps a broken build from hanging the suite (the machine may be loaded)


def eventually(predicate, what, cap=CAP):
    deadline = time.monotonic() + cap
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Services:
    """The panel's watcher and the notification daemon, served from a main loop thread."""

    def __init__(self, bus):
        self.bus = bus
        self.items = []      # (bus name, object path)
        self.notices = []    # dicts: id, title, body, actions, sender
        self.lock = threading.Lock()
        self.next_id = 1
        self.ids = []

    def own(self):
        watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        notifications = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
        self.ids.append(self.bus.register_object("/StatusNotifierWatcher", watcher, self.on_watcher,
                                                 self.on_watcher_property, None))
        self.ids.append(self.bus.register_object("/org/freedesktop/Notifications", notifications,
                                                 self.on_notifications, None, None))
        for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
            reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                       Gio.DBusCallFlags.NONE, 5000, None)
            assert reply.unpack()[0] == 1, "could not own " + name

    def on_watcher(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.lock:
                self.items.append(item)
            invocation.return_value(None)
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        else:
            invocation.return_value(None)

    def on_watcher_property(self, conn, sender, path, iface, name):
        with self.lock:
            if name == "RegisteredStatusNotifierItems":
                return GLib.Variant("as", [i[0] + i[1] for i in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def on_notifications(self, conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test-daemon", "tests", "1", "1.2")))
        elif method == "Notify":
            app, replaces, icon, title, body, actions, hints, timeout = params.unpack()
            with self.lock:
                nid = self.next_id
                self.next_id += 1
                self.notices.append({"id": nid, "title": title, "body": body, "actions": actions, "sender": sender})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            nid = params.unpack()[0]
            invocation.return_value(None)
            conn.emit_signal(None, path, iface, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
        else:
            invocation.return_value(None)

    def action_invoked(self, notice, key):
        for signal_name, args in (("ActionInvoked", GLib.Variant("(us)", (notice["id"], key))),
                                  ("NotificationClosed", GLib.Variant("(uu)", (notice["id"], 2)))):
            self.bus.emit_signal(notice["sender"], "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 signal_name, args)


def menu_path(bus, item):
    reply = bus.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), GLib.VariantType("(v)"),
                          Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def layout(bus, item, path):
    reply = bus.call_sync(item[0], path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _, root = reply.unpack()
    entries = []
    for child in root[2]:
        ident, props, _ = child
        entries.append({"id": ident, "label": props.get("label", ""), "type": props.get("type", "standard"),
                        "enabled": props.get("enabled", True)})
    return entries


def click(bus, item, path, entry):
    bus.call_sync(item[0], path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("s", ""), 0)), None,
                  Gio.DBusCallFlags.NONE, 5000, None)


# Homes are made with ignore_cleanup_errors: the web content process may still be writing its
# shader cache there for a moment after the application has ended.
def user_environment(root, source):
    dirs = {k: os.path.join(root, k) for k in ("home", "data", "run", "config", "cache", "tavik")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    os.chmod(dirs["run"], 0o700)
    env = {
        "HOME": dirs["home"], "XDG_DATA_HOME": dirs["data"], "XDG_RUNTIME_DIR": dirs["run"],
        "XDG_CONFIG_HOME": dirs["config"], "XDG_CACHE_HOME": dirs["cache"], "QEN_TAVIK_HOME": dirs["tavik"],
        "QEN_TAVIK_DESKTOP_CORE": os.path.join(source, "tests/fixtures/demo-core/qen-tavik"),
        "QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS": "1",
        "PATH": "/usr/local/bin:/usr/bin:/bin",
    }
    for name in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env, dirs


class App:
    def __init__(self, build, env, root):
        self.err_path = os.path.join(root, "stderr.txt")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([os.path.join(build, "qen-tavik-desktop")], env=env, stdout=subprocess.DEVNULL,
                                     stderr=self.err, cwd=root)

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def end(self, env):
        """Kills the application if it still runs, and stops the demo Core's daemon."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        stop_demo_daemon(env)

    def finish(self, cap=60):
        try:
            return self.proc.wait(cap)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the application did not end; stderr:\n" + self.stderr())


def log_events(dirs):
    path = os.path.join(dirs["data"], "org.qen.tavik.desktop", "logs", "desktop-startup.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def navigations(dirs, outcome, route):
    return [e for e in log_events(dirs) if e.get("event") == "tray_navigation" and e.get("outcome") == outcome
            and e.get("context", {}).get("runtimeSelection", e.get("runtimeSelection")) == route]


def stop_demo_daemon(env):
    subprocess.run([env["QEN_TAVIK_DESKTOP_CORE"], "daemon", "stop", "--json"], env=env, capture_output=True,
                   timeout=30)


def with_tray(build, source):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    services = Services(bus)
    services.own()
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = user_environment(root, source)
        env["QEN_TAVIK_DEMO_SCENARIO"] = json.dumps({"pending_approvals": 1})
        app = App(build, env, root)
        try:
            item = eventually(lambda: services.items[0] if services.items else None, "the item to register")
            path = menu_path(bus, item)
            entries = eventually(lambda: layout(bus, item, path), "the menu")
            labels = [e["label"] if e["type"] != "separator" else "-" for e in entries]
            assert labels[2:4] == ["-", "Open QEN Tavik"], labels
            assert labels[5:] == ["-", "Check for Updates\u2026", "-", "Settings\u2026", "Quit QEN Tavik"], labels
            assert len(entries) == 10, labels
            by_label = lambda text: next(e for e in layout(bus, item, path) if e["label"] == text)
            assert not entries[0]["enabled"] and not entries[1]["enabled"], entries[:2]

            # The warmup's bootstrap reaches the tray: one pending approval, and one decision notice.
            eventually(lambda: layout(bus, item, path)[0]["label"] == "1 approval needs review", "the headline")
            current = layout(bus, item, path)
            assert current[4]["label"] == "Review 1 pending approval", current[4]
            assert current[4]["enabled"]
            assert current[1]["label"].startswith("1 pending \u00b7 "), current[1]
            notice = eventually(lambda: next((n for n in services.notices
                                              if n["title"] == "QEN Tavik needs a decision"), None), "the notice")
            assert notice["body"] == "An approval request is waiting in your local inbox.", notice
            assert "default" in notice["actions"], notice
            time.sleep(1)
            assert sum(1 for n in services.notices if n["title"] == "QEN Tavik needs a decision") == 1

            # The window reaches the dashboard; then a click on the notice opens the inbox.
            eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
            services.action_invoked(notice, "default")
            eventually(lambda: navigations(dirs, "succeeded", "inbox"), "the inbox route")
            # A second click on the same notice does nothing more.
            services.action_invoked(notice, "default")
            click(bus, item, path, by_label("Open QEN Tavik"))
            eventually(lambda: navigations(dirs, "succeeded", "home"), "the home route")
            time.sleep(1)
            assert len(navigations(dirs, "succeeded", "inbox")) == 1, log_events(dirs)

            # Three quick clicks on the inbox item: only the newest request navigates.
            inbox = by_label("Review 1 pending approval")
            for _ in range(3):
                click(bus, item, path, inbox)
            eventually(lambda: len(navigations(dirs, "succeeded", "inbox")) == 2, "the newest inbox route")
            time.sleep(2)
            assert len(navigations(dirs, "succeeded", "inbox")) == 2, log_events(dirs)
            assert not navigations(dirs, "failed", "inbox"), log_events(dirs)

            # Quit from the tray ends the process with 0.
            click(bus, item, path, by_label("Quit QEN Tavik"))
            assert app.finish() == 0, app.stderr()
        finally:
            app.end(env)
    loop.quit()
    for rid in services.ids:
        bus.unregister_object(rid)
    for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                      GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, 5000, None)


def without_services(build, source):
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = user_environment(root, source)
        app = App(build, env, root)
        try:
            eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
            trays = [e for e in log_events(dirs) if e.get("event") == "system_tray"]
            assert trays and trays[0]["outcome"] == "unavailable", trays
            app.proc.send_signal(signal.SIGTERM)
            assert app.finish() == 0, app.stderr()
        finally:
            app.end(env)


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    case = sys.argv[3] if len(sys.argv) > 3 else "all"
    if case in ("all", "without"):
        without_services(build, source)
        print("without services: ok")
    if case in ("all", "with"):
        with_tray(build, source)
        print("with watcher and notification daemon: ok")


if __name__ == "__main__":
    main()
