/*
 * Follows a request to show the dashboard in the main window, from its checks to the reply, the
 * notes and the recorded addresses. The controller holds the address last navigated to and the one
 * the policy allows; the tests check that success sets both and that a refusal puts back what was
 * there before. Preparing a view ahead of time applies the same checks but leaves no trace in that
 * state. The probe, started only when an environment variable is present, watches the window and
 * reports on stderr whether the dashboard arrived.
 */
#include <gtest/gtest.h>

#include "shell/navigation.h"
#include "unit/shell/navigation_fakes.h"

namespace tavik {
namespace {

using testing::dashboard_url;
using testing::NavigationRig;

// Passes the rig's own controller, so the addresses it records can be read back through the rig.
ActionResponse navigate(NavigationRig& rig, const std::string& url) {
  return desktop_navigate_to_dashboard(rig.services, *rig.navigation, url);
}

struct Outcome {
  const char* name;
  std::function<void(NavigationRig&)> arrange;
  std::string url;
  bool ok;
  std::string message;
  std::string outcome;
  std::optional<std::string> code;
  // Requests made to the web view, counted whether it accepts them or not.
  std::size_t navigations;
};

// The garbage address in the first case shows that the update session is checked before the
// address: the reply names the update, not the malformed text.
TEST(DashboardNavigation, AnswersEachCase) {
  const Outcome cases[] = {
      {"update session open, even with a malformed address",
       [](NavigationRig& r) { r.update_active = true; }, "::garbage::", false,
       "An update is in progress. The dashboard opens when it finishes.", "ignored", "update_session_active", 0},
      {"invalid address", [](NavigationRig&) {}, "http://127.0.0.1:4100/", false,
       "The dashboard handoff has unexpected query parameters.", "rejected", "dashboard_url_invalid", 0},
      {"no main window", [](NavigationRig& r) { r.has_window = false; }, dashboard_url(4100), false,
       "The QEN Tavik Desktop window is unavailable.", "failed", "desktop_window_missing", 0},
      {"web view refuses", [](NavigationRig& r) { r.window->set_accept(false); }, dashboard_url(4100), false,
       "QEN Tavik could not open the dashboard in this window.", "failed", "webview_navigation_failed", 1},
      {"navigates", [](NavigationRig&) {}, dashboard_url(4100), true, "Opened QEN Tavik.", "succeeded",
       std::nullopt, 1},
  };
  for (const auto& c : cases) {
    NavigationRig rig;
    c.arrange(rig);
    auto reply = navigate(rig, c.url);
    EXPECT_EQ(reply.ok, c.ok) << c.name;
    EXPECT_EQ(reply.message, c.message) << c.name;
    EXPECT_FALSE(reply.snapshot) << c.name;
    ASSERT_EQ(rig.notes.size(), 1u) << c.name;
    EXPECT_EQ(rig.notes[0].event, "dashboard_navigation") << c.name;
    EXPECT_EQ(rig.notes[0].outcome, c.outcome) << c.name;
    EXPECT_EQ(rig.notes[0].code, c.code) << c.name;
    EXPECT_TRUE(rig.notes[0].duration_ms) << c.name;
    // A valid address carries the session token, so the note's detail must not contain even the
    // start of one.
    EXPECT_EQ(rig.notes[0].detail.value_or("").find("tvs1."), std::string::npos) << c.name;
    EXPECT_EQ(rig.window->navigations().size(), c.navigations) << c.name;
  }
}

TEST(DashboardNavigation, NavigatesToTheNormalisedAddressAndRecordsIt) {
  NavigationRig rig;
  auto reply = navigate(rig, "HTTP://127.1:4100?desktop_embed=1#tavik-token=tvs1.abc.DEF_-9");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(rig.window->navigations(), std::vector<std::string>{dashboard_url(4100)});
  EXPECT_EQ(rig.navigation->navigated_copy()->serialize(), dashboard_url(4100));
  // The allowed address must be recorded too, or the policy would refuse the dashboard's own
  // pages.
  EXPECT_EQ(rig.navigation->allowed_copy()->serialize(), dashboard_url(4100));
  EXPECT_EQ(rig.shell_views, std::vector<std::string>{"startup"});
  EXPECT_TRUE(rig.threads.empty()) << "no probe without the variable";
}

// The window may load the dashboard ahead of the interface's navigation only in the form that
// navigation asks for, so the two meet; never an address the navigation would refuse, and never
// while an update session holds the window. Nothing is navigated, allowed or logged by it.
TEST(DashboardNavigation, PreparesOnlyWhatTheNavigationWouldOpen) {
  const struct {
    const char* name;
    std::function<void(NavigationRig&)> arrange;
    std::string url;
    // Holds the normalised address, the same text the later navigation will ask for; empty when
    // nothing may be loaded ahead.
    std::vector<std::string> prepared;
  } cases[] = {
      {"a valid address, normalised", [](NavigationRig&) {},
       "HTTP://127.1:4100?desktop_embed=1#tavik-token=tvs1.abc.DEF_-9", {dashboard_url(4100)}},
      {"an invalid address", [](NavigationRig&) {}, "http://127.0.0.1:4100/", {}},
      {"another host", [](NavigationRig&) {}, "http://localhost:4100/?desktop_embed=1#tavik-token=tvs1.abc.DEF_-9",
       {}},
      {"an update session open", [](NavigationRig& r) { r.update_active = true; }, dashboard_url(4100), {}},
      {"no main window", [](NavigationRig& r) { r.has_window = false; }, dashboard_url(4100), {}},
  };
  for (const auto& c : cases) {
    NavigationRig rig;
    c.arrange(rig);
    prepare_dashboard_view(rig.services, c.url);
    EXPECT_EQ(rig.window->prepared(), c.prepared) << c.name;
    EXPECT_TRUE(rig.window->navigations().empty()) << c.name;
    EXPECT_FALSE(rig.navigation->allowed_copy()) << c.name;
    EXPECT_TRUE(rig.notes.empty()) << c.name;
  }
}

// A request is a duplicate only when the recorded address matches and the window still shows it.
// It then succeeds without loading again, so the page and its state are kept.
TEST(DashboardNavigation, SameAddressIsADuplicateOnlyWhileTheViewStillShowsIt) {
  NavigationRig rig;
  // The value is empty on purpose: the presence of the variable is what starts the probe.
  rig.env.set("QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS", "");
  ASSERT_TRUE(navigate(rig, dashboard_url(4100)).ok);
  // The rig collects thread bodies without running them, so the probe cannot interfere with the
  // steps below.
  ASSERT_EQ(rig.threads.size(), 1u);

  auto again = navigate(rig, dashboard_url(4100));
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.message, "The local dashboard is already open in this window.");
  EXPECT_EQ(rig.last_note().code, "dashboard_navigation_deduplicated");
  EXPECT_EQ(rig.window->navigations().size(), 1u);
  EXPECT_EQ(rig.window->focuses(), 1);
  EXPECT_EQ(rig.threads.size(), 1u) << "a duplicate starts no probe";

