// The notifier against a notification server on a private session bus of the case's own: a
// server that stalls one call holds no other, close() ends the waits in flight, a bus that
// comes after the quick attempts is still found, a slow server keeps its notices, and a server
// that starts later is reported; a click hands on the activation token the server sent with it.
// No display needed.
#include <gtest/gtest.h>

#include <future>

#include "gui/platform/bus_stub.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/notifier.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
// The cap only keeps a broken build from hanging the suite.
constexpr auto kCap = 60s;

// A notification server that answers every call but the stalled ones.
testing::StubService notification_server(std::set<std::string> stalled,
                                         std::map<std::string, std::chrono::milliseconds> delayed = {}) {
  auto next_id = std::make_shared<std::atomic<guint32>>(0);
  return {"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
          testing::bus_interface("org.freedesktop.Notifications"), std::move(stalled),
          [next_id](const std::string& method) -> GVariant* {
            if (method == "GetServerInformation") return g_variant_new("(ssss)", "stub", "tests", "1", "1.2");
            if (method == "GetCapabilities") {
              const gchar* caps[] = {"actions", "body", nullptr};
              return g_variant_new("(^as)", caps);
            }
            if (method == "Notify") return g_variant_new("(u)", ++*next_id);
            return nullptr;
          },
          {},
          std::move(delayed)};
}

NativeNotice notice(const std::string& id) {
  NativeNotice n;
  n.id = id;
  n.title = "QEN Tavik needs a decision";
  n.body = "An approval request is waiting in your local inbox.";
  n.default_action = true;
  return n;
}

struct NotifierFixture : ::testing::Test {
  testing::TempDir dir;
  testing::PrivateBus bus{dir.path()};
  // The notifier refuses to wait on the main thread: callers are other threads, as in the app.
  std::shared_ptr<gtk::GtkMainThread> main = std::make_shared<gtk::GtkMainThread>();

  std::unique_ptr<Notifier> make(gtk::NotifierTiming timing) {
    return gtk::make_session_bus_notifier(main, "QEN Tavik", "", timing);
  }
  template <class F>
  static auto elsewhere(F f) {
    return std::async(std::launch::async, std::move(f));
  }
};

TEST_F(NotifierFixture, AStalledDeliveryHoldsNoOtherCall) {
  ASSERT_TRUE(bus.start());
  testing::StubServer server(bus.address(), notification_server({"Notify"}));
  ASSERT_TRUE(server.owned());
  // Generous bounds for the calls that are answered; the stalled delivery is given up quickly.
  auto notifier = make({.permission_wait = 20s, .delivery_wait = 300ms});

  auto first = elsewhere([&] { return notifier->show(notice("n-1")); }).get();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code, "notification_not_confirmed");
  ASSERT_TRUE(eventually([&] { return server.calls("Notify") == 1; }, kCap));

  // While the server still sits on that notice: the permission reads granted, and the next
  // notice reaches the server too.
  EXPECT_EQ(elsewhere([&] { return notifier->permission(); }).get(), NotificationPermission::Granted);
  EXPECT_FALSE(elsewhere([&] { return notifier->show(notice("n-2")); }).get().has_value());
  EXPECT_TRUE(eventually([&] { return server.calls("Notify") == 2; }, kCap));
  EXPECT_EQ(elsewhere([&] { return notifier->permission(); }).get(), NotificationPermission::Granted);
}

