#!/usr/bin/python3
"""Notices that reach a server later than they were first posted. "late": the notification
server comes after the application, as at login: the demo Core has an approval pending from the
start, no notification server is on the bus, and the application logs the notice no server took
(once). A server that starts later gets the decision notice, once, and a click on it opens the
inbox. "unconfirmed": a server that takes the first notice and never answers it, then answers
everything: the decision notice is posted again at a later refresh, once, and its click opens the
inbox. Run under dbus-run-session and Xvfb.
Usage: late_notifications_test.py <build dir> <source dir> [case]"""

import json
import os
import sys
import tempfile
import time

from tray_dbus_test import (App, Services, decisions, eventually, log_events, navigations, private_connection,
                            run_cases, start_loop, user_environment)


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
            one_later_notice(app, dirs, server, "the decision notice at the late server")
        finally:
            app.end(env)


def one_later_notice(app, dirs, server, what):
    """The decision notice reaches the server, once, the failure before it stays logged once, and
    a click on it opens the inbox; then the application ends cleanly."""
    notice = eventually(lambda: next(iter(decisions(server)), None), what)
    assert notice["body"] == "An approval request is waiting in your local inbox.", notice
    assert "default" in notice["actions"], notice
    time.sleep(2)
    assert len(decisions(server)) == 1, server.notices
    assert len(unheard(dirs)) == 1, unheard(dirs)

    eventually(lambda: "NAVIGATION_STATUS=canonical-loopback" in app.stderr(), "the dashboard")
    server.action_invoked(notice, "default")
    eventually(lambda: navigations(dirs, "succeeded", "inbox"), "the inbox route")
    app.proc.terminate()
    assert app.finish() == 0, app.stderr()


def unconfirmed_notice(build, source):
    start_loop()
    server = Services(private_connection(os.environ["DBUS_SESSION_BUS_ADDRESS"]), stalled_once=("Notify",))
    server.own(("org.freedesktop.Notifications",))
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as root:
        env, dirs = user_environment(root, source)
        env["QEN_TAVIK_DEMO_SCENARIO"] = json.dumps({"pending_approvals": 1})
        app = App(build, env, root)
        try:
            first = eventually(lambda: [m for m, _ in server.unanswered if m == "Notify"], "the first notice")
            assert len(first) == 1, server.unanswered
            failures = eventually(lambda: unheard(dirs), "the logged notice the server did not confirm")
            assert [e.get("code") for e in failures] == ["notification_not_confirmed"], failures
            assert not decisions(server), server.notices

            # No tray and no new approval: the live status's next round (once a minute) posts it again.
            one_later_notice(app, dirs, server, "the decision notice posted again")
        finally:
            app.end(env)


CASES = {"late": late_notifications, "unconfirmed": unconfirmed_notice}

if __name__ == "__main__":
    run_cases(CASES)
