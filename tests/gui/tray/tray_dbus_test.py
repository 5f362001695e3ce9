#!/usr/bin/python3
"""The tray and notifications over a real session bus, end to end: this test owns
org.kde.StatusNotifierWatcher as a panel does and org.freedesktop.Notifications as a notification
daemon does, starts the application against the demo Core with one pending approval, reads the
item's menu through dbusmenu GetLayout, clicks items through Event, answers the review notice with
ActionInvoked, and quits from the tray. Other runs: neither service on the bus (the application
reaches the dashboard, its item waits for a panel, and it ends cleanly on SIGTERM); a panel that
comes 10 s after the application, goes and comes back; a notification service that never
answers, then goes, and another that comes; one that answers the permission probe but never a
notice; a session bus that is not there at first; a watcher that refuses the first registration,
and one that never answers it.
Run under dbus-run-session and Xvfb. Usage: tray_dbus_test.py <build dir> <source dir> [case]"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

from gi.repository import Gio, GLib

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
WATCHER_XML = open(os.path.join(FIXTURES, "org.kde.StatusNotifierWatcher.xml")).read()
NOTIFICATIONS_XML = open(os.path.join(FIXTURES, "org.freedesktop.Notifications.xml")).read()

BUS_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "session-bus.conf")
CAP = 150  # seconds; only keeps a broken build from hanging the suite (the machine may be loaded)


def eventually(predicate, what, cap=CAP):
    deadline = time.monotonic() + cap
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def has_owner(bus, name):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def watcher_property(bus, name):
    """A property of the panel's StatusNotifierWatcher, unpacked."""
    reply = bus.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                          "Get", GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher", name)),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def request_name(bus, name):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    assert reply.unpack()[0] == 1, "could not own " + name


class Services:
    """The panel's watcher and the notification daemon, served from a main loop thread. A hung
    daemon takes every call and never answers."""

    def __init__(self, bus, hung=False, stalled=(), stalled_once=()):
        self.bus = bus
        self.hung = hung
        self.stalled = set(stalled)  # methods taken and never answered
        self.stalled_once = set(stalled_once)  # methods whose first call is taken and never answered
        self.probe_delay_ms = 0      # how long GetServerInformation waits before it answers
        self.probes = 0
        self.unanswered = []
        self.refusals = 0  # registrations the watcher refuses before it takes one
        self.ignored = 0   # registrations the watcher takes and never answers before it takes one
        self.host = True     # whether the watcher reports a host that shows its items
        self.items = []      # (bus name, object path)
        self.notices = []    # dicts: id, title, body, actions, sender
        self.lock = threading.Lock()
        self.next_id = 1
        self.ids = []

    def own(self, names=("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications")):
        watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        notifications = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
        if not self.ids:
            self.ids.append(self.bus.register_object("/StatusNotifierWatcher", watcher, self.on_watcher,
                                                     self.on_watcher_property, None))
            self.ids.append(self.bus.register_object("/org/freedesktop/Notifications", notifications,
                                                     self.on_notifications, None, None))
        for name in names:
            request_name(self.bus, name)

    def release(self, name):
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, 5000, None)
        if name == "org.kde.StatusNotifierWatcher":
            with self.lock:
                self.items.clear()

    def on_watcher(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem" and self.ignored > 0:
            self.ignored -= 1
            with self.lock:
                self.unanswered.append((method, invocation))
            return
        if method == "RegisterStatusNotifierItem" and self.refusals > 0:
            self.refusals -= 1
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "not now")
            return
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
            return GLib.Variant("b", self.host)
        return GLib.Variant("i", 0)

    def on_notifications(self, conn, sender, path, iface, method, params, invocation):
        if self.hung or method in self.stalled or method in self.stalled_once:
            with self.lock:
                self.stalled_once.discard(method)
                self.unanswered.append((method, invocation))
            return
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            with self.lock:
                self.probes += 1
            answer = GLib.Variant("(ssss)", ("test-daemon", "tests", "1", "1.2"))
            if self.probe_delay_ms:
                GLib.timeout_add(self.probe_delay_ms, lambda: invocation.return_value(answer) and False)
            else:
                invocation.return_value(answer)
        elif method == "Notify":
            app, replaces, icon, title, body, actions, hints, timeout = params.unpack()
            with self.lock:
                nid = self.next_id
                self.next_id += 1
                self.notices.append({"id": nid, "title": title, "body": body, "actions": actions, "sender": sender,
                                     "icon": icon})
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
        """Ends the application if it still runs, and stops the demo Core's daemon. SIGTERM first:
        the application then ends the Core command it runs with it, where a killed one would leave
        that command to start a daemon after the stop below."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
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


def page_loads(dirs):
    """The demo Core's record of its pages loaded in the window: one outcome of the bridge probe each."""
    path = os.path.join(dirs["tavik"], "demo-bridge-probe.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def stop_demo_daemon(env):
    """The Core's own stop, then any daemon of this home still there (a stop that timed out on a
    loaded machine) is killed: a test leaves none."""
    try:
        subprocess.run([env["QEN_TAVIK_DESKTOP_CORE"], "daemon", "stop", "--json"], env=env, capture_output=True,
                       timeout=30)
    except subprocess.TimeoutExpired:
        pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        left = daemons_of(env["QEN_TAVIK_HOME"])
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.2)