  // The user moved to another page of the dashboard: the same request navigates again.
  rig.window->set_current("http://127.0.0.1:4100/inbox?desktop_embed=1");
  auto moved = navigate(rig, dashboard_url(4100));
  EXPECT_EQ(moved.message, "Opened QEN Tavik.");
  EXPECT_EQ(rig.window->navigations().size(), 2u);
}

TEST(DashboardNavigation, RefusalRestoresThePreviousAllowedAddress) {
  NavigationRig rig;
  ASSERT_TRUE(navigate(rig, dashboard_url(4100)).ok);
  rig.window->set_accept(false);
  EXPECT_FALSE(navigate(rig, dashboard_url(4200)).ok);
  // The window still shows the dashboard on port 4100, so that address must stay allowed after
  // port 4200 was refused.
  EXPECT_EQ(rig.navigation->allowed_copy()->serialize(), dashboard_url(4100));
  EXPECT_EQ(rig.navigation->navigated_copy()->serialize(), dashboard_url(4100));

  // Refused with nothing before: the allowed address is absent again, and a retry is no duplicate.
  NavigationRig fresh;
  fresh.window->set_accept(false);
  // The window already shows the requested address, so only the missing record keeps the retry
  // from being taken for a duplicate.
  fresh.window->set_current(dashboard_url(4300));
  EXPECT_FALSE(navigate(fresh, dashboard_url(4300)).ok);
  EXPECT_FALSE(fresh.navigation->allowed_copy());
  EXPECT_FALSE(fresh.navigation->navigated_copy());
  fresh.window->set_accept(true);
  EXPECT_EQ(navigate(fresh, dashboard_url(4300)).message, "Opened QEN Tavik.");
}

struct ProbeCase {
  const char* name;
  // Absent when the window cannot tell its address.
  std::optional<std::string> current;
  std::string status;
};

// Arrival ignores the fragment, which the page may change or remove, but the port and path must
// match.
TEST(NavigationProbe, ReportsArrivalOrFailure) {
  const ProbeCase cases[] = {
      {"arrived, other fragment", "http://127.0.0.1:4100/?desktop_embed=1#other", "canonical-loopback"},
      {"arrived, no fragment", "http://127.0.0.1:4100/?desktop_embed=1", "canonical-loopback"},
      {"other port", "http://127.0.0.1:4101/?desktop_embed=1", "failed"},
      {"other path", "http://127.0.0.1:4100/inbox?desktop_embed=1", "failed"},
      {"address unreadable", std::nullopt, "failed"},
  };
  for (const auto& c : cases) {
    NavigationRig rig;
    int sleeps = 0;
    // Replaces the real wait and counts the calls. A failed probe sleeps 100 times for 50
    // milliseconds, which would otherwise take five seconds per case.
    rig.services.sleep = [&sleeps](std::chrono::milliseconds d) {
      EXPECT_EQ(d.count(), 50);
      ++sleeps;
    };
    rig.window->set_current(c.current);
    probe_e2e_navigation(rig.services, rig.window, 4100);
    ASSERT_FALSE(rig.stderr_lines.empty()) << c.name;
    EXPECT_EQ(rig.stderr_lines[0], "QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS=" + c.status) << c.name;
    if (c.status == "failed") {
      EXPECT_EQ(sleeps, 100) << c.name;
      EXPECT_EQ(rig.stderr_lines.size(), 1u) << c.name;
    } else {
      // The first look comes before any wait, so a page that is already there is reported at once.
      EXPECT_EQ(sleeps, 0) << c.name;
      ASSERT_EQ(rig.stderr_lines.size(), 2u) << c.name;
      // The measured time varies from run to run, so only the name in front of it is compared.
      EXPECT_TRUE(rig.stderr_lines[1].starts_with("QEN_TAVIK_DESKTOP_E2E_NAVIGATION_MS=")) << c.name;
    }
  }
}

TEST(NavigationProbe, StartedThreadFindsTheDashboard) {
  NavigationRig rig;
  rig.env.set("QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS", "1");
  ASSERT_TRUE(navigate(rig, dashboard_url(4100)).ok);
  ASSERT_EQ(rig.threads.size(), 1u);
  // Runs the collected body on the test's own thread, after the navigation has set the window's
  // address, so the result does not depend on timing.
  rig.threads[0]();
  ASSERT_FALSE(rig.stderr_lines.empty());
  EXPECT_EQ(rig.stderr_lines[0], "QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS=canonical-loopback");
}

}  // namespace
}  // namespace tavik
