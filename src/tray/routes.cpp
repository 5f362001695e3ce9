/*
 * Leads the main window from a tray click to a page of the Core's dashboard. The click half shows
 * the window, takes a new ticket, notes the window's address and hands over to a worker. The
 * worker obtains a bootstrap with a session address, updates the tray from it, then has the main
 * thread compare address and ticket once more before navigating. A check that finds either changed
 * ends the request without a log entry. Locks are taken in the order route_lock, navigation_lock
 * on the worker, and navigated_lock, allowed_lock in open_dashboard_route.
 */
#include "tray/routes.h"

#include <chrono>
#include <limits>
#include <memory>

#include "records/diagnostics.h"
#include "shell/navigation.h"
#include "shell/shell_view.h"
#include "startup/warmup.h"
#include "tray/controller.h"
#include "tray/tray_threads.h"

namespace tavik {

namespace {

constexpr const char* kTargetUnavailable = "Desktop could not read the current window. Try the tray action again.";
constexpr std::chrono::milliseconds kMainThreadWait{10'000};
constexpr std::chrono::milliseconds kWarmupPoll{200};

DiagnosticEvent navigation_event(TrayRoute route, std::string outcome) {
  DiagnosticEvent e;
  e.event = "tray_navigation";
  e.outcome = std::move(outcome);
  e.context.phase = "native_control_center";
  e.context.runtime_selection = std::string(tray_route_word(route));
  return e;
}

// What the main-thread task of a navigation found.
enum class MainStep { MovedOn, Superseded, NoSession, Opened, Failed };
// step starts as MovedOn, so a task that returns before setting it counts as one whose window was
// elsewhere, and nothing is logged.
struct MainOutcome {
  MainStep step = MainStep::MovedOn;
  std::string failure;
  std::uint64_t elapsed_ms = 0;
};

// Cuts to whole milliseconds, so 1999 microseconds give 1. A negative span gives 0 instead of
// wrapping to a huge unsigned number.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Waits for a running warmup to settle, in short steps so Quit ends the wait.
std::optional<WarmupSnapshot> wait_for_settled_warmup(const CoreWarmup& warmup, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto snapshot = warmup.wait(kWarmupPoll);
    // Anything but WarmupRunning counts as settled, so a failed or not started warmup is returned
    // too and the caller must look at the state.
    if (!std::holds_alternative<WarmupRunning>(snapshot.state)) return snapshot;
  }
  return std::nullopt;
}

}  // namespace

namespace {

const TrayRouteInfo& route_info(TrayRoute route) {
  for (const auto& info : kTrayRoutes) {
    if (info.route == route) return info;
  }
  // A value outside the table falls back to the Home entry, so the returned reference is valid for
  // any input.
  return kTrayRoutes.front();
}

}  // namespace

std::string_view tray_route_word(TrayRoute route) { return route_info(route).word; }
std::string_view tray_route_path(TrayRoute route) { return route_info(route).path; }

// Logs a failure met before the main-thread step, with the bootstrap command and its time budget
// as context. Failures of the navigation itself are logged at the end of
// tray_dashboard_navigation, with a duration instead.
void record_tray_navigation(DesktopApp& app, TrayRoute route, std::string code, std::string detail) {
  auto e = navigation_event(route, "failed");
  e.code = std::move(code);
  e.detail = std::move(detail);
  e.context.timeout_ms = kWarmupBudgetMs;
  e.context.command = std::string(kBootstrapCommandText);
  append_diagnostic_event(app.handle, e);
}

void open_tray_dashboard_route(DesktopApp& app, TrayRoute route) {
  show_main_window(app);
  auto services = navigation_services(app);
  // An update session keeps the window: the user gets an alert, and no ticket is taken.
  if (services.update_session_active()) {
    if (auto window = main_webview_window(app)) (void)window->eval(kUpdateOpenAlert);
    return;
  }
  // A finished update's result gives way to start-up, which opens the dashboard or says why not.
  (void)dismiss_finished_update_session(app);
  auto tray = try_tray_controller(app);
  auto threads = app.services.tray_threads;
  if (!tray || !threads) return;  // without a tray the window is shown and that is all
  // Raises the shared ticket by one and keeps the new value as this request's own. If it reads 4
  // and another click stores 5 first, the exchange fails and reloads 5, then stores 6, and the
  // increment below makes the local copy 6 as well. At the maximum the ticket stays put, since
  // wrapping to 0 would break the comparison.
  std::uint64_t ticket = tray->navigation_ticket.load(std::memory_order_acquire);
  while (ticket != std::numeric_limits<std::uint64_t>::max() &&
         !tray->navigation_ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel)) {
  }
  if (ticket != std::numeric_limits<std::uint64_t>::max()) ++ticket;
  auto window = main_webview_window(app);
  std::optional<std::string> address = window ? window->current_url() : std::nullopt;
  if (!address) {
    // Without an address there is nothing to compare with later. The ticket is already raised, so
    // an older request still in progress is superseded all the same.
    record_tray_navigation(app, route, "tray_dashboard_target_unavailable", kTargetUnavailable);
    return;
  }
  (void)threads->workers.spawn("tavik-tray-nav", [&app, tray, ticket, route, address = *address](std::stop_token stop) {
    // Workers navigate one at a time. A request that waited here while a newer click raised the
    // ticket drops out before it asks the Core for anything.
    std::lock_guard order(tray->route_lock);
    if (tray->navigation_ticket.load(std::memory_order_acquire) != ticket) return;
    tray_dashboard_navigation(app, ticket, route, address, stop);
  });
}