def daemons_of(home):
    """The demo Core daemons whose command line names this Core home."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if b"daemon" in args and any(args[i] == b"--tavik-home" and args[i + 1] == home.encode()
                                     for i in range(len(args) - 1)):
            found.append(int(entry))
    return found


def with_tray(build, source):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    services = Services(bus)
    services.own()
    loop = start_loop()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = user_environment(root, source)
        env["QEN_TAVIK_DEMO_SCENARIO"] = json.dumps({"pending_approvals": 1})
        app = App(build, env, root)
        try:
            item = first_item(services, "the item to register")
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
            # Panels list the item by its title, the application's name; the tooltip and screen
            # readers' icon descriptions follow the status.
            status = "QEN Tavik \u2014 1 approval needs review"
            eventually(lambda: item_property(bus, item, "ToolTip")[2] == status, "the tooltip")
            assert item_property(bus, item, "Title") == "QEN Tavik"
            for name in ("IconAccessibleDesc", "AttentionAccessibleDesc"):
                assert item_property(bus, item, name) == status, (name, item_property(bus, item, name))
            notice = eventually(lambda: next((n for n in services.notices
                                              if n["title"] == "QEN Tavik needs a decision"), None), "the notice")
            assert notice["body"] == "An approval request is waiting in your local inbox.", notice
            # The notice carries the application's full-colour icon from the application folder.
            icon = os.path.join(build, "share/icons/hicolor/256x256/apps/qen-tavik-desktop.png")
            assert os.path.isfile(icon) and os.path.realpath(notice["icon"]) == os.path.realpath(icon), notice
            assert "default" in notice["actions"], notice
            time.sleep(1)
            assert sum(1 for n in services.notices if n["title"] == "QEN Tavik needs a decision") == 1

            # The window reaches the dashboard; then a click on the notice opens the inbox.
            eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
            loaded = len(eventually(lambda: page_loads(dirs), "the dashboard page"))
            services.action_invoked(notice, "default")
            eventually(lambda: navigations(dirs, "succeeded", "inbox"), "the inbox route")
            # The inbox is a page of the Core (its script ran), and it cannot reach our bridge either.
            eventually(lambda: len(page_loads(dirs)) > loaded, "the inbox page")
            assert all(p["outcome"].startswith("refused: ") for p in page_loads(dirs)), page_loads(dirs)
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
            # The item is made all the same and waits for a panel: nothing reports the tray lost.
            trays = [e for e in log_events(dirs) if e.get("event") == "system_tray"]
            assert not trays, trays
            app.proc.send_signal(signal.SIGTERM)
            assert app.finish() == 0, app.stderr()
        finally:
            app.end(env)


def item_property(bus, item, name):
    reply = bus.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), GLib.VariantType("(v)"),
                          Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def private_connection(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def first_item(services, what, cap=CAP):
    return eventually(lambda: services.items[0] if services.items else None, what, cap)


def start_loop():
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    return loop


def add_pending_approval(dirs, ident):
    """A new pending approval in the demo Core's store, as a hook event asking for review makes."""
    path = os.path.join(dirs["tavik"], "demo-approvals.json")
    approvals = json.load(open(path)) if os.path.exists(path) else []
    approvals.append({"id": ident, "harness": "cursor", "title": "cursor hook event", "summary": "Waiting.",
                      "risk": "medium", "createdAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                      "scope": "request", "state": "pending"})
    with open(path, "w") as f:
        json.dump(approvals, f)


def decisions(services):
    with services.lock:
        return [n for n in services.notices if n["title"] == "QEN Tavik needs a decision"]


def late_panel(build, source):
    """No panel at start; one 10 s later. The tray then works as if it had been there, comes back
    after the panel restarts, and a notification service that goes and another that comes get
    the later notices."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    services = Services(bus)
    services.own(("org.freedesktop.Notifications",))
    start_loop()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = user_environment(root, source)
        started = time.monotonic()
        app = App(build, env, root)
        try:
            time.sleep(max(0.0, 10 - (time.monotonic() - started)))
            services.own(("org.kde.StatusNotifierWatcher",))
            item = first_item(services, "the item to register")

            # The full-colour icon, from the theme folder beside the executable at the sizes panels
            # look for, and drawn as pixmaps; the symbolic one beside it for panels that ask.
            assert item_property(bus, item, "IconName") == "qen-tavik-desktop"
            theme = item_property(bus, item, "IconThemePath")
            assert os.path.realpath(theme) == os.path.realpath(os.path.join(build, "share", "icons")), theme
            for size in ("22x22", "32x32", "48x48"):
                assert os.path.isfile(os.path.join(theme, "hicolor", size, "apps", "qen-tavik-desktop.png")), size
            assert os.path.isfile(os.path.join(theme, "hicolor/scalable/apps/qen-tavik-desktop-symbolic.svg"))
            pixmaps = item_property(bus, item, "IconPixmap")
            assert [(w, h, len(data)) for w, h, data in pixmaps] == [(n, n, n * n * 4) for n in (22, 32, 48)]

            path = menu_path(bus, item)
            eventually(lambda: layout(bus, item, path)[0]["label"] == "Protected", "the ready headline")
            current = layout(bus, item, path)
            assert current[1]["label"] != "Preparing verified Core", current[1]
            by_label = lambda text: next(e for e in layout(bus, item, path) if e["label"] == text)
            eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
            click(bus, item, path, by_label("Open QEN Tavik"))
            eventually(lambda: navigations(dirs, "succeeded", "home"), "the home route")

            # A new pending approval, seen by the inbox route's fresh status read, raises the notice.
            add_pending_approval(dirs, "a-late-1")
            click(bus, item, path, by_label("Review approvals"))
            eventually(lambda: navigations(dirs, "succeeded", "inbox"), "the inbox route")
            eventually(lambda: layout(bus, item, path)[0]["label"] == "1 approval needs review", "the headline")
            eventually(lambda: decisions(services), "the decision notice")

            # The panel restarts: the item is there again within 10 s.
            services.release("org.kde.StatusNotifierWatcher")
            time.sleep(1)
            services.own(("org.kde.StatusNotifierWatcher",))
            item = first_item(services, "the item again", cap=10)
            path = menu_path(bus, item)
            assert layout(bus, item, path)[0]["label"] == "1 approval needs review"

            # The notification service goes and another comes: the next notice reaches the new one.
            services.release("org.freedesktop.Notifications")
            other = Services(private_connection(os.environ["DBUS_SESSION_BUS_ADDRESS"]))
            other.own(("org.freedesktop.Notifications",))
            add_pending_approval(dirs, "a-late-2")
            click(bus, item, path, by_label("Review 1 pending approval"))
            eventually(lambda: decisions(other), "the notice at the new service")
            assert len(decisions(services)) == 1

            click(bus, item, path, by_label("Quit QEN Tavik"))
            assert app.finish() == 0, app.stderr()
        finally:
            app.end(env)


def panel_and_notifications(**server_options):
    """The panel's watcher on the shared connection and a notification service on a connection of
    its own (so it can misbehave on its own), served from a main loop thread."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    panel = Services(bus)
    panel.own(("org.kde.StatusNotifierWatcher",))
    server = Services(private_connection(os.environ["DBUS_SESSION_BUS_ADDRESS"]), **server_options)
    server.own(("org.freedesktop.Notifications",))
    start_loop()
    return bus, panel, server


def hung_notifications(build, source):
    """A notification service that takes every call and never answers: the menu answers within
    2 s throughout, its items act, and Quit ends the process within its bound."""
    bus, panel, hung = panel_and_notifications(hung=True)
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = user_environment(root, source)
        env["QEN_TAVIK_DEMO_SCENARIO"] = json.dumps({"pending_approvals": 1})
        app = App(build, env, root)
        try:
            item = first_item(panel, "the item to register")
            path = menu_path(bus, item)

            def answered_in_time():
                began = time.monotonic()
                entries = layout(bus, item, path)
                took = time.monotonic() - began
                assert took < 2, "the menu took %.1f s to answer" % took
                return entries

            eventually(lambda: answered_in_time()[0]["label"] == "1 approval needs review", "the headline")
            eventually(lambda: hung.unanswered, "a call to the notification service")
            eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
            inbox = next(e for e in answered_in_time() if e["label"] == "Review 1 pending approval")
            add_pending_approval(dirs, "a-hung-1")
            click(bus, item, path, inbox)
            eventually(lambda: navigations(dirs, "succeeded", "inbox"), "the inbox route")
            until = time.monotonic() + 8
            while time.monotonic() < until:
                answered_in_time()
                time.sleep(0.2)
            assert not panel.notices

            began = time.monotonic()
            click(bus, item, path, next(e for e in answered_in_time() if e["label"] == "Quit QEN Tavik"))
            assert app.finish() == 0, app.stderr()
            assert "did not stop in time" not in app.stderr(), app.stderr()
            took = time.monotonic() - began
            assert took < 10, "Quit took %.1f s" % took
        finally:
            app.end(env)


def stalled_notices(build, source):
    """A notification service that answers the permission probe but never answers a notice: the
    next notice still reaches it while it sits on the first, and a Quit while a delivery waits
    (on a probe answered late, then on the notice) ends within the shutdown's bound."""
    bus, panel, server = panel_and_notifications(stalled=("Notify",))
    stalled = lambda: [m for m, _ in server.unanswered if m == "Notify"]
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = user_environment(root, source)
        env["QEN_TAVIK_DEMO_SCENARIO"] = json.dumps({"pending_approvals": 1})
        app = App(build, env, root)
        try:
            item = first_item(panel, "the item to register")
            path = menu_path(bus, item)
            review = lambda: next(e for e in layout(bus, item, path) if e["label"].startswith("Review "))
            eventually(lambda: len(stalled()) == 1, "the first notice at the server")
            eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")

            add_pending_approval(dirs, "a-stalled-1")
            click(bus, item, path, review())
            eventually(lambda: len(stalled()) == 2, "the next notice while the first is unanswered")

            server.probe_delay_ms = 2500
            probes = server.probes
            add_pending_approval(dirs, "a-stalled-2")
            click(bus, item, path, review())
            eventually(lambda: server.probes > probes, "the next delivery's probe")
            click(bus, item, path, next(e for e in layout(bus, item, path) if e["label"] == "Quit QEN Tavik"))
            assert app.finish() == 0, app.stderr()
            assert "did not stop in time" not in app.stderr(), app.stderr()
        finally:
            app.end(env)


def troubled_registration(build, source, trouble):
    """A watcher that refuses the item's first registration ("refusals"), or sits on it and
    never answers ("ignored", a panel busy starting): the application makes the item again, the
    first remake registers (nothing of the dropped item is left in its way), and it is the item
    the panel reads."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    services = Services(bus)
    setattr(services, trouble, 1)
    services.own()
    start_loop()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = user_environment(root, source)
        app = App(build, env, root)
        try:
            item = first_item(services, "the item made again")
            assert getattr(services, trouble) == 0
            assert item_property(bus, item, "Id") == "qen-tavik-desktop"
            path = menu_path(bus, item)
            eventually(lambda: layout(bus, item, path)[0]["label"] == "Protected", "the ready headline")
            err = app.stderr()
            assert err.count("the tray item did not register with the panel; making it again") == 1, err
            assert "already exported" not in err, err
            click(bus, item, path, next(e for e in layout(bus, item, path) if e["label"] == "Quit QEN Tavik"))
            assert app.finish() == 0, app.stderr()
        finally:
            app.end(env)


def late_bus(build, source):
    """The session bus is not there when the application starts: the window works, the tray and
    the notifier log the failed connection and try again, and once the bus is up the item
    registers and a notice is delivered."""
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = user_environment(root, source)
        address = "unix:path=" + os.path.join(root, "late-bus")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        env["QEN_TAVIK_DEMO_SCENARIO"] = json.dumps({"pending_approvals": 1})
        app = App(build, env, root)
        daemon = None
        try:
            eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
            eventually(lambda: "the tray could not connect to the session bus" in app.stderr(), "the logged failure")
            daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + BUS_CONFIG,
                                       "--address=" + address], stdout=subprocess.DEVNULL)
            bus = eventually(lambda: try_connect(address), "the late bus")
            services = Services(bus)
            services.own()
            start_loop()
            item = first_item(services, "the item to register", cap=60)
            path = menu_path(bus, item)
            eventually(lambda: layout(bus, item, path)[0]["label"] == "1 approval needs review", "the headline")
            add_pending_approval(dirs, "a-bus-1")
            click(bus, item, path, next(e for e in layout(bus, item, path) if e["label"] == "Review 1 pending approval"))
            eventually(lambda: decisions(services), "the decision notice")
            click(bus, item, path, next(e for e in layout(bus, item, path) if e["label"] == "Quit QEN Tavik"))
            assert app.finish() == 0, app.stderr()
        finally:
            app.end(env)
            if daemon:
                daemon.kill()
                daemon.wait()


def try_connect(address):
    try:
        return private_connection(address)
    except GLib.Error:
        return None


CASES = {"without": without_services, "with": with_tray, "late": late_panel, "hung": hung_notifications,
         "late_bus": late_bus,
         "refused": lambda build, source: troubled_registration(build, source, "refusals"),
         "unanswered": lambda build, source: troubled_registration(build, source, "ignored"), "stalled": stalled_notices}


def run_cases(cases):
    """Runs the cases named after the build and source folders on the command line, else all."""
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for case in sys.argv[3:] or list(cases):
        cases[case](build, source)
        print(case + ": ok")


if __name__ == "__main__":
    run_cases(CASES)
