/*
 * Tests where the main web view may go and what is passed to the system browser instead. Addresses
 * of the application's own interface are recognised, the first one loaded is captured, and the
 * restore step later returns the window to it. A navigation the policy denies goes on to the
 * external link checks, which open it in the browser or record why not. The first tests use a
 * NavigationRig that records notes, opened links and window calls; later ones run real opener
 * scripts or wire the same functions to a DesktopApp on a fake platform.
 */
#include <gtest/gtest.h>

#include "core_update/update_session.h"
#include "shell/navigation.h"
#include "support/fake_platform.h"
#include "support/test_support.h"
#include "unit/shell/navigation_fakes.h"

namespace tavik {
namespace {

using testing::dashboard_url;
using testing::NavigationRig;

// A text that does not parse is recorded as a failure and the test goes on with an empty Url,
// because a fatal assertion cannot be used in a function that returns a value.
Url url(std::string_view text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Url{});
}

// With the default configuration both answers agree in each row. The host must be exactly
// "localhost", without port or user. The tavik scheme is not one of the special ones in the URL
// standard, so its host is not lowered and LOCALHOST stays a different host.
TEST(NativeFrontend, RecognisesOurOwnAddresses) {
  const std::tuple<const char*, bool, bool> cases[] = {
      // address, native, configured
      {"tavik://localhost/index.html", true, true},
      {"tavik://localhost/settings?x=1#y", true, true},
      {"tavik://localhost", true, true},
      {"tavik://localhost:8080/index.html", false, false},
      {"tavik://user@localhost/index.html", false, false},
      {"tavik://other/index.html", false, false},
      {"tavik://LOCALHOST/index.html", false, false},
      {"http://tavik.localhost/index.html", false, false},
      {"https://tavik.localhost/", false, false},
      {"https://tavik.localhost:8443/", false, false},
      {"http://localhost/", false, false},
      {"https://example.com/", false, false},
  };
  NativeFrontendConfig config;
  for (const auto& [address, native, configured] : cases) {
    EXPECT_EQ(is_native_frontend_url(url(address)), native) << address;
    EXPECT_EQ(is_configured_native_frontend_url(config, url(address)), configured) << address;
  }
  // Each entry breaks one condition: no main window, a main page that is not part of the
  // application, and a front end served from elsewhere. Any one of them is enough to refuse even
  // our own address.
  const NativeFrontendConfig unusable[] = {{false, true, false}, {true, false, false}, {true, true, true}};
  for (const auto& c : unusable) {
    EXPECT_FALSE(is_configured_native_frontend_url(c, url("tavik://localhost/index.html")));
  }
}

// The first matching load wins. Later loads neither replace the address nor add a note, which is
// why exactly one note is expected after three loads.
TEST(NativeFrontend, KeepsTheFirstCapture) {
  NavigationRig rig;
  handle_page_load(rig.services, "http://tavik.localhost/index.html");
  EXPECT_FALSE(captured_native_frontend_url(rig.services)) << "the alias is never captured";
  handle_page_load(rig.services, "tavik://localhost/index.html");
  handle_page_load(rig.services, "tavik://localhost/other.html");
  EXPECT_EQ(captured_native_frontend_url(rig.services)->serialize(), "tavik://localhost/index.html");
  ASSERT_EQ(rig.notes.size(), 1u);
  EXPECT_EQ(rig.notes[0].event, "native_frontend_capture");
  EXPECT_EQ(rig.notes[0].code, "native_url_captured");
  // Also answers true when an address has been captured before.
  EXPECT_TRUE(capture_native_frontend_origin(rig.services, url("tavik://localhost/x")));

  NavigationRig unmanaged;
  // Without the origin object there is nowhere to keep an address, and both functions must cope
  // with the null pointer.
  unmanaged.services.frontend_origin.reset();
  EXPECT_FALSE(capture_native_frontend_origin(unmanaged.services, url("tavik://localhost/index.html")));
  EXPECT_FALSE(captured_native_frontend_url(unmanaged.services));
}

struct RestoreCase {
  const char* name;
  std::function<void(NavigationRig&)> arrange;
  std::string outcome;
  std::string code;
  // Counts the requests made to the window, so one that the web view refuses is counted too.
  std::size_t navigations;
  int focuses;
};

// The window is focused in each case that has one, even when nothing was captured or the web view
// refuses, so the user sees it whatever the outcome.
TEST(NativeFrontend, RestoreAnswersEachCase) {
  auto captured = [](NavigationRig& r) { handle_page_load(r.services, "tavik://localhost/index.html"); };
  const RestoreCase cases[] = {
      {"no window", [](NavigationRig& r) { r.has_window = false; }, "failed", "main_window_missing", 0, 0},
      {"nothing captured", [](NavigationRig&) {}, "failed", "native_frontend_url_unavailable", 0, 1},
      {"already there",
       [&](NavigationRig& r) {
         captured(r);
         // Puts the window on the captured address, so restoring finds nothing to navigate and
         // still reports success.
         r.window->set_current("tavik://localhost/index.html");
       },
       "succeeded", "native_frontend_already_current", 0, 1},
      {"navigates", captured, "succeeded", "native_frontend_navigation_requested", 1, 1},
      {"web view refuses",
       [&](NavigationRig& r) {
         captured(r);
         r.window->set_accept(false);
       },
       "failed", "native_frontend_navigation_failed", 1, 1},
  };
  for (const auto& c : cases) {
    NavigationRig rig;
    c.arrange(rig);
    // Both dashboard records are filled in first, so the checks at the end prove that restoring
    // clears them, including in the cases that fail.
    rig.navigation->navigated_dashboard = url(dashboard_url(4100));
    rig.navigation->allowed_dashboard = url(dashboard_url(4100));
    restore_native_frontend(rig.services);
    // Reads the last note because the capture in some arrangements has already written one.
    EXPECT_EQ(rig.last_note().event, "native_frontend_restore") << c.name;
    EXPECT_EQ(rig.last_note().outcome, c.outcome) << c.name;
    EXPECT_EQ(rig.last_note().code, c.code) << c.name;
    EXPECT_EQ(rig.window->navigations().size(), c.navigations) << c.name;
    EXPECT_EQ(rig.window->focuses(), c.focuses) << c.name;
    EXPECT_FALSE(rig.navigation->navigated_copy()) << c.name;
    EXPECT_FALSE(rig.navigation->allowed_copy()) << c.name;
  }
}

// The dashboard is matched by scheme, host, port and the absence of a user, not by path, query or
// fragment: with port 4100 allowed, /inbox passes while port 4101 and u@ do not.
TEST(NavigationPolicy, AllowsOnlyOurInterfaceAndTheAllowedDashboard) {
  const std::tuple<const char*, bool, std::optional<std::string>> cases[] = {
      // target, allowed, what reaches the browser hand-off
      {"tavik://localhost/settings", true, std::nullopt},
      {"http://tavik.localhost/index.html", false, std::nullopt},  // denied: not https
      {"http://127.0.0.1:4100/inbox", true, std::nullopt},
      {"http://127.0.0.1:4100/?desktop_embed=1#anything", true, std::nullopt},
      {"http://127.0.0.1:4101/inbox", false, std::nullopt},  // denied: not https
      {"http://u@127.0.0.1:4100/inbox", false, std::nullopt},
      {"http://localhost:4100/inbox", false, std::nullopt},
      {"https://example.com/docs", false, "https://example.com/docs"},
      {"about:blank", false, std::nullopt},
      {"data:text/html,x", false, std::nullopt},
  };
  for (const auto& [target, allowed, opened] : cases) {
    NavigationRig rig;
    rig.navigation->allowed_dashboard = url(dashboard_url(4100));
    // A denied target is not simply dropped: it goes through the external link checks, so an https
    // page opens in the browser and other schemes are only recorded.
    EXPECT_EQ(allow_webview_navigation(rig.services, url(target)), allowed) << target;
    if (opened) {
      EXPECT_EQ(rig.opened, std::vector<std::string>{*opened}) << target;
    } else {
      EXPECT_TRUE(rig.opened.empty()) << target;
    }
    if (!allowed) {
      EXPECT_EQ(rig.last_note().event, "external_link") << target;
    }
  }
  // No dashboard allowed yet: the loopback dashboard is refused too.
  NavigationRig rig;
  EXPECT_FALSE(allow_webview_navigation(rig.services, url("http://127.0.0.1:4100/inbox")));
}

struct LinkCase {
  std::string link;
  std::string outcome;
  // Absent for a link that was opened; a success carries no code.
  std::optional<std::string> code;
  std::string detail;
  std::optional<std::string> opened;
};

// The checks run as size, parsing, scheme, credentials, then loopback. The loopback check sees the
// parsed host, so 127.1, LOCALHOST and [0:0::1] are caught in their normalised form. What reaches
// the browser is the serialized address, with the scheme and host lowered and the space and quotes
// escaped.
TEST(ExternalLink, ChecksInOrderAndOpensTheNormalisedAddress) {
  const std::string kInvalid = "external_url_invalid";
  const std::string kLoop = "Loopback addresses cannot be opened as external links.";
  const std::string at_limit = "https://example.com/" + std::string(8192 - 20, 'a');
  const LinkCase cases[] = {
      {"", "denied", kInvalid, "The external link is missing or too large.", std::nullopt},
      {at_limit + "a", "denied", kInvalid, "The external link is missing or too large.", std::nullopt},
      {"https//example.com", "denied", kInvalid, "The external link is malformed.", std::nullopt},
      {"http://example.com/", "denied", kInvalid, "Only HTTPS external links can be opened.", std::nullopt},
      {"about:blank", "denied", kInvalid, "Only HTTPS external links can be opened.", std::nullopt},
      {"https://u:p@example.com/", "denied", kInvalid, "The external link must not include credentials.", std::nullopt},
      {"https://127.0.0.1/", "denied", kInvalid, kLoop, std::nullopt},
      {"https://127.1/", "denied", kInvalid, kLoop, std::nullopt},
      {"https://LOCALHOST/", "denied", kInvalid, kLoop, std::nullopt},
      {"https://[::1]/", "denied", kInvalid, kLoop, std::nullopt},
      {"https://[0:0::1]:8443/", "denied", kInvalid, kLoop, std::nullopt},
      {"https://127.0.0.2/", "succeeded", std::nullopt, "Opened a validated external HTTPS link in the system browser.",
       "https://127.0.0.2/"},
      {at_limit, "succeeded", std::nullopt, "Opened a validated external HTTPS link in the system browser.", at_limit},
      {" HTTPS://Example.com/a b?q=\"x\"", "succeeded", std::nullopt,
       "Opened a validated external HTTPS link in the system browser.", "https://example.com/a%20b?q=%22x%22"},
  };
  for (const auto& c : cases) {
    NavigationRig rig;
    open_external_link(rig.services, c.link);
    ASSERT_EQ(rig.notes.size(), 1u) << c.link.substr(0, 60);
    EXPECT_EQ(rig.notes[0].event, "external_link");
    EXPECT_EQ(rig.notes[0].outcome, c.outcome) << c.link.substr(0, 60);
    EXPECT_EQ(rig.notes[0].code, c.code) << c.link.substr(0, 60);
    EXPECT_EQ(rig.notes[0].detail, c.detail) << c.link.substr(0, 60);
    // The duration is recorded for refusals as well as for successes.
    EXPECT_TRUE(rig.notes[0].duration_ms);
    EXPECT_EQ(rig.opened.empty() ? std::nullopt : std::optional(rig.opened[0]), c.opened) << c.link.substr(0, 60);
    // A refused link is only noted. The alert script is kept for a browser that fails to open.
    EXPECT_TRUE(rig.window->scripts().empty());
  }
}

TEST(ExternalLink, FailedHandOffIsReportedAndAlerted) {
  NavigationRig rig;
  // The link itself is valid here, so the only thing that fails is the hand-off.
  rig.open_failure = std::string(kBrowserRejected);
  EXPECT_FALSE(handle_new_window_request(rig.services, "https://example.com/"));
  EXPECT_EQ(rig.last_note().outcome, "denied");
  EXPECT_EQ(rig.last_note().code, "browser_handoff_failed");
  EXPECT_EQ(rig.last_note().detail, kBrowserRejected);
  ASSERT_EQ(rig.window->scripts().size(), 1u);
  // Only the start of the script is compared, which leaves the rest of the alert text free to
  // change.
  EXPECT_TRUE(rig.window->scripts()[0].starts_with("window.alert('Your browser could not be opened."));

  NavigationRig windowless;
  // With no window there is nothing to show the alert in, but the failure must still be noted.
  windowless.has_window = false;
  windowless.open_failure = std::string(kBrowserCouldNotStart);
  open_external_link(windowless.services, "https://example.com/");
  EXPECT_EQ(windowless.last_note().detail, kBrowserCouldNotStart);
}

TEST(DashboardInBrowser, ValidatesThenOpensTheNormalisedAddress) {
  NavigationRig rig;
  // This address lacks both the query and the session. The query is checked first, so its message
  // is the one returned, and nothing reaches the browser.
  auto refused = open_dashboard_in_browser(rig.services, "http://127.0.0.1:4100/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The dashboard handoff has unexpected query parameters.");
  EXPECT_TRUE(rig.opened.empty());

  EXPECT_TRUE(open_dashboard_in_browser(rig.services, "http://127.1:4100?desktop_embed=1#tavik-token=tvs1.abc.DEF_-9"));
  EXPECT_EQ(rig.opened, std::vector<std::string>{dashboard_url(4100)});

  rig.open_failure = std::string(kBrowserRejected);
  // The opener's own error is handed back to the caller unchanged.
  EXPECT_EQ(open_dashboard_in_browser(rig.services, dashboard_url(4100)).error(), kBrowserRejected);
}

// The real hand-off: a script stands in for the opener program.
TEST(BrowserOpenCommand, MapsTheProgramsEnd) {
  tavik::testing::TempDir dir;
  auto args_file = dir / "args";
  const std::tuple<const char*, std::optional<std::string_view>> cases[] = {
      {"printf '%s' \"$1\" > \"$ARGS_FILE\"; exit 0", std::nullopt},
      {"exit 3", kBrowserRejected},
      {"kill -TERM $$", kBrowserRejected},
  };
  for (const auto& [body, failure] : cases) {
    auto script = dir / "opener";
    // The mode must include execute permission, or the script could not be started at all and each
    // case would report the wrong failure.
    tavik::testing::write_file(script, "#!/bin/sh\nARGS_FILE='" + args_file.string() + "'\n" + body + "\n", 0700);
    // The wait is long on purpose: an opener still running when it ends counts as handed off, so a
    // short one could turn "exit 3" on a slow machine into a success.
    auto result = open_url_with_system_browser({script.string(), std::chrono::milliseconds(30000)},
                                               "https://example.com/?a=1&b=2");
    if (failure) {
      ASSERT_FALSE(result) << body;
      EXPECT_EQ(result.error(), *failure) << body;
    } else {
      ASSERT_TRUE(result) << body << ": " << result.error();
      EXPECT_EQ(tavik::testing::read_file(args_file), "https://example.com/?a=1&b=2");
    }
  }
  // A program that does not exist is told apart from one that ran and refused.
  auto missing = open_url_with_system_browser({(dir / "absent").string(), std::chrono::milliseconds(1000)}, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kBrowserCouldNotStart);
}

TEST(BrowserOpenCommand, AnOpenerThatStaysRunningCountsAsHandedOff) {
  tavik::testing::TempDir dir;
  auto script = dir / "opener";
  auto fifo_gate = dir / "gate";
  // Blocks until the test has its answer, then ends: no clock is involved in the outcome.
  tavik::testing::write_file(script, "#!/bin/sh\nwhile [ ! -e '" + fifo_gate.string() + "' ]; do sleep 0.05; done\n", 0700);
  // The script is still in its loop when the 100 milliseconds are over. That counts as success,
  // since some openers stay alive as long as the browser they started.
  auto result = run_browser_open_command({script.string(), {}}, std::chrono::milliseconds(100));
  EXPECT_TRUE(result);
  tavik::testing::write_file(fifo_gate, "");
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// The three flags are derived from the application's configuration: whether a main window exists,
// whether its page is a relative path, and whether the front end is a server address instead of a
// directory. Without a main window the second flag is false as well.
TEST(NativeFrontend, ConfigComesFromTheApplicationContext) {
  struct Case {
    const char* name;
    std::optional<std::string> main_url;  // absent: no window labelled "main"
    std::string frontend_dist;
    NativeFrontendConfig expected;
  };
  const Case cases[] = {
      {"embedded assets", "index.html", "../ui/dist", {true, true, false}},
      {"no main window", std::nullopt, "../ui/dist", {false, false, false}},
      {"outside page in the window", "https://example.com/", "../ui/dist", {true, false, false}},
      {"served from a server", "index.html", "http://localhost:5173", {true, true, true}},
  };
  for (const auto& c : cases) {
    AppContext context;
    context.config.frontend_dist = c.frontend_dist;
    if (c.main_url) {
      MainWindowConfig main;
      main.url = *c.main_url;
      // Only the address is set; the label stays as MainWindowConfig initialises it, and the
      // lookup has to find the window by it.
      context.config.windows.push_back(main);
    }
    auto config = native_frontend_config(context);
    // The fields are compared one at a time, so a failure shows which flag is wrong.
    EXPECT_EQ(config.main_window_configured, c.expected.main_window_configured) << c.name;
    EXPECT_EQ(config.main_window_url_is_app_relative, c.expected.main_window_url_is_app_relative) << c.name;
    EXPECT_EQ(config.frontend_is_remote, c.expected.frontend_is_remote) << c.name;
  }
}

}  // namespace
}  // namespace tavik