void tray_dashboard_navigation(DesktopApp& app, std::uint64_t ticket, TrayRoute route,
                               const std::string& address_at_click, std::stop_token stop) {
  auto tray = try_tray_controller(app);
  auto warmup = app.services.warmup;
  if (!tray || !warmup) return;
  // Held until return, through the Core request and the wait for the main thread.
  // refresh_live_status only tries this lock, so a status refresh is skipped meanwhile and does
  // not queue behind it.
  std::lock_guard hold(tray->navigation_lock);
  if (tray->navigation_ticket.load(std::memory_order_acquire) != ticket) return;

  // A bootstrap: the running warmup's, else a fresh one.
  std::optional<std::expected<ReadyBootstrap, CoreError>> result;
  // A zero wait just reads the state. When the peek after settling yields nothing, result stays
  // empty and the fresh request below takes over.
  if (std::holds_alternative<WarmupRunning>(warmup->wait(std::chrono::milliseconds(0)).state)) {
    auto settled = wait_for_settled_warmup(*warmup, stop);
    if (!settled) return;
    if (std::holds_alternative<WarmupReady>(settled->state)) {
      if (auto ready = peek_core_warmup_snapshot(*warmup)) result = std::move(*ready);
    }
  }
  if (!result) {
    auto refreshed = refresh_core_warmup_snapshot(app.handle, *warmup);
    if (!refreshed) return;
    result = std::move(*refreshed);
  }
  // Another warmup generation has begun since this bootstrap was made, so it must not reach the
  // tray or the window.
  if (result->has_value() && (*result)->generation != warmup->generation()) return;
  if (!result->has_value()) {
    const CoreError& error = result->error();
    mark_tray_state_unknown(app, core_error_code(error) == "core_unsupported_version");
    record_tray_navigation(app, route, std::string(core_error_code(error)), describe_core_error(error));
    return;
  }
  const CoreBootstrap& bootstrap = (*result)->bootstrap;
  // The tray takes the new state even if the navigation is given up further down.
  apply_snapshot_to_tray(app, bootstrap);
  if (stop.stop_requested() || app.platform == nullptr) return;
  std::string session = bootstrap.dashboard.session_url.value_or("");

  // The check of the window's address and the navigation, as one task on the main thread.
  auto outcome = std::make_shared<MainOutcome>();
  // The outcome is shared and the other values are copied, because the task may still run after
  // this function has stopped waiting for it.
  auto done = app.platform->main_thread().call(
      [&app, tray, ticket, route, address_at_click, session, outcome] {
        auto window = main_webview_window(app);
        auto current = window ? window->current_url() : std::nullopt;
        if (!current || *current != address_at_click) return;
        if (tray->navigation_ticket.load(std::memory_order_acquire) != ticket) {
          outcome->step = MainStep::Superseded;
          return;
        }
        auto start = std::chrono::steady_clock::now();
        if (session.empty()) {
          outcome->step = MainStep::NoSession;
        } else if (auto opened = open_dashboard_route(app, session, route); opened) {
          outcome->step = MainStep::Opened;
        } else {
          outcome->step = MainStep::Failed;
          outcome->failure = opened.error();
        }
        outcome->elapsed_ms = whole_ms(std::chrono::steady_clock::now() - start);
      },
      kMainThreadWait);
  // The outcome is left unread here, as a late task could still be writing to it.
  if (!done) return;
  if (outcome->step == MainStep::MovedOn || outcome->step == MainStep::Superseded) return;
  auto e = navigation_event(route, outcome->step == MainStep::Opened ? "succeeded" : "failed");
  e.duration_ms = outcome->elapsed_ms;
  e.core_version = bootstrap.core_version;
  if (outcome->step == MainStep::Opened) {
    e.detail = "Desktop opened the requested dashboard route.";
  } else {
    e.code = "tray_dashboard_navigation_failed";
    e.detail = outcome->step == MainStep::NoSession ? "Core did not return an authenticated dashboard session."
                                                    : outcome->failure;
  }
  append_diagnostic_event(app.handle, e);
}

std::expected<void, std::string> open_dashboard_route(DesktopApp& app, const std::string& address, TrayRoute route) {
  auto services = navigation_services(app);
  // Checked again because an update may have started between the click and this task.
  if (services.update_session_active()) {
    return std::unexpected(std::string("An update is in progress. The dashboard opens when it finishes."));
  }
  auto validated = validate_dashboard_handoff(address);
  if (!validated) return std::unexpected(validated.error());
  Url target = *validated;
  // Only the path is replaced; the rest of the validated session address is kept. Inbox gives the
  // path "/inbox".
  target.path = std::string(tray_route_path(route));
  auto window = main_webview_window(app);
  if (!window) return std::unexpected(std::string("The QEN Tavik Desktop window is unavailable."));
  auto navigation = services.navigation;
  if (!navigation) return std::unexpected(std::string("Desktop could not read its navigation state."));

  std::lock_guard navigated(navigation->navigated_lock);
  std::optional<Url> remembered;
  {
    // The target becomes the allowed dashboard before navigate is called, and the old value is
    // kept for a failure. This lock is released before the call, while navigated_lock stays held
    // so that two navigations cannot mix their values.
    std::lock_guard allowed(navigation->allowed_lock);
    remembered = navigation->allowed_dashboard;
    navigation->allowed_dashboard = target;
  }
  if (window->navigate(target.serialize())) {
    navigation->navigated_dashboard = target;
    set_shell_view(app, ShellView::Startup);
    (void)window->show();
    (void)window->unminimize();
    (void)window->focus();
    return {};
  }
  {
    // The window did not leave its page, so the former allowed dashboard is put back, or none if
    // there was none.
    std::lock_guard allowed(navigation->allowed_lock);
    navigation->allowed_dashboard = std::move(remembered);
  }
  return std::unexpected(std::string("QEN Tavik could not open the dashboard in this window."));
}

}  // namespace tavik
