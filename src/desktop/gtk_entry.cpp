// The one exported entry of libqen-tavik-desktop.so, called by the executable in desktop mode.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/self_update_commands.h"
#include "desktop/run.h"
#include "desktop/web_content.h"
#include "desktop_update/desktop_update.h"
#include "platform/autostart.h"
#include "platform/gtk/gtk_platform.h"

extern "C" __attribute__((visibility("default"))) int tavik_run_desktop_app(int argc, char** argv) {
  // Started by an update: now that this version runs, the previous directory can go.
  if (const char* previous = std::getenv(tavik::kPreviousInstallVariable)) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) (void)tavik::complete_pending_desktop_update(std::string(previous), exe.parent_path());
    ::unsetenv(tavik::kPreviousInstallVariable);
  }
  tavik::RunOptions options;
  options.args.assign(argv, argv + argc);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) options.cwd = cwd;
  options.handle = tavik::process_app_handle();
  const bool report_paint = options.handle.environment().get("QEN_TAVIK_DESKTOP_E2E_FIRST_PAINT").has_value();
  options.make_platform = [report_paint, handle = options.handle](const tavik::AppContext& context,
                                                                  tavik::CommandHandler dispatcher) {
    tavik::gtk::GtkPlatformOptions platform_options;
    platform_options.content = tavik::app_web_content(context);
    platform_options.report_first_paint = report_paint;
    platform_options.opener = tavik::make_system_opener(handle);
    platform_options.launch_at_login = std::make_unique<tavik::XdgAutostart>(
        tavik::autostart_dir(handle.environment()), handle.executable);
    return tavik::gtk::create_gtk_platform(std::move(dispatcher), std::move(platform_options));
  };
  options.wiring = tavik::desktop_wiring();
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
