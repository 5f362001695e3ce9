// A stand-in for the running application in the restart tests: checks the given feed, installs the
// update into the given application directory through the real updater and restarts into it by
// exec, exactly as the application does after its event loop ends.
//   restart_probe FEED_URL PUBLIC_KEY_SETTING APPLICATION_DIR DATA_DIR [ARG...]
// The ARGs stand for the launch's own arguments (a claim link), which a restart must not replay.
// With PROBE_KILL_AT_ENTRY set, the probe is killed (SIGKILL) once the unpack has written that
// entry; with PROBE_ABANDON set, the restart goes through the end of an overrun shutdown. At the
// restart, in place of the shutdown: with PROBE_KILL_AT_RESTART set the probe is killed; with
// PROBE_LAUNCH_AT_RESTART set the installed executable is launched once more and waited for (a
// launcher click while the application shuts down).
//   restart_probe --start APPLICATION_DIR DATA_DIR
// does what a start of the application does first with the leftovers of updates, and exits.
//   restart_probe --started APPLICATION_DIR DATA_DIR
// does what the application does once it has started: removes the folder the update variable names.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop_update/desktop_update.h"
#include "support/start_watch.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--start") == 0) {
    tavik::AppHandle app;
    app.data_dir = argv[3];
    tavik::recover_desktop_update_at_start(argv[2], tavik::desktop_update_work_dir(app));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--started") == 0) {
    tavik::AppHandle app;
    app.data_dir = argv[3];
    tavik::finish_desktop_update_after_start(app, argv[2], tavik::take_previous_install());
    std::fprintf(stderr, "probe: started\n");
    return 0;
  }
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
  if (const char* kill_at = std::getenv("PROBE_KILL_AT_ENTRY")) {
    const std::string entry = kill_at;
    s.unpack_observer = [entry](std::string_view name) {
      if (name == entry) ::kill(::getpid(), SIGKILL);
    };
  }
  s.restart = [&](const tavik::InstalledUpdate& installed) -> std::expected<void, std::string> {
    if (std::getenv("PROBE_KILL_AT_RESTART") != nullptr) ::kill(::getpid(), SIGKILL);
    if (std::getenv("PROBE_LAUNCH_AT_RESTART") != nullptr) {
      const std::string program = installed.executable.string();
      char* launch_argv[] = {const_cast<char*>(program.c_str()), nullptr};
      pid_t launch = -1;
      int status = 0;
      if (::posix_spawn(&launch, program.c_str(), nullptr, nullptr, launch_argv, environ) != 0 ||
          ::waitpid(launch, &status, 0) != launch) {
        return std::unexpected(std::string("the launch during the shutdown did not run"));
      }
      std::fprintf(stderr, "probe: the launch during the shutdown ended with %d\n",
                   WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    tavik::set_pending_desktop_restart({installed});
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
  if (std::getenv("PROBE_ABANDON") != nullptr) {
    tavik::set_pending_desktop_restart(std::move(*plan));
    tavik::abandon_into_pending_restart(7);
  }
  std::fprintf(stderr, "%s\n", tavik::exec_desktop_restart(*plan).c_str());
  return 6;
}
