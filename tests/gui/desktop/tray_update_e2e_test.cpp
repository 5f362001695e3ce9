// The tray's Core update driven by its end-to-end hook, for real: the whole application (the
// composition root's wiring, the GTK window, the tray) runs in this process under Xvfb against the
// demo Core and the loopback HTTPS release host with a test CA. With the hook's variable set, the
// application waits for its warmup, runs one visible Core update session from the tray and writes
// its result on standard error; the test reads those lines and then looks at what runs: the new
// Core after an update, the Core that ran before after every failure.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core_update/apply.h"
#include "core_update/visible_session.h"
#include "desktop/run.h"
#include "desktop/web_content.h"
#include "e2e/core_update/update_home.h"
#include "platform/gtk/gtk_platform.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::UpdateHome;
using namespace std::chrono_literals;
using ReleaseFault = UpdateHome::ReleaseFault;

constexpr const char* kStatusLine = "QEN_TAVIK_DESKTOP_E2E_TRAY_UPDATE_STATUS=";

// Standard error of this process goes to a file while the application runs.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  ~StderrCapture() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const { return fs::exists(file_) ? testing::read_file(file_) : std::string(); }
  // The value of the first "NAME=value" line, or nothing yet.
  std::optional<std::string> value(const std::string& prefix) const {
    const std::string all = text();
    const std::size_t at = all.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = all.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return all.substr(at + prefix.size(), end - at - prefix.size());
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

// A panel's StatusNotifierWatcher on the session bus, so the application builds its tray (and
// with it the end-to-end hook). Served on its own connection and thread: the application's calls
// to it cross the bus like any panel's.
class PanelWatcher {
 public:
  PanelWatcher() {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    std::unique_lock lock(mutex_);
    ready_changed_.wait(lock, [this] { return settled_; });
  }
  bool owned() const { return owned_; }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer) {
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) return g_variant_new_strv(nullptr, 0);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
  }

  void settle(bool owned) {
    std::lock_guard lock(mutex_);
    owned_ = owned;
    settled_ = true;
    ready_changed_.notify_all();
  }

  void serve(std::stop_token stop) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus =
        address == nullptr ? nullptr
                           : g_dbus_connection_new_for_address_sync(
                                 address,
                                 static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                 nullptr, nullptr, nullptr);
    g_free(address);
    guint object = 0;
    bool owned = false;
    if (bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
      object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                                 nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // Primary owner, or in the queue behind the watcher of a case running beside this one.
        owned = result == 1 || result == 2;
      }
    }
    settle(owned);
    std::stop_callback wake(stop, [this] { g_main_context_wakeup(context_); });
    while (!stop.stop_requested()) g_main_context_iteration(context_, TRUE);
    if (bus != nullptr) {
      if (object != 0) g_dbus_connection_unregister_object(bus, object);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::mutex mutex_;
  std::condition_variable ready_changed_;
  bool settled_ = false;
  bool owned_ = false;
  GMainContext* context_ = nullptr;
  std::jthread thread_;  // last: stopped and joined first
};

// Managed: a managed runtime already selected. Bundled: the bundled Core beside the executable,
// used where it lies (the test build sets no bundled commit, so nothing is promoted). FreshInstall:
// the same bundled Core under the start-up selection of a build whose bundled commit is set, as
// users get it, which promotes it into the managed runtime first.
enum class StartFrom { Managed, Bundled, FreshInstall };

struct TrayUpdateCase {
  const char* name;
  StartFrom start;
  ReleaseFault fault;
  bool new_daemon_fails;
  const char* status;  // the STATUS line's word
  const char* reason;  // part of the logged result's detail
};

void PrintTo(const TrayUpdateCase& c, std::ostream* out) { *out << c.name; }

class TrayUpdateEndToEnd : public ::testing::TestWithParam<TrayUpdateCase> {};

