// The tray item on a private bus with a panel's watcher: when the session bus comes late (long
// after the quick attempts it is still tried, and the item registers once the bus is there),
// what the panel's clicks reach, the item and its menu as hosts read them, and a watcher that
// counts as a tray only while it reports a host, also when it never signals a host that left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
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

// A panel's watcher; its host is there while `host` holds (always when none is given).
testing::StubService watcher(std::shared_ptr<std::atomic<bool>> host = nullptr) {
  return {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
          testing::bus_interface("org.kde.StatusNotifierWatcher"), {},
          [](const std::string&) -> GVariant* { return nullptr; },
          [host](const std::string& property) -> GVariant* {
            if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(!host || host->load());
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

// A call to our own objects over the bus, answered while the main loop runs: the reply, or the
// error's text.
struct Answer {
  GVariant* reply = nullptr;
  std::string error;
  ~Answer() {
    if (reply) g_variant_unref(reply);
  }
};
std::unique_ptr<Answer> call_own(const char* path, const char* interface, const char* method, GVariant* args) {
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto answer = std::make_unique<Answer>();
  bool done = false;
  struct Wait {
    Answer* answer;
    bool* done;
  };
  g_dbus_connection_call(
      own, g_dbus_connection_get_unique_name(own), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* wait = static_cast<Wait*>(data);
        GError* error = nullptr;
        wait->answer->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          wait->answer->error = error->message;
          g_error_free(error);
        }
        *wait->done = true;
        delete wait;
      },
      new Wait{answer.get(), &done});
  (void)pump_until([&] { return done; });
  g_object_unref(own);
  return answer;
}

std::unique_ptr<Answer> item_property(const char* name) {
  return call_own("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
}

std::string string_property(const char* name) {
  auto answer = item_property(name);
  if (!answer->reply) return "error: " + answer->error;
  GVariant* value = nullptr;
  g_variant_get(answer->reply, "(v)", &value);
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "?";
  g_variant_unref(value);
  return out;
}

// The labels of our pop-up menu on screen ("-" for a separator), empty when none is up.
std::vector<std::string> popped_up_menu() {
  GList* windows = gtk_window_list_toplevels();
  std::vector<std::string> labels;
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i; i = i->next) {
      const bool separator = GTK_IS_SEPARATOR_MENU_ITEM(i->data);
      labels.push_back(separator ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
    }
    g_list_free(items);
  }
  g_list_free(windows);
  return labels;
}
bool menu_popped_up() { return !popped_up_menu().empty(); }

// Counts the item's signals as the bus delivers them.
class ItemSignals {
 public:
  ItemSignals() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    id_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer data) {
          ++(*static_cast<std::map<std::string, int>*>(data))[signal];
        },
        &seen_, nullptr);
  }
  ~ItemSignals() {
    g_dbus_connection_signal_unsubscribe(bus_, id_);
    g_object_unref(bus_);
  }
  int count(const std::string& signal) { return seen_[signal]; }

 private:
  GDBusConnection* bus_;
  guint id_ = 0;
  std::map<std::string, int> seen_;
};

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

// A watcher whose host is not there (a session daemon's watcher without a panel) takes the item,
// yet nothing shows it: the tray counts as shown only while the watcher reports a host, which
// it follows through the watcher's host signals.
TEST_F(TrayBus, AWatcherCountsOnlyWhileItReportsAHost) {
  ASSERT_TRUE(bus.start());
  auto host = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(start_panel(watcher(host)));
  ASSERT_TRUE(build());
  ASSERT_TRUE(pump_until([&] { return panel->calls("Get IsStatusNotifierHostRegistered") > 0; }));
  (void)pump_until([] { return !g_main_context_pending(nullptr); });
  EXPECT_FALSE(tray->shown());

  struct Step {
    bool host;
    const char* signal;
  };
  for (const Step& step : {Step{true, "StatusNotifierHostRegistered"}, Step{false, "StatusNotifierHostUnregistered"},
                           Step{true, "StatusNotifierHostRegistered"}}) {
    host->store(step.host);
    panel->emit(step.signal);
    EXPECT_TRUE(pump_until([&] { return tray->shown() == step.host; })) << step.signal;
  }
}

