// The tray item on a private bus with a panel's watcher: when the session bus comes late (long
// after the quick attempts it is still tried, and the item registers once the bus is there), and
// what the panel's clicks reach.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "gui/platform/bus_stub.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/tray.h"
#include "support/main_loop.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

testing::StubService watcher() {
  return {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
          testing::bus_interface("org.kde.StatusNotifierWatcher"), {},
          [](const std::string&) -> GVariant* { return nullptr; },
          [](const std::string& property) -> GVariant* {
            if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (property == "ProtocolVersion") return g_variant_new_int32(0);
            if (property == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
            return nullptr;
          }};
}

// What the process writes on standard error while it lives, in a file.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  int count(const std::string& needle) const {
    std::fflush(stderr);
    const std::string text = testing::read_file(file_);
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

using testing::pump_until;

// A private bus (not started: a test starts it when its bus is to be there), the main thread
// and a tray spec with one menu entry. The tray a test builds is let go of, with its events run,
// while the panel it registered with is still there.
class TrayBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_display()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    main = std::make_shared<gtk::GtkMainThread>();
    spec.id = "qen-tavik-desktop-test";
    spec.tooltip = "QEN Tavik";
    spec.icon_rgba.assign(64 * 64 * 4, 0);
    spec.entries = {MenuEntry::item("quit", "Quit QEN Tavik")};
  }
  void TearDown() override {
    tray.reset();
    (void)pump_until([] { return !g_main_context_pending(nullptr); });
  }
  // A panel's watcher on the private bus, which must be running.
  bool start_panel(testing::StubService service) {
    panel.emplace(bus.address(), std::move(service));
    return panel->owned();
  }
  bool build(const gtk::TrayTiming& timing = {}) {
    auto built = gtk::build_indicator_tray(main, spec, timing);
    if (built) tray = *built;
    return built.has_value();
  }

  testing::TempDir dir;
  testing::PrivateBus bus{dir.path()};
  std::shared_ptr<gtk::GtkMainThread> main;
  TraySpec spec;
  std::optional<testing::StubServer> panel;
  std::shared_ptr<Tray> tray;
};

TEST_F(TrayBus, ABusThatComesAfterTheQuickAttemptsStillGetsTheItem) {
  StderrCapture log(dir / "stderr.txt");

  gtk::TrayTiming timing;
  timing.bus_backoff = BusBackoff{1ms, 2ms, 3, 5ms, 10ms};
  ASSERT_TRUE(build(timing));

  // Every quick attempt fails (no bus yet): the last is where trying once stopped for good.
  const std::string failure = "the tray could not connect to the session bus";
  ASSERT_TRUE(pump_until([&] { return log.count(failure) >= timing.bus_backoff.quick_attempts; }));

  ASSERT_TRUE(bus.start());
  ASSERT_TRUE(start_panel(watcher()));
  EXPECT_TRUE(pump_until([&] { return panel->calls("RegisterStatusNotifierItem") > 0; }));
}

// What a panel sends the item: a left click reaches the icon handler as a left click (the panel
// opens the menu on its secondary click by itself), with the activation token the panel handed
// over just before, for the window it raises; a middle click as a middle click, and a click in
// the menu reaches the menu handler only for an entry that is enabled.
TEST_F(TrayBus, ThePanelsClicksReachTheHandlers) {
  ASSERT_TRUE(bus.start());
  ASSERT_TRUE(start_panel(watcher()));

  std::vector<std::string> seen;
  spec.entries = {MenuEntry::item("status", "Starting", {}, false), MenuEntry::separator(),
                  MenuEntry::item("quit", "Quit QEN Tavik")};
  spec.on_menu = [&](const std::string& id) { seen.push_back("menu " + id); };
  spec.on_icon = [&](const TrayIconEvent& event) {
    seen.push_back(event.button == MouseButton::Left ? "left" : event.button == MouseButton::Middle ? "middle" : "?");
    if (auto token = main->activation_tokens().take()) seen.back() += " " + *token;
  };
  ASSERT_TRUE(build());
  ASSERT_TRUE(pump_until([&] { return panel->calls("RegisterStatusNotifierItem") > 0; }));

  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  struct Call {
    const char* path;
    const char* interface;
    const char* method;
    GVariant* args;
  };
  const Call calls[] = {
      {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
       g_variant_new("(s)", "panel-token-1")},
      {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)},
      {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0)},
      {"/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 0, 0)},
      {"/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "Event",
       g_variant_new("(isvu)", 1, "clicked", g_variant_new_string(""), 0u)},  // disabled
      {"/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "Event",
       g_variant_new("(isvu)", 2, "clicked", g_variant_new_string(""), 0u)},  // a separator
      {"/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "Event",
       g_variant_new("(isvu)", 3, "clicked", g_variant_new_string(""), 0u)},
  };
  int answered = 0;
  for (const auto& call : calls) {
    g_dbus_connection_call(
        own, g_dbus_connection_get_unique_name(own), call.path, call.interface, call.method, call.args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
            g_variant_unref(reply);
            ++*static_cast<int*>(data);
          }
        },
        &answered);
  }
  const std::vector<std::string> expected = {"left panel-token-1", "middle", "menu quit"};
  const int sent = static_cast<int>(std::size(calls));
  EXPECT_TRUE(pump_until([&] { return answered == sent && seen.size() >= expected.size(); }));
  (void)pump_until([] { return !g_main_context_pending(nullptr); });
  EXPECT_EQ(seen, expected);
  g_object_unref(own);
}

// A watcher that never answers: after its remakes the tray gives up and says so, once.
TEST_F(TrayBus, GivingUpOnAWatcherIsReported) {
  ASSERT_TRUE(bus.start());
  auto service = watcher();
  service.stalled = {"RegisterStatusNotifierItem"};
  ASSERT_TRUE(start_panel(service));

  std::vector<std::string> failures;
  spec.on_failure = [&](const PlatformError& error) { failures.push_back(error.code); };
  gtk::TrayTiming timing;
  timing.registration_wait = 50ms;
  timing.remake_wait = 1ms;
  timing.remakes = 2;
  ASSERT_TRUE(build(timing));
  ASSERT_TRUE(pump_until([&] { return !failures.empty(); }));
  EXPECT_EQ(panel->calls("RegisterStatusNotifierItem"), 1 + timing.remakes);
  EXPECT_EQ(failures, std::vector<std::string>{"tray_registration_failed"});
  EXPECT_FALSE(tray->shown());
}

}  // namespace
}  // namespace tavik
