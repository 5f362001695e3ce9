#!/usr/bin/python3
"""Many starts of the application, several at once, each on a session bus of its own (a
dbus-daemon that starts nothing by itself) with a panel's watcher already up, while busy
processes keep every core loaded: each start's tray item registers, answers for its id and menu,
and the application logs no lost item. Rounds and starts per round are bounded; no time is
asserted beyond the cap that keeps a broken build from hanging the suite.
With "xfce4-panel" as the last argument, each session's watcher is Debian's xfce4-panel (with its
settings daemon) rather than the test's own.
Run under Xvfb. Usage: loaded_starts_test.py <build dir> <source dir> [rounds] [starts per round] [xfce4-panel]"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_desktop_test as desktop  # noqa: E402  (the panel)
import tray_dbus_test as t  # noqa: E402  (the shared helpers: homes, the application, the watcher)

from gi.repository import GLib  # noqa: E402

CAP = 120  # seconds per start; the machine is loaded on purpose


class Session:
    """One user's session: its own bus, a watcher on it, and the application started there."""

    def __init__(self, root, build, source, panel):
        self.root = root
        address = "unix:path=" + os.path.join(root, "bus")
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + t.BUS_CONFIG,
                                        "--address=" + address], stdout=subprocess.DEVNULL)
        self.bus = t.eventually(lambda: t.try_connect(address), "the session's bus")
        self.env, self.dirs = t.user_environment(root, source)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.watcher = self.panel = None
        if panel:
            self.panel = desktop.Desktop(self.env, self.dirs["config"], desktop.DARK)
            self.panel.bus = self.bus
            self.panel.start_panel()
        else:
            self.watcher = t.Services(self.bus)
            self.watcher.own(("org.kde.StatusNotifierWatcher",))
        self.build = build
        self.app = None

    def start(self):
        self.app = t.App(self.build, self.env, self.root)

    def registered(self):
        """The item the watcher was given, once it answers for our id and shows its menu."""
        if self.panel:
            item = t.eventually(self.panel.ours, "the item in the panel's watcher", CAP)
        else:
            item = t.first_item(self.watcher, "the item to register", CAP)
        ident = t.eventually(lambda: answer(lambda: t.item_property(self.bus, item, "Id")), "the item's id")
        path = t.menu_path(self.bus, item)
        entries = t.eventually(lambda: answer(lambda: t.layout(self.bus, item, path)), "the item's menu")
        return ident, [e["label"] for e in entries if e["type"] != "separator"]

    def end(self):
        if self.app:
            self.app.end(self.env)
        if self.panel:
            self.panel.stop()
        self.bus.close_sync(None)
        self.daemon.kill()
        self.daemon.wait()


def answer(call):
    try:
        return call()
    except GLib.Error:
        return None


def busy_processes():
    """One busy loop per core, at the lowest priority, so the starts compete for every core."""
    return [subprocess.Popen(["nice", "-n", "19", "sh", "-c", "while :; do :; done"])
            for _ in range(os.cpu_count() or 2)]


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    per_round = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    panel = sys.argv[5:] == ["xfce4-panel"]
    t.start_loop()
    load = busy_processes()
    lost = []
    try:
        for round_number in range(rounds):
            with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as top:
                sessions = []
                try:
                    for n in range(per_round):
                        root = os.path.join(top, str(n))
                        os.makedirs(root)
                        sessions.append(Session(root, build, source, panel))
                    for session in sessions:
                        session.start()
                    for n, session in enumerate(sessions):
                        try:
                            ident, labels = session.registered()
                            assert ident == "qen-tavik-desktop", ident
                            assert labels[-1] == "Quit QEN Tavik", labels
                        except AssertionError as error:
                            lost.append("round %d start %d: %s\n%s" % (round_number, n, error,
                                                                       session.app.stderr()))
                        else:
                            err = session.app.stderr()
                            notes = [w for w in ("CRITICAL", "WARNING", "making it again") if w in err]
                            print("round %d start %d: registered %s" % (round_number, n, " ".join(notes)), flush=True)
                finally:
                    for session in sessions:
                        session.end()
    finally:
        for proc in load:
            proc.kill()
            proc.wait()
    assert not lost, "%d of %d starts lost the tray item:\n%s" % (len(lost), rounds * per_round, "\n".join(lost))
    print("%d starts: every item registered" % (rounds * per_round))


if __name__ == "__main__":
    main()
