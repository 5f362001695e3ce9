// The Core update check from the application's window, against the loopback release host (its
// test CA trusted through CURL_CA_BUNDLE) and the demo Core: the command's answer, the status it
// records (as the settings overview then reads it) and the state file; and a check still waiting
// on the release host when the application quits ends with the quit instead of holding it.
#include <gtest/gtest.h>

#include "core_update/bundled.h"
#include "e2e/core_update/release_host.h"
#include "gui/desktop/running_app.h"

namespace tavik {
namespace {

using testing::AppHome;
using testing::page_script;
using testing::ReleaseHost;
using testing::RunningApp;

constexpr const char* kReleaseListPath = "/api/repos/quillbrae/qen-tavik/releases";

using testing::have_display;

// The demo Core found on the search path (an explicit override would leave updates to the
// user's own setup), curl trusting the host's CA and never using a proxy, and the lookup
// pointed at the host.
void point_at(AppHome& home, RunningApp& app, const ReleaseHost& host) {
  home.env.unset("QEN_TAVIK_DESKTOP_CORE");
  home.env.set("PATH", (testing::source_dir() / "tests/fixtures/demo-core").string() + ":/usr/bin:/bin");
  home.env.set("CURL_CA_BUNDLE", (host.state() / "ca.pem").string());
  home.env.set("NO_PROXY", "*");
  home.env.set("no_proxy", "*");
  app.register_first = [endpoints = host.endpoints()](DesktopApp& a) {
    a.services.release_endpoints = std::make_shared<ReleaseEndpoints>(endpoints);
  };
}

// From the dashboard back to our own interface through the menu's Settings… item.
bool open_settings(RunningApp& a) {
  if (!a.wait_for_load("http://127.0.0.1:")) return false;
  const std::size_t ours_before = a.loads_of("tavik://localhost/");
  return a.activate_menu_item("Settings\u2026") && a.wait_for_load("tavik://localhost/", ours_before);
}

TEST(CoreUpdateWindow, TheCheckAnswersFromTheWindowAndRecordsTheStatus) {
  if (!have_display()) GTEST_SKIP() << "no display";
  // The bundled release's minor bounds what may be installed. The build folder holds no bundled
  // Core, so the check compares the version that the Core on the search path reports (one of that
  // minor, apart from the bundled release's), never the bundled release's own.
  const auto bundled = bundled_core_release();
  if (!bundled) GTEST_SKIP() << "this build names no bundled Core";
  const auto of_patch = [&](std::uint64_t patch) {
    return std::to_string(bundled->version.major) + "." + std::to_string(bundled->version.minor) + "." +
           std::to_string(patch);
  };
  const std::string current = of_patch(bundled->version.patch + 1);
  const std::string next = of_patch(bundled->version.patch + 2);
  ReleaseHost host;
  ASSERT_TRUE(host.ready());
  testing::TestKey key(1);
  host.release_list(nlohmann::json::array({host.publish(next, key)}));
  AppHome home;
  RunningApp app(home);
  point_at(home, app, host);
  home.env.set("QEN_TAVIK_DEMO_VERSION", current);
  std::optional<nlohmann::json> checked;
  bool settings = false, rebound = false;

  const int code = app.run([&](RunningApp& a) {
    settings = open_settings(a);
    if (!settings) return;
    ASSERT_TRUE(a.eval(page_script("checked", R"JS(
      const reply = await bridge.invoke('desktop_discover_core_update', {});
      const overview = await bridge.invoke('desktop_get_settings_overview', {});
      report({ reply, recorded: overview.coreUpdate });
    )JS")));
    checked = a.wait_for_report("checked");
    // The bundled Core's promotion asked for the agents' hooks to be bound again after the ready
    // warmup: the Core's install command, run with the application's environment (this home).
    rebound = a.poll([&] {
      return home.text_of(home.core_home / "demo-invocations.jsonl").find(R"("argv": ["install")") != std::string::npos;
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(app.abandoned());
  ASSERT_TRUE(settings) << "our interface did not come back";
  ASSERT_TRUE(checked.has_value());
  ASSERT_FALSE(checked->contains("error")) << checked->dump();

  const nlohmann::json& reply = (*checked)["reply"];
  EXPECT_EQ(reply.value("status", ""), "current") << reply.dump();
  EXPECT_EQ(reply.value("message", ""), "Tavik CLI " + next + " is available. Use Install update to apply it.");
  EXPECT_EQ(reply.value("currentVersion", ""), current);
  EXPECT_EQ(reply.value("latestVersion", ""), next);
  ASSERT_TRUE(reply["lastCheckedAt"].is_string()) << reply.dump();
  // The status it stored is what the settings overview reads next.
  EXPECT_EQ((*checked)["recorded"], reply);

  // The state file of the managed runtime: the check's time and the Core's version.
  auto state = home.json_of(home.app_data / "core" / "update-state.json");
  ASSERT_TRUE(state.is_object()) << home.text_of(home.app_data / "core" / "update-state.json");
  EXPECT_EQ(state.value("schema", ""), "qen-tavik-core-update-state.v1");
  EXPECT_EQ(state["lastCheckedAt"], reply["lastCheckedAt"]);
  EXPECT_EQ(state.value("lastVersion", ""), current);

  EXPECT_TRUE(rebound) << "the hook rebind's install command did not run in this home";

  // The lookup went to the loopback host only.
  EXPECT_NE(home.text_of(host.root() / "requests.log").find(kReleaseListPath), std::string::npos);
}

TEST(CoreUpdateWindow, QuittingDuringACheckEndsTheLookupWithinTheShutdownBound) {
  if (!have_display()) GTEST_SKIP() << "no display";
  ReleaseHost host;
  ASSERT_TRUE(host.ready());
  host.release_list(nlohmann::json::array());
  host.faults({{kReleaseListPath, {{"slow", 60}}}});  // the list never finishes within curl's 30 s
  AppHome home;
  RunningApp app(home);
  point_at(home, app, host);
  bool asked = false;

  const int code = app.run([&](RunningApp& a) {
    if (!open_settings(a)) return;
    ASSERT_TRUE(a.eval(page_script("started", R"JS(
      bridge.invoke('desktop_discover_core_update', {}).catch(() => {});
      report({});
    )JS")));
    ASSERT_TRUE(a.wait_for_report("started"));
    asked = a.poll([&] { return home.text_of(host.root() / "requests.log").find(kReleaseListPath) != std::string::npos; });
    // Returning quits the application while curl waits on the list.
  });
  ASSERT_TRUE(asked) << "the release list was never asked for";
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(app.abandoned()) << "the running check held the quit past its bound";
  for (const auto& line : app.errors()) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace tavik
