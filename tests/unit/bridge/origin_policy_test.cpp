/*
 * Checks who may use the bridge, in both directions. For calls from a page, is_app_page_url judges
 * the address, and check_bridge_call combines that with the window and the command name into a
 * route, with a text when the route is a refusal. For events sent to a page, may_receive_events
 * asks for the same window and page but knows no command. The tables set accepted values beside
 * near misses that differ in one part.
 */
#include <gtest/gtest.h>

#include "app_context/app_context.h"
#include "bridge/origin_policy.h"

namespace tavik {
namespace {

// Built once with empty asset tables and shared as const, so no test can alter it for another.
const AppContext& context() {
  static const AppContext ctx = build_app_context(EmbeddedAssetTable({}, {}));
  return ctx;
}

TEST(BridgePolicy, OwnPagesOnlyAreOurs) {
  struct Case {
    const char* url;
    bool ours;
  };
  const Case cases[] = {
      {"tavik://localhost/index.html", true},
      {"tavik://localhost/", true},
      {"tavik://localhost", true},
      {"tavik://localhost/settings?x=1#y", true},
      {"tavik://localhost:8080/index.html", false},
      {"tavik://localhost.evil/index.html", false},
      {"tavik://user@localhost/index.html", false},
      {"tavik://other/index.html", false},
      {"http://127.0.0.1:4100/?desktop_embed=1", false},
      {"http://localhost/index.html", false},
      {"https://tavik.localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_page_url(c.url), c.ours) << c.url;
}

// Window, page and command must all pass. A desktop_ name is routed to Dispatch even if no such
// command exists, as desktop_anything_else shows; finding the arm is left to the dispatcher.
// Plugin names must match exactly, so a trailing space is refused.
TEST(BridgePolicy, CallsAreRoutedOrRefusedByPageWindowAndCommand) {
  const std::string own = "tavik://localhost/index.html";
  const std::string dashboard = "http://127.0.0.1:4100/?desktop_embed=1";
  struct Case {
    std::string window;
    std::string url;
    std::string command;
    BridgeRoute route;
  };
  const Case cases[] = {
      {"main", own, "desktop_get_snapshot", BridgeRoute::Dispatch},
      {"main", own, "desktop_anything_else", BridgeRoute::Dispatch},
      {"main", own, "plugin:event|listen", BridgeRoute::EventListen},
      {"main", own, "plugin:event|unlisten", BridgeRoute::EventUnlisten},
      // granted but not offered by this platform
      {"main", own, "plugin:event|emit", BridgeRoute::Refuse},
      // never granted to the page
      {"main", own, "plugin:updater|check", BridgeRoute::Refuse},
      {"main", own, "plugin:autostart|enable", BridgeRoute::Refuse},
      {"main", own, "plugin:notification|notify", BridgeRoute::Refuse},
      {"main", own, "plugin:event|listen ", BridgeRoute::Refuse},
      // the dashboard and any other page in the same web view
      {"main", dashboard, "desktop_get_snapshot", BridgeRoute::Refuse},
      {"main", dashboard, "plugin:event|listen", BridgeRoute::Refuse},
      {"main", "tavik://localhost:1/index.html", "desktop_get_snapshot", BridgeRoute::Refuse},
      {"main", "", "desktop_get_snapshot", BridgeRoute::Refuse},  // nothing committed yet
      // our page, but in another window
      {"other", own, "desktop_get_snapshot", BridgeRoute::Refuse},
      {"other", own, "plugin:event|listen", BridgeRoute::Refuse},
  };
  for (const auto& c : cases) {
    BridgeDecision d = check_bridge_call({c.window, c.url}, c.command, context());
    EXPECT_EQ(d.route, c.route) << c.window << " " << c.url << " " << c.command;
    // A refusal needs a text, since that is what the caller gets to explain it.
    if (d.route == BridgeRoute::Refuse) {
      EXPECT_FALSE(d.refusal.empty());
    }
  }
}

// Uses a real command name, so the page's address is the only thing left to refuse, and the text
// is the fixed one that names no command.
TEST(BridgePolicy, OtherPagesGetThePlainOriginRefusal) {
  auto d = check_bridge_call({"main", "http://127.0.0.1:4100/"}, "desktop_get_shell_view", context());
  EXPECT_EQ(d.refusal, kBridgeOriginRefusal);
}

// One row passes both conditions and the other two break one each, so neither the window nor the
// page is enough alone.
TEST(BridgePolicy, EventsReachOnlyOurPagesInTheMainWindow) {
  EXPECT_TRUE(may_receive_events({"main", "tavik://localhost/index.html"}));
  EXPECT_FALSE(may_receive_events({"main", "http://127.0.0.1:4100/"}));
  EXPECT_FALSE(may_receive_events({"other", "tavik://localhost/index.html"}));
}

}  // namespace
}  // namespace tavik
