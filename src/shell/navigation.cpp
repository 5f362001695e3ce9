/*
 * Decides which pages the main web view may show and passes other links to the system browser. A
 * dashboard address is validated, recorded as allowed and then navigated to; the navigation policy
 * compares later targets with that record and with the native frontend's own address. The first
 * native frontend page to load is captured, and a restore clears the dashboard records and
 * navigates back to it. The core functions take a NavigationServices bundle of callbacks, and the
 * DesktopApp overloads at the end build that bundle and forward to them. Where both controller
 * locks are held, navigated_lock is taken before allowed_lock.
 */
#include "shell/navigation.h"

#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "core_update/update_session.h"
#include "platform/posix/child_process.h"
#include "support/session_token.h"
#include "support/url.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavik {
namespace {

// Applies to dashboard addresses and external links alike, and is tested before parsing. An
// address of exactly 8192 bytes still passes.
constexpr std::size_t kMaxAddressBytes = 8192;
// How long a worker waits for the main thread to answer before it goes on without the answer.
constexpr std::chrono::milliseconds kMainThreadWait{2000};
// Counts only the token itself, without the key in front of it.
constexpr std::size_t kMaxTokenBytes = 4096;
constexpr std::string_view kTokenKey = "tavik-token=";

// These refusal texts go to the caller and into the diagnostic log. They are fixed and quote
// nothing from the address, which can carry a session token; keep it that way when adding one.
constexpr std::string_view kHandoffSize = "The dashboard handoff is missing or too large.";
constexpr std::string_view kHandoffMalformed = "The dashboard handoff is malformed.";
constexpr std::string_view kHandoffNoPort = "The dashboard handoff is missing an explicit local port.";
constexpr std::string_view kHandoffNotLoopback =
    "The dashboard handoff is not an authenticated local loopback URL.";
constexpr std::string_view kHandoffQuery = "The dashboard handoff has unexpected query parameters.";
constexpr std::string_view kHandoffNoSession = "The dashboard handoff is missing its scoped session.";
constexpr std::string_view kHandoffBadSession =
    "The dashboard handoff contains an invalid scoped session.";

constexpr std::string_view kUpdateInProgress = "An update is in progress. The dashboard opens when it finishes.";
constexpr std::string_view kWindowUnavailable = "The QEN Tavik Desktop window is unavailable.";
constexpr std::string_view kCouldNotOpen = "QEN Tavik could not open the dashboard in this window.";
constexpr std::string_view kAlreadyOpen = "The local dashboard is already open in this window.";
constexpr std::string_view kOpened = "Opened QEN Tavik.";

// Run as script in whatever page the window shows, so it is a constant and the failed link is not
// spliced into it.
constexpr std::string_view kBrowserAlert =
    "window.alert('Your browser could not be opened. Try the link again. If it fails again, check "
    "your default browser in system settings.');";

// A clock that appears to run backwards gives 0, since a negative count cast to unsigned would
// become a huge duration. Fractions are cut off: 1,999,999 ns is reported as 1 ms.
std::uint64_t elapsed_ms(const NavigationServices& services, std::chrono::steady_clock::time_point start) {
  auto elapsed = services.now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The views are copied into owned strings before the event is handed on, so callers may pass
// temporaries. An absent code stays absent and does not become empty text.
void note(const NavigationServices& services, std::string_view event, std::string_view outcome,
          std::optional<std::string_view> code, std::optional<std::uint64_t> duration,
          std::string_view detail) {
  services.diagnostics(diagnostic_event(std::string(event), std::string(outcome),
                                        {.code = code ? std::optional<std::string>(*code) : std::nullopt,
                                         .duration_ms = duration,
                                         .detail = std::string(detail)}));
}

// Each failure ignored: the window is only being shown again. A plain present, unlike
// WebViewWindow::bring_forward: these follow a request from our own window or work that ends
// later, when the user may have moved on to another program (a tray choice has brought the
// window forward before it comes here).
void show_and_focus(WebViewWindow& window) {
  (void)window.show();
  (void)window.unminimize();
  (void)window.focus();
}

// The accepted characters are those of unpadded base64url, so "=" is refused. The ranges are
// spelled out so that the result does not depend on the locale, as isalnum would.
bool is_token_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Path, query and fragment are not looked at, because the dashboard may move between its own
// pages. Port 0 is refused since no server can be reached on it.
bool is_loopback_dashboard_origin(const Url& url) {
  return url.scheme == "http" && url.host == "127.0.0.1" && url.port && *url.port != 0 &&
         url.username.empty() && url.password.empty();
}

void sleep_for(const NavigationServices& services, std::chrono::milliseconds d) {
  if (services.sleep) {
    services.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The hook receives the line without a newline; only the stderr fallback adds one.
void write_line(const NavigationServices& services, const std::string& line) {
  if (services.write_stderr) {
    services.write_stderr(line);
  } else {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
}

void start_thread(const NavigationServices& services, std::function<void()> body) {
  if (!services.start_thread) return;
  try {
    services.start_thread(std::move(body));
  } catch (...) {
    // The probe only reports to end-to-end runs; a thread the system refuses changes nothing else.
  }
}

// The child inherits this process's environment, as a launched browser should (the spawn leaves
// out what this process set for its own display libraries).
std::vector<std::string> inherited_environment() {
  // Walks environ without a lock, so no other thread may change the environment during the copy.
  // The entries are copied because the pointers belong to the C library.
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// The window's address read on the main thread; absent when it did not answer.
std::optional<std::string> current_url_on_main(const NavigationServices& services,
                                               const std::shared_ptr<WebViewWindow>& window) {
  // Shared between the caller and the posted task. The wait in on_main can end before the task has
  // run, so the task may still write here after this function has returned; shared ownership keeps
  // the memory alive and the mutex orders the two accesses.
  struct Box {
    std::mutex mutex;
    std::optional<std::string> url;
  };
  auto box = std::make_shared<Box>();
  services.on_main([box, window] {
    // The window is asked before the lock is taken, so the caller is not held up by a slow answer.
    auto url = window->current_url();
    std::lock_guard lock(box->mutex);
    box->url = std::move(url);
  });
  std::lock_guard lock(box->mutex);
  return box->url;
}

}  // namespace

// ---- Dashboard hand-off address ----

bool is_scoped_session_token(std::string_view token) {
  // Checks the shape only: the prefix and two non-empty parts, joined by exactly two dots. With P
  // for the prefix, "P.abc.d-e" has dots at 1 and 5, so the parts are "abc" and "d-e". "P.abc"
  // lacks the second dot, "P.a.b.c" has a third, and "P..x" fails on its empty middle part.
  if (token.size() > kMaxTokenBytes) return false;
  auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  if (token.find('.', second + 1) != std::string_view::npos) return false;
  if (token.substr(0, first) != kSessionTokenPrefix) return false;
  return is_token_part(token.substr(first + 1, second - first - 1)) && is_token_part(token.substr(second + 1));
}

// Returns the parsed address, and callers pass on its serialized form instead of the text they
// were given, so what is opened is what was checked. The first failing test decides the message.
std::expected<Url, std::string> validate_dashboard_handoff(std::string_view address) {
  auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (address.empty() || address.size() > kMaxAddressBytes) return refuse(kHandoffSize);
  auto parsed = parse_url(address);
  if (!parsed) return refuse(kHandoffMalformed);
  const Url& url = *parsed;
  // Comes before the loopback test so that a missing port gets its own message, and because the
  // next line dereferences the port.
  if (!url.port) return refuse(kHandoffNoPort);
  if (*url.port == 0 || url.scheme != "http" || url.host != "127.0.0.1" || url.path != "/" ||
      !url.username.empty() || !url.password.empty()) {
    return refuse(kHandoffNotLoopback);
  }
  // The whole query must match, so an added, repeated or reordered parameter is refused as well.
  if (url.query != "desktop_embed=1") return refuse(kHandoffQuery);
  // The prefix test also guarantees that the substr below starts within the fragment.
  if (!url.fragment || !url.fragment->starts_with(kTokenKey)) return refuse(kHandoffNoSession);
  if (!is_scoped_session_token(std::string_view(*url.fragment).substr(kTokenKey.size()))) {
    return refuse(kHandoffBadSession);
  }
  return url;
}

// ---- Browser hand-off ----

std::expected<void, std::string> run_browser_open_command(const BrowserCommand& command,
                                                          std::chrono::milliseconds wait_limit) {
  // The program's path is also argv[0], as programs expect. Each argument stays a separate
  // element, so spaces in an address do not split it.
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto child = ChildProcess::spawn({command.program, std::move(argv), inherited_environment(), SpawnOutput::Null});
  if (!child) return std::unexpected(std::string(kBrowserCouldNotStart));

  const WaitResult waited = child->wait(std::chrono::steady_clock::now() + wait_limit);
  if (waited.end == WaitEnd::DeadlinePassed) {
    // Still running: the hand-off has begun. It is reaped whenever it ends.
    std::move(*child).leave_running();
    return {};
  }
  // The order matters: the status is meaningful only if the child ended, and WEXITSTATUS only if
  // it exited normally. A child killed by a signal therefore counts as a rejection, like a
  // non-zero exit code.
  if (waited.end != WaitEnd::Exited || !WIFEXITED(waited.status) || WEXITSTATUS(waited.status) != 0) {
    return std::unexpected(std::string(kBrowserRejected));
  }
  return {};
}

// The address is passed on as given; checking it is the caller's part.
std::expected<void, std::string> open_url_with_system_browser(const BrowserOpenSettings& settings,
                                                              std::string_view address) {
  return run_browser_open_command({settings.program, {std::string(address)}}, settings.wait_limit);
}

// ---- Shared state ----

std::optional<Url> NavigationController::navigated_copy() {
  // Returns a copy so that the caller can compare addresses after the lock is released.
  std::lock_guard guard(navigated_lock);
  return navigated_dashboard;
}

// Takes allowed_lock alone. The navigation policy calls this, possibly while
// desktop_navigate_to_dashboard still holds navigated_lock around the navigation being judged, so
// it must not need that lock.
std::optional<Url> NavigationController::allowed_copy() {
  std::lock_guard guard(allowed_lock);
  return allowed_dashboard;
}

// The locks are taken one after the other and not held together, so this cannot deadlock with
// desktop_navigate_to_dashboard, which nests them.
void NavigationController::clear() {
  {
    std::lock_guard guard(navigated_lock);
    navigated_dashboard.reset();
  }
  std::lock_guard guard(allowed_lock);
  allowed_dashboard.reset();
}

// The first address wins and later ones are dropped. False means that one was already held, not
// that this one was bad.
bool NativeFrontendOrigin::capture(const Url& address) {
  std::lock_guard guard(lock_);
  if (captured_) return false;
  captured_ = address;
  return true;
}

std::optional<Url> NativeFrontendOrigin::captured() {
  std::lock_guard guard(lock_);
  return captured_;
}

// ---- Dashboard navigation ----

ActionResponse desktop_navigate_to_dashboard(const NavigationServices& services,
                                             NavigationController& navigation, std::string_view url) {
  // Every way out of this function reports one dashboard_navigation event with the time since this
  // point.
  const auto start = services.now();
  auto event = [&](std::string_view outcome, std::optional<std::string_view> code, std::string_view detail) {
    note(services, "dashboard_navigation", outcome, code, elapsed_ms(services, start), detail);
  };

  if (services.update_session_active()) {
    event("ignored", "update_session_active", "An update is in progress, so the window stays on the update screen.");
    return failed_action_response(kUpdateInProgress);
  }
  auto target = validate_dashboard_handoff(url);
  if (!target) {
    // The error is one of the fixed texts above, so the refused address itself does not reach the
    // log.
    event("rejected", "dashboard_url_invalid", target.error());
    return failed_action_response(target.error());
  }
  auto window = services.main_window();
  if (!window) {
    event("failed", "desktop_window_missing", "The main Desktop WebView was unavailable.");
    return failed_action_response(kWindowUnavailable);
  }
  // Read before navigated_lock is taken, so the lock is not held while the window is asked.
  const auto current = window->current_url();
  const std::string wanted = target->serialize();

  // Held until the window has accepted or refused, so that two requests cannot interleave their
  // changes to the two records.
  std::unique_lock navigated(navigation.navigated_lock);
  // Both conditions are needed. If the window has since moved elsewhere, the record alone would
  // wrongly report the dashboard as open. The serialized text includes the token, so the same port
  // with a new token is not a duplicate and is loaded.
  if (navigation.navigated_dashboard && navigation.navigated_dashboard->serialize() == wanted &&
      current == wanted) {
    navigated.unlock();
    services.set_shell_view(ShellView::Startup);
    show_and_focus(*window);
    event("succeeded", "dashboard_navigation_deduplicated",
          "Desktop ignored a duplicate request for the same authenticated loopback dashboard.");
    return action_response(true, kAlreadyOpen);
  }

  // The new address must be allowed before navigate is called, since allow_webview_navigation
  // would otherwise find the old record and turn the page away. The inner block releases
  // allowed_lock first, because that check takes it too.
  std::optional<Url> previous;
  {
    std::lock_guard allowed(navigation.allowed_lock);
    previous = std::exchange(navigation.allowed_dashboard, *target);
  }

  if (!window->navigate(wanted)) {
    {
      // Puts the earlier permission back, so a dashboard that is still on screen can go on
      // navigating within its origin.
      std::lock_guard allowed(navigation.allowed_lock);
      navigation.allowed_dashboard = std::move(previous);
    }
    navigated.unlock();
    event("failed", "webview_navigation_failed",
          "The Desktop WebView rejected the canonical loopback navigation request.");
    return failed_action_response(kCouldNotOpen);
  }

  // Recorded only after acceptance; a refused address would otherwise count towards the duplicate
  // test.
  navigation.navigated_dashboard = *target;
  navigated.unlock();
  services.set_shell_view(ShellView::Startup);
  event("succeeded", std::nullopt, "The Desktop WebView accepted the canonical authenticated loopback dashboard.");
  // Only the variable's presence matters, not its value. The thread gets its own copies of the
  // services and the window pointer because it outlives this call.
  if (services.env->get(kNavigationStatusVariable)) {
    std::uint16_t port = *target->port;
    start_thread(services, [services, window, port] { probe_e2e_navigation(services, window, port); });
  }
  return action_response(true, kOpened);
}

void probe_e2e_navigation(const NavigationServices& services, std::shared_ptr<WebViewWindow> window,
                          std::uint16_t expected_port) {
  // Polls the window until it shows the dashboard on the expected port, then writes the result for
  // the test run to read. The fragment is neither compared nor written, which keeps the token out
  // of the output. Acceptance by navigate is not enough here: the address has to have changed.
  const auto start = services.now();
  for (int attempt = 0; attempt < services.timing.probe_attempts; ++attempt) {
    // A stop request ends the probe without a result line, so the absence of one is not the same
    // as failure.
    if (services.stop.stop_requested()) return;
    auto current = current_url_on_main(services, window);
    // No answer from the main thread is treated like a wrong page: the attempt is used up and the
    // next one follows after the interval.
    auto parsed = parse_url(current.value_or(""));
    if (current && parsed && parsed->scheme == "http" && parsed->host == "127.0.0.1" && parsed->port == expected_port &&
        parsed->path == "/" && parsed->query == "desktop_embed=1") {
      write_line(services, std::string(kNavigationStatusVariable) + "=canonical-loopback");
      write_line(services, "QEN_TAVIK_DESKTOP_E2E_NAVIGATION_MS=" + std::to_string(elapsed_ms(services, start)));
      return;
    }
    sleep_for(services, services.timing.probe_interval);
  }
  write_line(services, std::string(kNavigationStatusVariable) + "=failed");
}

// ---- Native frontend and link policy ----

// Only the custom scheme: this web view serves no http(s) alias of our interface, and the resolver
// sends every "*.localhost" name to loopback, where any local server could answer as if it were us.
bool is_native_frontend_url(const Url& url) {
  if (!url.username.empty() || !url.password.empty() || url.port) return false;
  return url.scheme == kCustomScheme && url.host == kCustomSchemeHost;
}

// Adds the configuration to the address test: the main window must be configured, use an
// app-relative address, and have a frontend that is not remote. If one of these is untrue, no
// address qualifies and nothing is captured or restored.
bool is_configured_native_frontend_url(const NativeFrontendConfig& config, const Url& url) {
  return config.main_window_configured && config.main_window_url_is_app_relative && !config.frontend_is_remote &&
         url.scheme == kCustomScheme && url.host == kCustomSchemeHost && !url.port && url.username.empty() &&
         url.password.empty() && is_native_frontend_url(url);
}

// True means that the address is the native frontend, whether it was stored now or an earlier
// capture was kept. The event is logged for the first capture only, so repeated page loads do not
// fill the log.
bool capture_native_frontend_origin(const NavigationServices& services, const Url& address) {
  if (!services.frontend_origin) return false;
  if (!is_configured_native_frontend_url(services.frontend_origin->config(), address)) return false;
  if (!is_native_frontend_url(address)) return false;
  if (!services.frontend_origin->capture(address)) return true;  // the first capture stays
  note(services, "native_frontend_capture", "succeeded", "native_url_captured", std::nullopt,
       "The configured native frontend origin was captured for later restores.");
  return true;
}

std::optional<Url> captured_native_frontend_url(const NavigationServices& services) {
  if (!services.frontend_origin) return std::nullopt;
  return services.frontend_origin->captured();
}

namespace {

// The window half of a restore, on the main thread.
void restore_window_on_main(const NavigationServices& services) {
  auto event = [&](std::string_view outcome, std::string_view code, std::string_view detail) {
    note(services, "native_frontend_restore", outcome, code, std::nullopt, detail);
  };
  services.show_application();
  auto window = services.main_window();
  if (!window) {
    event("failed", "main_window_missing", "The main window was unavailable for native frontend restore.");
    return;
  }
  // Read once and used for all the tests below. A value here also means that frontend_origin is
  // not null, which the second branch relies on when it asks for the configuration.
  auto captured = captured_native_frontend_url(services);
  auto current = window->current_url();
  if (!captured) {
    event("failed", "native_frontend_url_unavailable",
          "No validated native frontend URL was captured; the current view was left unchanged.");
  } else if (!is_configured_native_frontend_url(services.frontend_origin->config(), *captured)) {
    event("failed", "native_frontend_url_invalid", "The captured native frontend URL failed validation and was not used.");
  } else if (current == captured->serialize()) {
    // Navigating again would reload the page and lose its state, so an exact match is left alone.
    event("succeeded", "native_frontend_already_current", "The WebView already showed the native frontend.");
  } else if (window->navigate(captured->serialize())) {
    event("succeeded", "native_frontend_navigation_requested",
          "Navigation to the validated native frontend was requested.");
  } else {
    event("failed", "native_frontend_navigation_failed", "The WebView rejected navigation to the validated native frontend.");
  }
  // Reached after failures too: the user asked for the window, so it is shown with whatever page
  // it has. Only a missing window skips this.
  show_and_focus(*window);
}

}  // namespace

void restore_native_frontend(const NavigationServices& services) {
  // The navigation locks are taken and released here, before any wait for the main thread.
  if (services.navigation) services.navigation->clear();
  // The services are captured by value because the task may run after the wait, and this call,
  // have ended.
  services.on_main([services] { restore_window_on_main(services); });
}

// Called for whatever page loads; dashboard pages fail the configured frontend test and change
// nothing.
void handle_page_load(const NavigationServices& services, std::string_view address) {
  if (auto url = parse_url(address)) capture_native_frontend_origin(services, *url);
}

// Passes the same serialized form that desktop_navigate_to_dashboard will navigate to, so the two
// texts match. Refusals are silent, as the navigation itself reports them. It changes neither
// record, so preparing a page does not allow it.
void prepare_dashboard_view(const NavigationServices& services, std::string_view address) {
  if (services.update_session_active && services.update_session_active()) return;
  auto target = validate_dashboard_handoff(address);
  if (!target) return;
  auto window = services.main_window ? services.main_window() : nullptr;
  if (window) window->prepare_page(target->serialize());
}

// The result is false in every case: no second window is opened, and the address goes through the
// external link checks instead.
bool handle_new_window_request(const NavigationServices& services, std::string_view address) {
  open_external_link(services, address);
  return false;
}

bool allow_webview_navigation(const NavigationServices& services, const Url& target) {
  std::optional<Url> allowed = services.navigation ? services.navigation->allowed_copy() : std::nullopt;
  if (is_native_frontend_url(target)) return true;
  // With port 4100 allowed, another path on port 4100 stays in the window. Port 4200 has a
  // different origin and falls through to open_external_link, which denies it because it is not
  // HTTPS.
  if (is_loopback_dashboard_origin(target) && allowed && target.origin() == allowed->origin()) return true;
  open_external_link(services, target.serialize());
  return false;
}

// Tests run from cheapest to most specific, and each refusal logs a fixed reason without the link.
// Only a link that passes them all reaches the browser.
void open_external_link(const NavigationServices& services, std::string_view link) {
  const auto start = services.now();
  auto deny = [&](std::string_view code, std::string_view detail) {
    note(services, "external_link", "denied", code, elapsed_ms(services, start), detail);
  };
  if (link.empty() || link.size() > kMaxAddressBytes) return deny("external_url_invalid", "The external link is missing or too large.");
  auto url = parse_url(link);
  if (!url) return deny("external_url_invalid", "The external link is malformed.");
  if (url->scheme != "https") return deny("external_url_invalid", "Only HTTPS external links can be opened.");
  if (!url->username.empty() || !url->password.empty()) {
    return deny("external_url_invalid", "The external link must not include credentials.");
  }
  if (!url->host || url->host->empty()) return deny("external_url_invalid", "The external link is missing a host.");
  // Compared with the parsed host, where an IPv6 address keeps its brackets.
  if (*url->host == "127.0.0.1" || *url->host == "localhost" || *url->host == "[::1]") {
    return deny("external_url_invalid", "Loopback addresses cannot be opened as external links.");
  }
  // The browser gets the address as the parser wrote it, so what opens is what was checked.
  auto opened = services.open_in_browser(url->serialize());
  if (opened) {
    note(services, "external_link", "succeeded", std::nullopt, elapsed_ms(services, start),
         "Opened a validated external HTTPS link in the system browser.");
    return;
  }
  // The only refusal the user is told about, since here a valid link was followed and nothing
  // opened. The alert is best effort and its result is dropped.
  deny("browser_handoff_failed", opened.error());
  if (auto window = services.main_window()) (void)window->eval(std::string(kBrowserAlert));
}

// Uses the hand-off rules because open_external_link would refuse this address twice over, as
// plain HTTP and as loopback. Failures go back to the caller and are not logged here.
std::expected<void, std::string> open_dashboard_in_browser(const NavigationServices& services,
                                                           std::string_view address) {
  auto url = validate_dashboard_handoff(address);
  if (!url) return std::unexpected(url.error());
  return services.open_in_browser(url->serialize());
}

}  // namespace tavik

namespace tavik {

NativeFrontendConfig native_frontend_config(const AppContext& context) {
  NativeFrontendConfig config;
  const MainWindowConfig* main = context.window_config(kMainWindowLabel);
  config.main_window_configured = main != nullptr;
  // An address that parses on its own is an outside page, not one of the embedded assets.
  config.main_window_url_is_app_relative = main != nullptr && !parse_url(main->url).has_value();
  // A folder path does not parse as an address, so a value here means that the frontend comes from
  // a server.
  config.frontend_is_remote = parse_url(context.config.frontend_dist).has_value();
  return config;
}

// Builds a new bundle on each call. Its callbacks hold app by reference, so app must outlive every
// copy, including those held by the probe thread and by tasks waiting for the main thread. Without
// a platform, the callbacks that depend on it stay empty.
NavigationServices navigation_services(DesktopApp& app) {
  NavigationServices s;
  s.navigation = app.services.navigation;
  s.frontend_origin = app.services.frontend_origin;
  s.main_window = [&app] { return main_webview_window(app); };
  if (auto sessions = app.services.update_sessions) {
    s.update_session_active = [sessions] { return update_session_active(std::optional(*sessions)); };
  }
  s.set_shell_view = [&app](ShellView view) { set_shell_view(app, view); };
  s.diagnostics = [&app](const DiagnosticEvent& e) { append_diagnostic_event(app.handle, e); };
  s.env = &app.handle.environment();
  if (Platform* platform = app.platform) {
    s.show_application = [platform] { (void)platform->show_application(); };
    s.open_in_browser = [platform](std::string_view url) { return platform->opener().open_url(std::string(url)); };
    s.now = [platform] { return platform->clock().steady_now(); };
  }
  // The thread's own stop token is ignored; the probe watches services.stop, copied from the
  // application handle below.
  s.start_thread = [&app](std::function<void()> body) {
    (void)app.threads.spawn("tavik-nav-probe", [body = std::move(body)](std::stop_token) { body(); });
  };
  s.stop = app.handle.stop;
  if (Platform* platform = app.platform) {
    // Waits at most kMainThreadWait and drops the result, so a caller cannot tell whether the task
    // has run. Tasks must therefore own what they use and not refer to the caller's locals.
    s.on_main = [platform](std::function<void()> task) {
      (void)platform->main_thread().call(std::move(task), kMainThreadWait);
    };
  }
  return s;
}

std::shared_ptr<NativeFrontendOrigin> try_native_frontend_origin(DesktopApp& app) {
  return app.services.frontend_origin;
}

void restore_native_frontend(DesktopApp& app) { restore_native_frontend(navigation_services(app)); }

std::expected<void, std::string> open_dashboard_in_browser(DesktopApp& app, std::string_view address) {
  return open_dashboard_in_browser(navigation_services(app), address);
}

bool capture_native_frontend_origin(DesktopApp& app, const std::string& address) {
  auto url = parse_url(address);
  return url && capture_native_frontend_origin(navigation_services(app), *url);
}

// False both when there is no origin holder and when nothing has been captured yet.
bool native_frontend_origin_captured(DesktopApp& app) {
  auto origin = try_native_frontend_origin(app);
  return origin && origin->captured().has_value();
}

// The load stage is ignored because capturing is repeatable: whichever stage reports the address
// first stores it.
void handle_page_load(DesktopApp& app, const std::string& address, LoadStage) {
  handle_page_load(navigation_services(app), address);
}

void prepare_dashboard_view(DesktopApp& app, const std::string& address) {
  prepare_dashboard_view(navigation_services(app), address);
}

// The bundle is built once so that both the refusal of malformed text and the policy check use the
// same services.
bool allow_webview_navigation(DesktopApp& app, const std::string& target) {
  auto services = navigation_services(app);
  auto url = parse_url(target);
  if (!url) {
    open_external_link(services, target);  // denied there as malformed
    return false;
  }
  return allow_webview_navigation(services, *url);
}

void handle_new_window_request(DesktopApp& app, const std::string& address) {
  handle_new_window_request(navigation_services(app), address);
}

}  // namespace tavik
