#!/usr/bin/python3
"""Notices when the notification server comes after the application, as at login: the demo
Core has an approval pending from the start, no notification server is on the bus, and the
application logs the notice no server took (once). A server that starts later gets the decision
notice, once, and a click on it opens the inbox. Run under dbus-run-session and Xvfb.
Usage: late_notifications_test.py <build dir> <source dir>"""

import json
import os
import sys
import tempfile
import time

from tray_dbus_test import (App, Services, decisions, eventually, log_events, navigations, private_connection,
                            start_loop, user_environment)


def unheard(dirs):
    return [e for e in log_events(dirs) if e.get("event") == "native_notification" and e.get("outcome") == "failed"]


def late_notifications(build, source):
    start_loop()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = user_environment(root, source)
        env["QEN_TAVIK_DEMO_SCENARIO"] = json.dumps({"pending_approvals": 1})
        app = App(build, env, root)
        try:
            # No panel either: the tray item waits for one, and its status and notices work all the same.
            failures = eventually(lambda: unheard(dirs), "the logged notice no server took")
            assert [e.get("code") for e in failures] == ["notifications_unavailable"], failures
            eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")

            server = Services(private_connection(os.environ["DBUS_SESSION_BUS_ADDRESS"]))
            server.own(("org.freedesktop.Notifications",))
            notice = eventually(lambda: next(iter(decisions(server)), None), "the decision notice at the late server")
            assert notice["body"] == "An approval request is waiting in your local inbox.", notice
            assert "default" in notice["actions"], notice
            time.sleep(2)
            assert len(decisions(server)) == 1, server.notices
            assert len(unheard(dirs)) == 1, unheard(dirs)

            server.action_invoked(notice, "default")
            eventually(lambda: navigations(dirs, "succeeded", "inbox"), "the inbox route")
            app.proc.terminate()
            assert app.finish() == 0, app.stderr()
        finally:
            app.end(env)


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    late_notifications(build, source)
    print("late_notifications: ok")


if __name__ == "__main__":
    main()