TEST_P(TrayUpdateEndToEnd, UpdatesOrKeepsTheCoreThatRan) {
  if (!tavik::testing::have_display()) GTEST_SKIP() << "no display";
  // The hook comes with the tray, and the tray needs a session bus.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  const TrayUpdateCase& c = GetParam();
  PanelWatcher panel;
  ASSERT_TRUE(panel.owned()) << "could not serve the StatusNotifierWatcher name";
  UpdateHome home;
  ASSERT_TRUE(home.host.ready()) << "the release host did not start";

  const fs::path before = c.start == StartFrom::Managed ? home.install_managed("3.1.0") : home.install_bundled("3.1.0");
  ASSERT_FALSE(c.start == StartFrom::FreshInstall && fs::exists(home.layout.pointer_path));
  const std::string pointer_before = fs::exists(home.layout.pointer_path) ? testing::read_file(home.layout.pointer_path)
                                                                          : std::string();
  ASSERT_EQ(home.daemon_version(), "3.1.0");
  home.publish("3.2.0", c.fault);
  if (c.new_daemon_fails) home.scenario({{"by_version", {{"3.2.0", {{"daemon_fails_start", true}}}}}});

  for (const char* dir : {"xdg-config", "xdg-cache", "xdg-data", "run"}) fs::create_directories(home.dir / dir);
  fs::permissions(home.dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  home.env.set("XDG_CONFIG_HOME", (home.dir / "xdg-config").string());
  home.env.set("XDG_CACHE_HOME", (home.dir / "xdg-cache").string());
  home.env.set("XDG_DATA_HOME", (home.dir / "xdg-data").string());
  home.env.set("XDG_RUNTIME_DIR", (home.dir / "run").string());
  home.env.set(kTrayUpdateE2eVariable, "1");
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(name)) home.env.set(name, v);
  }

  RunOptions options;
  options.args = {home.app.executable.string()};
  options.handle = home.app;
  options.instance_dir = home.dir / "run";
  options.make_platform = [](const AppContext& context, CommandHandler dispatcher) {
    gtk::GtkPlatformOptions platform_options;
    platform_options.content = app_web_content(context);
    return gtk::create_gtk_platform(std::move(dispatcher), std::move(platform_options));
  };
  options.wiring = desktop_wiring();
  std::atomic<bool> timed_out{false};
  auto select = options.wiring.select_core_runtime;
  options.wiring.select_core_runtime = [&, select](DesktopApp& app, HeldRuntimeRecords* held) {
    // The application's Core updates read the loopback host and trust this run's key; set before
    // the warmup starts, and the tray's hook waits for the warmup.
    auto services = app.services.core_update_services;
    ASSERT_TRUE(services);
    services->lookup = home.host.lookup();
    services->verifier = &home.verifier;
    services->timing.start_check = 30s;
    if (c.start == StartFrom::FreshInstall) {
      select_startup_runtime(app.handle, *app.services.core_updates, home.release_build_selection("3.1.0"));
    } else if (select) {
      select(app, held);
    }
    // Ends the loop once the hook has written its result; a cap ends a stuck run.
    ASSERT_TRUE(app.threads.spawn("test-driver", [&app, &home, &timed_out](std::stop_token stop) {
      const auto deadline = std::chrono::steady_clock::now() + 50s;
      const fs::path err = home.dir / "stderr.txt";
      while (!stop.stop_requested()) {
        if (testing::read_file(err).find(kStatusLine) != std::string::npos) break;
        if (std::chrono::steady_clock::now() > deadline) {
          timed_out = true;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      app.platform->request_exit(0);
    }));
  };

  StderrCapture capture(home.dir / "stderr.txt");
  const int code = run_desktop_app(std::move(options));
  capture.restore();
  const std::string err = capture.text();
  ASSERT_FALSE(timed_out) << "no result line within 50 s:\n"
                          << err << testing::read_file(testing::diagnostic_log_in(*home.app.data_dir));
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(capture.value("QEN_TAVIK_DESKTOP_E2E_TRAY_UPDATE_CHANNEL="), "stable") << err;
  EXPECT_TRUE(capture.value("QEN_TAVIK_DESKTOP_E2E_TRAY_UPDATE_ITEM=").has_value()) << err;
  EXPECT_EQ(capture.value(kStatusLine), c.status) << err;

  // The tray's run is in the diagnostic log with its outcome and why.
  std::string outcome, detail;
  for (const auto& e : testing::read_json_lines(testing::diagnostic_log_in(*home.app.data_dir))) {
    if (e.value("event", "") != "tray_core_update" || e.value("outcome", "") == "started") continue;
    outcome = e.value("outcome", "");
    detail = e.value("detail", "");
  }
  const bool updated = std::string(c.status) == "updated";
  EXPECT_EQ(outcome, updated ? "completed" : "failed");
  EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;

  if (updated) {
    EXPECT_EQ(home.daemon_version(), "3.2.0");
    auto pointer = read_installed_pointer(home.layout.pointer_path);
    ASSERT_TRUE(pointer && *pointer);
    EXPECT_EQ((**pointer).version, "3.2.0");
    EXPECT_EQ(discover_core(home.app)->path, fs::canonical(home.layout.versions_dir / "3.2.0" / "qen-tavik"));
  } else {
    // Nothing changed: the same Core runs, found the same way.
    EXPECT_EQ(home.daemon_version(), "3.1.0");
    EXPECT_EQ(fs::exists(home.layout.pointer_path) ? testing::read_file(home.layout.pointer_path) : std::string(),
              pointer_before);
    EXPECT_EQ(discover_core(home.app)->path, before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayUpdateEndToEnd,
    ::testing::Values(
        TrayUpdateCase{"ManagedToNewer", StartFrom::Managed, ReleaseFault::None, false, "updated",
                       kUpdatedMessage},
        TrayUpdateCase{"BundledToNewer", StartFrom::Bundled, ReleaseFault::None, false, "updated",
                       kUpdatedMessage},
        TrayUpdateCase{"FreshInstallToNewer", StartFrom::FreshInstall, ReleaseFault::None, false, "updated",
                       kUpdatedMessage},
        TrayUpdateCase{"BadSignature", StartFrom::Managed, ReleaseFault::ForeignSignature, false, "failed",
                       "The new Core did not pass Desktop's local checks."},
        TrayUpdateCase{"WrongDigest", StartFrom::Managed, ReleaseFault::WrongDigest, false, "failed",
                       "Desktop could not verify the downloaded Core."},
        TrayUpdateCase{"NewDaemonWillNotStart", StartFrom::Managed, ReleaseFault::None, true, "failed",
                       "The new Tavik CLI did not come online, so the previous version was restored."},
        TrayUpdateCase{"FirstInstallWillNotStart", StartFrom::Bundled, ReleaseFault::None, true, "failed",
                       "The new Tavik CLI did not come online, so the previous version was restored."}),
    [](const ::testing::TestParamInfo<TrayUpdateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik
