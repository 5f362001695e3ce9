// The Core update entry points wired by the composition root (its services over the fake
// platform), against the loopback release host that serves slowly: Quit during a download or a
// lookup ends it within the shutdown bound, leaves no curl running and no download behind. Also
// the order of the keys in the update events the window receives.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app_context/app_context.h"
#include "bridge/self_update_commands.h"
#include "bridge/update_session_commands.h"
#include "core_update/discovery.h"
#include "core_update/update_run.h"
#include "desktop/background_wiring.h"
#include "desktop/services.h"
#include "desktop/tray_wiring.h"
#include "desktop_update/status.h"
#include "e2e/core_update/update_home.h"
#include "support/fake_platform.h"
#include "tray/update_check.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::UpdateHome;

constexpr auto kShutdownBound = 5s;
constexpr const char* kListPath = "/api/repos/quillbrae/qen-tavik/releases";

using testing::eventually;

// The running curl processes whose command line names `needle`.
int curls_naming(const std::string& needle) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.rfind("/usr/bin/curl", 0) == 0 && cmdline.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// The application's own services over the fake platform, for an update home whose managed Core
// 3.0.181 runs and whose release host offers 3.0.182.
class WiredApp {
 public:
  WiredApp() {
    app.handle = home.app;
    app.handle.stop = app.stop.get_token();
    app.platform = &platform;
    app.services.release_endpoints = std::make_shared<ReleaseEndpoints>(home.host.endpoints());
    build_desktop_services(app, build_app_context(EmbeddedAssetTable::from_static_data()));
    // What a test build cannot take from its settings: the keys of this run and the target the
    // releases are published for. Everything else stays as the composition root made it.
    auto& services = *app.services.core_update_services;
    services.verifier = &home.verifier;
    services.lookup.target = testing::kTestTarget;
    home.install_managed("3.0.181");
    home.publish("3.0.182");
  }
  ~WiredApp() {
    app.stop.request_stop();
    stop_background_services(app);
    app.threads.stop_and_join();
    platform.blocking_pool().shutdown();
  }

  bool requested(std::string_view suffix) const {
    std::ifstream in(home.host.root() / "requests.log");
    for (std::string line; std::getline(in, line);) {
      if (line.ends_with(suffix)) return true;
    }
    return false;
  }
  bool partial_in_cache() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home.layout.cache_dir, ec)) {
      if (e.path().extension() == ".partial") return true;
    }
    return false;
  }
  std::string artifact_path() const {
    return home.host.download_path("v3.0.182", core_artifact_name("3.0.182", testing::kTestTarget));
  }

  UpdateHome home;
  fake::FakePlatform platform;
  DesktopApp app;
};

struct Entry {
  const char* name;
  bool downloads;  // false: the entry only looks up releases
  // Starts the entry; the returned function waits for what it started to end.
  std::function<std::function<void()>(WiredApp&)> start;
};

// Runs `body` on a thread of the test; the waiter joins it. A waiter dropped unused (a failed
// assertion) quits the application first, so the thread ends and is joined before it goes.
std::function<void()> on_thread(WiredApp& w, std::function<void()> body) {
  struct Joined {
    std::stop_source quit;
    std::thread thread;
    ~Joined() {
      quit.request_stop();
      if (thread.joinable()) thread.join();
    }
  };
  std::shared_ptr<Joined> joined(new Joined{w.app.stop, std::thread(std::move(body))});
  return [joined] { joined->thread.join(); };
}

const Entry kEntries[] = {
    {"the periodic run", true,
     [](WiredApp& w) {
       return on_thread(w, [&w] {
         (void)run_core_update(w.app.handle, *w.app.services.core_updates, CoreUpdateRunMode::Automatic,
                               std::nullopt, std::nullopt, *w.app.services.core_update_services);
       });
     }},
    {"the Core update command", true,
     [](WiredApp& w) {
       return on_thread(w, [&w] {
         (void)w.app.services.core_update_run->forced_run(w.app.handle, *w.app.services.core_updates);
       });
     }},
    {"the visible session and its staging thread", true,
     [](WiredApp& w) -> std::function<void()> {
       EXPECT_TRUE(run_begin_visible_core_update_command(w.app, nlohmann::json::object()).has_value());
       return [&w] { w.app.threads.stop_and_join(); };
     }},
    {"the tray's check", false,
     [](WiredApp& w) {
       auto tray = make_tray_update_services(w.app);
       return on_thread(w, [tray] { (void)tray->discover_core_update(); });
     }},
    {"the discovery command", false,
     [](WiredApp& w) {
       return on_thread(w, [&w] {
         (void)desktop_discover_core_update(w.app.handle, *w.app.services.core_updates, core_discovery_services(w.app));
       });
     }},
};

TEST(CoreUpdateQuit, EveryEntryPointEndsItsFetchAtQuit) {
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    WiredApp w;
    ASSERT_TRUE(w.home.host.ready());
    // The artifact arrives one byte a second (about two minutes), the release list not within
    // curl's own 30 s.
    w.home.host.faults({{entry.downloads ? w.artifact_path() : std::string(kListPath), {{"slow", entry.downloads ? 0 : 60}}}});
    auto wait = entry.start(w);
    if (entry.downloads) {
      ASSERT_TRUE(eventually([&] { return w.requested(w.artifact_path()) && w.partial_in_cache(); }, std::chrono::seconds(60)))
          << "the download never started";
    } else {
      ASSERT_TRUE(eventually([&] { return w.requested(std::string(kListPath) + "?per_page=100"); }, std::chrono::seconds(60)))
          << "the release list was never asked for";
    }
    const auto quit = std::chrono::steady_clock::now();
    w.app.stop.request_stop();
    wait();
    w.app.threads.stop_and_join();
    EXPECT_LT(std::chrono::steady_clock::now() - quit, kShutdownBound);
    EXPECT_EQ(curls_naming(w.home.host.origin()), 0);
    EXPECT_FALSE(w.partial_in_cache());
  }
}

// The window hears the session and the Desktop update status with their keys in the order the
// records are written in, not re-sorted.
TEST(UpdateEvents, PayloadsKeepTheirKeyOrder) {
  fake::FakePlatform platform;
  DesktopApp app;
  app.platform = &platform;
  app.handle.version = "3.0.96";
  app.services.update_sessions = std::make_shared<UpdateSessionController>();
  app.services.desktop_updates = std::make_shared<DesktopUpdateController>(app.handle.version);
  auto window = platform.add_window("main", "tavik://localhost/index.html");

  UpdateSession session = empty_update_session();
  session.phase = "preparing";
  auto core_services = make_core_update_services(app);
  publish_update_session(core_services->sessions, session);
  DesktopUpdateStatus status = default_desktop_update_status(app.handle.version);
  desktop_update_services(app).sink.emit("desktop-self-update", serialize_desktop_update_status(status));
  platform.main_.drain();

  auto events = window->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "desktop-update-session");
  EXPECT_EQ(events[0].payload.dump(), serialize_update_session(session));
  EXPECT_EQ(events[1].event, "desktop-self-update");
  EXPECT_EQ(events[1].payload.dump(), serialize_desktop_update_status(status));
}

}  // namespace
}  // namespace tavik