// A watcher that only changes its property when its host leaves (a separate watcher and host,
// the host killed): the tray notices the host's bus name go, or, where the host has no such name,
// the next refresh of the tooltip; either way it stops counting the item as shown.
TEST_F(TrayBus, AHostThatLeavesWithoutAWordIsNoticed) {
  ASSERT_TRUE(bus.start());
  enum class Leave { ItsNameGoes, ARefreshFollows };
  for (Leave leave : {Leave::ItsNameGoes, Leave::ARefreshFollows}) {
    SCOPED_TRACE(leave == Leave::ItsNameGoes ? "its name goes" : "a refresh follows");
    auto host = std::make_shared<std::atomic<bool>>(true);
    ASSERT_TRUE(start_panel(watcher(host)));
    std::optional<testing::StubServer> host_process;
    if (leave == Leave::ItsNameGoes) {
      host_process.emplace(bus.address(),
                           testing::StubService{"org.kde.StatusNotifierHost-standalone-4242", "/StatusNotifierHost",
                                                testing::bus_interface("org.kde.StatusNotifierWatcher")});
      ASSERT_TRUE(host_process->owned());
    }
    ASSERT_TRUE(build());
    ASSERT_TRUE(pump_until([&] { return tray->shown(); }));

    host->store(false);
    if (leave == Leave::ItsNameGoes) {
      host_process.reset();
    } else {
      ASSERT_TRUE(tray->set_tooltip("QEN Tavik: refreshed").has_value());
    }
    EXPECT_TRUE(pump_until([&] { return !tray->shown(); }));
    tray.reset();
    (void)pump_until([] { return !g_main_context_pending(nullptr); });
    panel.reset();
  }
}