TEST_F(NotifierFixture, CloseEndsTheWaitsInFlight) {
  ASSERT_TRUE(bus.start());
  testing::StubServer server(bus.address(),
                             notification_server({"GetServerInformation", "GetCapabilities", "Notify"}));
  ASSERT_TRUE(server.owned());
  // Bounds far past the guard below: only close() can end these waits in time.
  auto notifier = make({.permission_wait = 10min, .delivery_wait = 10min});
  auto permission = elsewhere([&] { return notifier->permission(); });
  auto shown = elsewhere([&] { return notifier->show(notice("n-1")); });
  ASSERT_TRUE(eventually(
      [&] { return server.calls("GetServerInformation") == 1 && server.calls("GetCapabilities") == 1; }, kCap));

  notifier->close();
  ASSERT_EQ(permission.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(shown.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(permission.get(), NotificationPermission::Unknown);
  auto result = shown.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "notification_not_confirmed");
  // Later calls answer at once, without reaching the server.
  EXPECT_EQ(elsewhere([&] { return notifier->permission(); }).get(), NotificationPermission::Unknown);
  EXPECT_EQ(server.calls("GetServerInformation"), 1);
}

TEST_F(NotifierFixture, ABusThatComesAfterTheQuickAttemptsIsStillFound) {
  // Tiny waits: the quick attempts are used up in a few milliseconds.
  gtk::NotifierTiming timing{.permission_wait = 20s, .delivery_wait = 20s};
  timing.bus_backoff = BusBackoff{1ms, 2ms, 3, 5ms, 10ms};
  auto notifier = make(timing);
  for (int i = 0; i < 3 * timing.bus_backoff.quick_attempts; ++i) {
    ASSERT_EQ(elsewhere([&] { return notifier->permission(); }).get(), NotificationPermission::Unavailable);
    std::this_thread::sleep_for(timing.bus_backoff.slow_cap);  // the next attempt is due
  }

  ASSERT_TRUE(bus.start());
  testing::StubServer server(bus.address(), notification_server({}));
  ASSERT_TRUE(server.owned());
  EXPECT_TRUE(eventually(
      [&] { return elsewhere([&] { return notifier->permission(); }).get() == NotificationPermission::Granted; },
      kCap));
  EXPECT_TRUE(elsewhere([&] { return notifier->show(notice("n-1")); }).get().has_value());
  EXPECT_EQ(server.calls("Notify"), 1);
}

TEST_F(NotifierFixture, ASlowServerKeepsItsNotices) {
  ASSERT_TRUE(bus.start());
  // Each call answered well within its own bound, the two of a first delivery together not.
  constexpr auto kSlow = 1700ms;
  testing::StubServer server(
      bus.address(),
      notification_server({}, {{"GetServerInformation", kSlow}, {"GetCapabilities", kSlow}, {"Notify", kSlow}}));
  ASSERT_TRUE(server.owned());
  auto notifier = make({.permission_wait = 3s, .delivery_wait = 3s});

  for (const char* id : {"n-1", "n-2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(elsewhere([&] { return notifier->permission(); }).get(), NotificationPermission::Granted);
    EXPECT_TRUE(elsewhere([&] { return notifier->show(notice(id)); }).get().has_value());
  }
  EXPECT_EQ(server.calls("Notify"), 2);
  // Taken in time, so none was closed again; the server's capabilities were asked for once.
  EXPECT_EQ(server.calls("CloseNotification"), 0);
  EXPECT_EQ(server.calls("GetCapabilities"), 1);
}

TEST_F(NotifierFixture, AServerThatStartsLaterIsReported) {
  ASSERT_TRUE(bus.start());
  auto notifier = make({.permission_wait = 20s, .delivery_wait = 20s});
  std::atomic<int> reports{0};
  notifier->watch_server([&] { ++reports; });
  // Reports arrive on the main thread: this one, whose context the case turns.
  auto reported = [&](int count) {
    return eventually(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return reports.load() >= count;
        },
        kCap);
  };
  EXPECT_EQ(elsewhere([&] { return notifier->permission(); }).get(), NotificationPermission::Unavailable);
  EXPECT_EQ(reports.load(), 0);

  {
    testing::StubServer server(bus.address(), notification_server({}));
    ASSERT_TRUE(server.owned());
    ASSERT_TRUE(reported(1));
    EXPECT_EQ(elsewhere([&] { return notifier->permission(); }).get(), NotificationPermission::Granted);
  }
  // The server goes and another takes its place: reported again.
  testing::StubServer next(bus.address(), notification_server({}));
  ASSERT_TRUE(next.owned());
  EXPECT_TRUE(reported(2));
}

// The server's ActivationToken comes just before its ActionInvoked: the token is there for the
// window the click raises by the time the click is answered, on the main thread. A click
// without one leaves none.
TEST_F(NotifierFixture, AClickHandsOnTheTokenTheServerSentWithIt) {
  ASSERT_TRUE(bus.start());
  testing::StubServer server(bus.address(), notification_server({}));
  ASSERT_TRUE(server.owned());
  auto notifier = make({.permission_wait = 20s, .delivery_wait = 20s});
  std::vector<std::string> clicks;
  for (const char* id : {"n-1", "n-2"}) {
    auto shown = notice(id);
    shown.on_response = [&](const std::string& which, bool clicked) {
      auto token = main->activation_tokens().take();
      clicks.push_back(which + (clicked ? " clicked" : " closed") + (token ? " " + *token : ""));
    };
    ASSERT_TRUE(elsewhere([&] { return notifier->show(shown); }).get().has_value());
  }
  // The stub numbers its notices from 1, in order.
  server.emit("ActivationToken", g_variant_new("(us)", 1u, "server-token-1"));
  server.emit("ActionInvoked", g_variant_new("(us)", 1u, "default"));
  server.emit("ActionInvoked", g_variant_new("(us)", 2u, "default"));
  EXPECT_TRUE(eventually(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return clicks.size() >= 2;
      },
      kCap));
  EXPECT_EQ(clicks, (std::vector<std::string>{"n-1 clicked server-token-1", "n-2 clicked"}));
}

}  // namespace
}  // namespace tavik
