// The one exported entry of libqen-tavik-desktop.so, called by the desktop companion that the front
// execs in desktop mode.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/self_update_commands.h"
#include "desktop/launch_at_login.h"
#include "desktop/run.h"
#include "desktop/web_content.h"
#include "desktop_update/desktop_update.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/view_settings.h"
#include "shell/menu.h"
#include "support/self_executable.h"
#include "support/start_watch.h"

namespace {

// Started some other way than by the front, the companion would stand for the application
// without being the program agents, the launcher and the update name: it refuses and says which
// program to run.
int refuse_direct_start() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string front =
      ec ? std::string("qen-tavik-desktop") : (self.parent_path().parent_path() / "qen-tavik-desktop").string();
  std::fprintf(stderr, "QEN Tavik Desktop failed to start: this program is started by %s; run that instead.\n",
               front.c_str());
  return tavik::kFailedBuildExitCode;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tavik_run_desktop_app(int argc, char** argv) {
  // First, while this is the only thread: from here on the application's executable is the front.
  if (!tavik::take_front_executable_handover()) return refuse_direct_start();
  // Set here, since setting the environment is safe only before the warmup's threads run.
  tavik::gtk::configure_process_before_display();
  tavik::take_start_confirmation();
  const std::optional<std::string> undone = tavik::take_undone_update_reason();
  // The application folder is the front's: this program itself lives in its libexec/.
  std::optional<std::filesystem::path> install_dir;
  if (auto front = tavik::self_executable_path()) install_dir = std::filesystem::path(*front).parent_path();
  // Started by an update: the previous directory stays until this version has shown it starts.
  const std::optional<std::string> previous = tavik::take_previous_install();
  tavik::RunOptions options;
  options.handle = tavik::process_app_handle();
  // The front put the previous version back: say so in the log before anything else can fail.
  if (undone) tavik::log_undone_desktop_update(options.handle, *undone);
  // An interrupted swap of the application folder is finished or undone, and what installs cut
  // short left is removed, before anything runs.
  if (install_dir) tavik::recover_desktop_update_at_start(*install_dir, tavik::desktop_update_work_dir(options.handle));
  options.args.assign(argv, argv + argc);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) options.cwd = cwd;
  const bool report_paint = options.handle.environment().get("QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT").has_value();
  options.make_platform = [report_paint, handle = options.handle](const tavik::AppContext& context,
                                                                  tavik::CommandHandler dispatcher) {
    tavik::gtk::GtkPlatformOptions platform_options;
    platform_options.content = tavik::app_web_content(context);
    platform_options.report_first_paint = report_paint;
    platform_options.app_icon_path = tavik::app_icon_file(handle.bundle_root()).string();
    platform_options.opener = tavik::make_system_opener(handle);
    platform_options.launch_at_login = tavik::make_launch_at_login(handle);
    auto platform = tavik::gtk::create_gtk_platform(std::move(dispatcher), std::move(platform_options));
    // Without a display no version can show a window: that says nothing against this build.
    if (!platform && platform.error().code == "display_unavailable") (void)tavik::confirm_start();
    return platform;
  };
  options.wiring = tavik::desktop_wiring();
  // The front's watcher hears once the window is open, without waiting on the main thread (that
  // lifts its time bound), and once set-up is done: a crash anywhere before still gives the
  // previous version back. While it watches, the preferences stay as the previous version wrote
  // them (a later start migrates them), and the Core selection's record changes wait for the end
  // of set-up.
  options.wiring.window_open = [](tavik::DesktopApp&) { tavik::tell_start_window_shown(); };
  options.wiring.start_settled = [](tavik::DesktopApp&) { return tavik::start_unwatched(); };
  options.wiring.started = [install_dir, previous, undone](tavik::DesktopApp& app) {
    // The previous folder is touched only once the front's watcher has let go: one whose bound
    // has just passed still puts it back.
    const bool watcher_gone = tavik::confirm_start();
    if (undone && app.services.desktop_updates) tavik::publish_undone_desktop_update(tavik::desktop_update_services(app));
    if (install_dir && watcher_gone) tavik::finish_desktop_update_after_start(app.handle, *install_dir, previous);
  };
  // A shutdown past its bound ends the process; a pending restart into the new version still happens.
  options.shutdown.abandon = [](int code) { tavik::abandon_into_pending_restart(code); };
  const int code = tavik::run_desktop_app(std::move(options));
  // The event loop ended for an installed update: start it now that the instance lock is free.
  if (code == tavik::kDesktopRestartExitCode) {
    if (auto plan = tavik::take_pending_desktop_restart()) {
      std::fprintf(stderr, "%s\n", tavik::exec_desktop_restart(*plan).c_str());
      return 1;
    }
  }
  return code;
}