// The item and its menu as hosts read them: every entry for an empty id list, a failure for an
// event group that names no entry of ours, the menu popped up for ContextMenu (the same entries,
// kept in step with the items), the application's name as the title with the status in the
// tooltip, and the icon signals only on a change.
TEST_F(TrayBus, TheItemAnswersAsHostsReadIt) {
  ASSERT_TRUE(bus.start());
  ASSERT_TRUE(start_panel(watcher()));
  spec.title = "QEN Tavik";
  spec.entries = {MenuEntry::item("status", "Starting", {}, false), MenuEntry::separator(),
                  MenuEntry::item("quit", "Quit QEN Tavik")};
  ASSERT_TRUE(build());
  ASSERT_TRUE(pump_until([&] { return tray->shown(); }));

  auto every = call_own("/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "GetGroupProperties",
                        g_variant_new("(@ai@as)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(every->reply) << every->error;
  GVariant* entries = g_variant_get_child_value(every->reply, 0);
  EXPECT_EQ(g_variant_n_children(entries), 1 + spec.entries.size());  // the root and each entry
  g_variant_unref(entries);

  auto group = [](std::vector<gint32> ids) {
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    for (gint32 id : ids) g_variant_builder_add(&events, "(isvu)", id, "hovered", g_variant_new_string(""), 0u);
    return call_own("/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "EventGroup",
                    g_variant_new("(a(isvu))", &events));
  };
  EXPECT_FALSE(group({97, 98})->reply);
  auto mixed = group({3, 98});
  ASSERT_TRUE(mixed->reply) << mixed->error;
  EXPECT_STREQ(g_variant_print(mixed->reply, FALSE), "([98],)");

  EXPECT_FALSE(menu_popped_up());
  auto context = call_own("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                          g_variant_new("(ii)", 40, 40));
  ASSERT_TRUE(context->reply) << context->error;
  EXPECT_TRUE(pump_until(menu_popped_up));
  EXPECT_EQ(popped_up_menu(), (std::vector<std::string>{"Starting", "-", "Quit QEN Tavik"}));
  ASSERT_TRUE(tray->item("status")->set_text("Protected"));
  EXPECT_TRUE(pump_until([] {
    auto labels = popped_up_menu();
    return !labels.empty() && labels.front() == "Protected";
  }));

  ItemSignals signals;
  EXPECT_EQ(string_property("Title"), "QEN Tavik");
  for (const char* text : {"QEN Tavik \u2014 Protected", "QEN Tavik \u2014 Protected", "QEN Tavik \u2014 Protected"}) {
    ASSERT_TRUE(tray->set_tooltip(text));
  }
  auto tooltip = [] {
    auto answer = item_property("ToolTip");
    if (!answer->reply) return answer->error;
    GVariant* value = nullptr;
    g_variant_get(answer->reply, "(v)", &value);
    const gchar* title = nullptr;
    g_variant_get_child(value, 2, "&s", &title);
    std::string out = title;
    g_variant_unref(value);
    return out;
  };
  EXPECT_TRUE(pump_until([&] { return signals.count("NewToolTip") == 1; }));
  EXPECT_EQ(tooltip(), "QEN Tavik \u2014 Protected");
  EXPECT_EQ(string_property("Title"), "QEN Tavik");
  (void)pump_until([] { return !g_main_context_pending(nullptr); });
  EXPECT_EQ(signals.count("NewIcon"), 0);
  EXPECT_EQ(signals.count("NewAttentionIcon"), 0);
  EXPECT_EQ(signals.count("NewTitle"), 0);
  EXPECT_EQ(signals.count("NewToolTip"), 1);
}

// The full-colour icon from the theme folder, named and drawn: IconPixmap carries it at 22, 32
// and 48 px in ARGB32 with the bytes in network order, each size from its own file where the
// folder has one, else scaled from the largest.
TEST_F(TrayBus, TheItemCarriesTheFullColourIconAtThreeSizes) {
  ASSERT_TRUE(bus.start());
  ASSERT_TRUE(start_panel(watcher()));
  auto write_png = [&](int side, std::array<guint8, 4> rgba) {
    auto folder = dir.path() / "icons" / "hicolor" / (std::to_string(side) + "x" + std::to_string(side)) / "apps";
    std::filesystem::create_directories(folder);
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
    gdk_pixbuf_fill(pixbuf, (guint32(rgba[0]) << 24) | (guint32(rgba[1]) << 16) | (guint32(rgba[2]) << 8) | rgba[3]);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, (folder / "qen-tavik-test.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
  };
  write_png(256, {0x20, 0x40, 0x60, 0xff});
  write_png(22, {0x11, 0x22, 0x33, 0x80});
  spec.icon_name = "qen-tavik-test";
  spec.icon_theme_path = (dir.path() / "icons").string();
  ASSERT_TRUE(build());
  ASSERT_TRUE(pump_until([&] { return tray->shown(); }));

  EXPECT_EQ(string_property("IconName"), "qen-tavik-test");
  EXPECT_EQ(string_property("IconThemePath"), spec.icon_theme_path);
  auto answer = item_property("IconPixmap");
  ASSERT_TRUE(answer->reply) << answer->error;
  GVariant* pixmaps = nullptr;
  g_variant_get(answer->reply, "(v)", &pixmaps);
  struct Expected {
    int side;
    std::array<guint8, 4> argb;
  };
  const Expected expected[] = {{22, {0x80, 0x11, 0x22, 0x33}}, {32, {0xff, 0x20, 0x40, 0x60}},
                               {48, {0xff, 0x20, 0x40, 0x60}}};
  ASSERT_EQ(g_variant_n_children(pixmaps), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(width, expected[i].side);
    EXPECT_EQ(height, expected[i].side);
    ASSERT_EQ(size, static_cast<gsize>(width) * height * 4);
    const std::size_t middle = (static_cast<std::size_t>(height / 2) * width + width / 2) * 4;
    EXPECT_EQ(std::vector<guint8>(data + middle, data + middle + 4),
              std::vector<guint8>(expected[i].argb.begin(), expected[i].argb.end()))
        << expected[i].side;
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
}

}  // namespace
}  // namespace tavik
