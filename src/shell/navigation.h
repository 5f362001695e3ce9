// The main window's navigation: the dashboard hand-off check, one dashboard navigation at a time
// (`NavigationController`), the captured address of our own interface (`NativeFrontendOrigin`)
// and the policy that keeps the window on those two and sends every other link to the system
// browser. Navigation and policy functions run on the main thread, where the web view lives;
// `restore_native_frontend` and the browser hand-offs may run on any thread. The navigation lock
// is held only on the main thread and never while waiting for another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/app_context.h"
#include "records/action_response.h"
#include "records/diagnostics.h"
#include "platform/platform.h"
#include "shell/shell_view.h"
#include "support/env.h"
#include "support/url.h"

namespace tavik {

// ---- Dashboard hand-off address ----

// The Core's own loopback dashboard carrying a well-formed session, in the parser's normalised
// form, or the user sentence of the first check that failed. The token never appears in it.
std::expected<Url, std::string> validate_dashboard_handoff(std::string_view address);
// "<prefix>.<part>.<part>" with the parts of [A-Za-z0-9_-]+, at most 4,096 bytes.
bool is_scoped_session_token(std::string_view token);

// ---- Browser hand-off ----

struct BrowserCommand {
  std::string program;
  std::vector<std::string> args;
};

struct BrowserOpenSettings {
  std::string program = "/usr/bin/xdg-open";
  // A hand-off still running after this long is left to finish on its own and counts as done:
  // some openers stay in the foreground as long as the browser they started.
  std::chrono::milliseconds wait_limit{10000};
};

inline constexpr std::string_view kBrowserCouldNotStart =
    "The operating system could not start the default browser.";
inline constexpr std::string_view kBrowserRejected =
    "The operating system rejected opening this link in the default browser.";

// Runs the program with its standard streams on the null device and waits (bounded) for it.
std::expected<void, std::string> run_browser_open_command(const BrowserCommand& command,
                                                          std::chrono::milliseconds wait_limit);
std::expected<void, std::string> open_url_with_system_browser(const BrowserOpenSettings& settings,
                                                              std::string_view address);

// ---- Shared state ----

class NavigationController {
 public:
  // Held for a whole navigation: the single-flight marker. Taken before `allowed_lock`.
  std::mutex navigated_lock;
  std::optional<Url> navigated_dashboard;  // guarded by navigated_lock
  // Held only for a swap or a read, never while the web view is called.
  std::mutex allowed_lock;
  std::optional<Url> allowed_dashboard;    // guarded by allowed_lock

  std::optional<Url> navigated_copy();
  std::optional<Url> allowed_copy();
  // Empties both fields, one after the other, each under its own lock.
  void clear();
};

// Whether the context serves our interface from the embedded assets in a window labelled "main".
struct NativeFrontendConfig {
  bool main_window_configured = true;
  bool main_window_url_is_app_relative = true;
  bool frontend_is_remote = false;
};

class NativeFrontendOrigin {
 public:
  explicit NativeFrontendOrigin(NativeFrontendConfig config = {}) : config_(config) {}
  const NativeFrontendConfig& config() const { return config_; }
  // Keeps the first address it is given; true when this call stored it.
  bool capture(const Url& address);
  std::optional<Url> captured();