namespace tavik {
namespace {

// The handlers set-up installs, wired to the application's platform and services.
TEST(MainWebViewCallbacks, WireThePolicyToTheApplication) {
  // Declared before the application, which keeps a plain pointer to it, so the platform is
  // destroyed last.
  fake::FakePlatform platform;
  DesktopApp app;
  app.platform = &platform;
  app.services.navigation = std::make_shared<NavigationController>();
  auto window = platform.add_window("main", "tavik://localhost/index.html");
  // The origin object is installed only afterwards, so this first call must answer false and leave
  // nothing captured.
  EXPECT_FALSE(capture_native_frontend_origin(app, "tavik://localhost/index.html")) << "not managed yet";
  app.services.frontend_origin = std::make_shared<NativeFrontendOrigin>(NativeFrontendConfig{});
  EXPECT_FALSE(native_frontend_origin_captured(app));

  // A committed load is enough for the capture.
  handle_page_load(app, "tavik://localhost/index.html", LoadStage::Committed);
  EXPECT_TRUE(native_frontend_origin_captured(app));
  EXPECT_EQ(try_native_frontend_origin(app)->captured()->serialize(), "tavik://localhost/index.html");

  const std::pair<const char*, bool> targets[] = {
      {"tavik://localhost/settings", true},
      {"not a url", false},
      {"https://example.com/help", false},
  };
  for (const auto& [target, allowed] : targets) EXPECT_EQ(allow_webview_navigation(app, target), allowed) << target;
  handle_new_window_request(app, "https://example.com/new");
  // The first address comes from the denied navigation above and the second from the new window
  // request, in that order.
  EXPECT_EQ(platform.opener_.opened(),
            (std::vector<std::string>{"https://example.com/help", "https://example.com/new"}));

  // Moves the window to a dashboard page, so restoring has to navigate and cannot stop at "already
  // current".
  window->set_url("http://127.0.0.1:4100/?desktop_embed=1");
  app.services.navigation->allowed_dashboard = parse_url(dashboard_url(4100)).value();
  restore_native_frontend(app);
  EXPECT_EQ(window->current_url(), "tavik://localhost/index.html");
  EXPECT_FALSE(app.services.navigation->allowed_copy());
  EXPECT_EQ(platform.application_shows(), 1);
}

// The dashboard stays closed while the application's visible update session is open, in each
// active phase; without a session controller, or once the session has ended, it opens.
TEST(MainWebViewCallbacks, DashboardNavigationSeesTheApplicationsUpdateSession) {
  fake::FakePlatform platform;
  DesktopApp app;
  app.platform = &platform;
  app.services.navigation = std::make_shared<NavigationController>();
  platform.add_window("main", "tavik://localhost/index.html");
  // A missing controller means no session, not an error, so an application without one can still
  // open the dashboard.
  EXPECT_FALSE(navigation_services(app).update_session_active()) << "no session controller";
  app.services.update_sessions = std::make_shared<UpdateSessionController>();
  const std::pair<const char*, bool> phases[] = {
      {"idle", false}, {"preparing", true}, {"awaiting_proof", true}, {"updating", true}, {"failed", false}};
  for (const auto& [phase, active] : phases) {
    // Starts from an empty session and changes nothing but the phase, so the phase alone decides
    // the answer.
    UpdateSession session = empty_update_session();
    session.phase = phase;
    store_update_session(*app.services.update_sessions, session);
    auto services = navigation_services(app);
    EXPECT_EQ(services.update_session_active(), active) << phase;
    auto reply = desktop_navigate_to_dashboard(services, *app.services.navigation, dashboard_url(4100));
    // Only the update message is compared, in both directions: it must appear in an active phase
    // and must not appear in the others, whatever else the reply says there.
    EXPECT_EQ(reply.message == "An update is in progress. The dashboard opens when it finishes.", active) << phase;
  }
}

}  // namespace
}  // namespace tavik
