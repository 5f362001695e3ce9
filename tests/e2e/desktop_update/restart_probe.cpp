// A stand-in for the running application in the restart test: checks the given feed, installs the
// update into the given application directory through the real updater and restarts into it by
// exec, exactly as the application does after its event loop ends.
//   restart_probe FEED_URL PUBLIC_KEY_SETTING APPLICATION_DIR DATA_DIR [ARG...]
#include <cstdio>

#include "desktop_update/desktop_update.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  tavik::DesktopUpdateServices s;
  s.app.version = TAVIK_APP_VERSION;
  s.app.data_dir = argv[4];
  s.app.executable = std::filesystem::path(argv[3]) / "qen-tavik-desktop";
  s.controller = std::make_shared<tavik::DesktopUpdateController>(s.app.version);
  s.coordinator = std::make_shared<tavik::UpdateCoordinator>();
  s.http = std::make_shared<tavik::CurlHttpsClient>(s.app.environment());
  s.workers = std::make_shared<tavik::DesktopUpdateWorkers>();
  s.stable_feed_url = argv[1];
  s.public_key = argv[2];
  std::vector<std::string> args(argv + 5, argv + argc);
  args.insert(args.begin(), (std::filesystem::path(argv[3]) / "qen-tavik-desktop").string());
  s.restart = [&](const tavik::InstalledUpdate& installed) -> std::expected<void, std::string> {
    tavik::set_pending_desktop_restart({installed, args});
    return {};
  };
  tavik::run_desktop_update_check(s, tavik::load_desktop_update_state(s.app));
  if (s.controller->status().phase != "ready") {
    std::fprintf(stderr, "probe: no update ready: %s\n", s.controller->status().message.c_str());
    return 3;
  }
  if (auto started = tavik::start_desktop_update_install(s); !started) {
    std::fprintf(stderr, "probe: %s\n", started.error().c_str());
    return 4;
  }
  s.workers->join_all();
  auto plan = tavik::take_pending_desktop_restart();
  if (!plan) {
    std::fprintf(stderr, "probe: install failed: %s\n", s.controller->status().message.c_str());
    return 5;
  }
  std::fprintf(stderr, "probe: restarting into %s\n", plan->installed.executable.c_str());
  std::fflush(stderr);
  std::fprintf(stderr, "%s\n", tavik::exec_desktop_restart(*plan).c_str());
  return 6;
}