 private:
  NativeFrontendConfig config_;
  std::mutex lock_;
  std::optional<Url> captured_;
};

// What the application context says about the main window and where the interface comes from.
NativeFrontendConfig native_frontend_config(const AppContext& context);

inline constexpr std::string_view kCustomScheme = "tavik";
inline constexpr std::string_view kCustomSchemeHost = "localhost";
inline constexpr std::string_view kNavigationStatusVariable = "QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS";

struct NavigationTiming {
  int probe_attempts = 100;
  std::chrono::milliseconds probe_interval{50};
};

// Everything these functions reach outside themselves. The defaults are the real things or a
// quiet absence (no window, no update session, no diagnostics sink).
struct NavigationServices {
  std::shared_ptr<NavigationController> navigation;       // null: not managed
  std::shared_ptr<NativeFrontendOrigin> frontend_origin;  // null: not managed
  std::function<std::shared_ptr<WebViewWindow>()> main_window = [] { return nullptr; };
  std::function<bool()> update_session_active = [] { return false; };
  std::function<void(ShellView)> set_shell_view = [](ShellView) {};
  std::function<void()> show_application = [] {};
  std::function<void(const DiagnosticEvent&)> diagnostics = [](const DiagnosticEvent&) {};
  std::function<std::expected<void, std::string>(std::string_view)> open_in_browser =
      [](std::string_view address) { return open_url_with_system_browser({}, address); };
  const Environment* env = &process_environment();
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;        // default: the thread sleeps
  // Starts the probe thread in an owner that joins it; unset: no probe is started.
  std::function<void(std::function<void()>)> start_thread;
  std::function<void(std::string_view)> write_stderr;          // default: standard error
  // Runs a task on the main thread and waits for it (bounded); on the main thread itself, inline.
  // The task may still run after a time-out, so it owns what it touches. Default: inline.
  std::function<void(std::function<void()>)> on_main = [](std::function<void()> task) { task(); };
  std::stop_token stop;  // a stop request ends the probe
  NavigationTiming timing;
};

// The services of the running application: its services, main window, diagnostic log,
// opener and clock. The application outlives every use of them.
NavigationServices navigation_services(DesktopApp& app);

// ---- Dashboard navigation ----

// The body of `desktop_navigate_to_dashboard`, on the main thread. Every outcome is a reply.
ActionResponse desktop_navigate_to_dashboard(const NavigationServices& services,
                                             NavigationController& navigation, std::string_view url);

// Body of the end-to-end probe thread: reports whether the web view reached the dashboard. It reads
// the address on the main thread and ends early on a stop request.
void probe_e2e_navigation(const NavigationServices& services, std::shared_ptr<WebViewWindow> window,
                          std::uint16_t expected_port);

// ---- Native frontend and link policy ----

bool is_native_frontend_url(const Url& url);
bool is_configured_native_frontend_url(const NativeFrontendConfig& config, const Url& url);
bool capture_native_frontend_origin(const NavigationServices& services, const Url& address);
std::optional<Url> captured_native_frontend_url(const NavigationServices& services);
std::shared_ptr<NativeFrontendOrigin> try_native_frontend_origin(DesktopApp& app);
// Empties the navigation state and brings the main window back to our interface. Any thread: the
// window work hops to the main thread (no lock is held while it waits).
void restore_native_frontend(const NavigationServices& services);
void restore_native_frontend(DesktopApp& app);

// Page-load handler of the main web view: captures our interface's address, whatever the stage.
void handle_page_load(const NavigationServices& services, std::string_view address);
// Hands the main window a dashboard address it may load out of sight ahead of the interface's
// navigation: only one that passes validate_dashboard_handoff, in its normalised form (the form
// the navigation asks for), and never while an update session holds the window.
void prepare_dashboard_view(const NavigationServices& services, std::string_view address);
// New-window handler: hands the address to the link policy; always false (no new window).
bool handle_new_window_request(const NavigationServices& services, std::string_view address);
// Navigation handler: true when the main web view may open the target.
bool allow_webview_navigation(const NavigationServices& services, const Url& target);

void open_external_link(const NavigationServices& services, std::string_view link);
std::expected<void, std::string> open_dashboard_in_browser(const NavigationServices& services,
                                                           std::string_view address);
std::expected<void, std::string> open_dashboard_in_browser(DesktopApp& app, std::string_view address);

// The application-level forms that set-up installs: it captures the web view's first address (the
// origin itself is built with the other services) and hangs the three handlers on the main web view.
bool capture_native_frontend_origin(DesktopApp& app, const std::string& address);
bool native_frontend_origin_captured(DesktopApp& app);
void handle_page_load(DesktopApp& app, const std::string& address, LoadStage stage);
void prepare_dashboard_view(DesktopApp& app, const std::string& address);
bool allow_webview_navigation(DesktopApp& app, const std::string& target);
void handle_new_window_request(DesktopApp& app, const std::string& address);

}  // namespace tavik
