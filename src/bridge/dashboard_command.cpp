/*
 * Opens the dashboard in the system browser with a session taken from the Core. The session task
 * looks at the shared warmup: a running one is waited for, otherwise a new bootstrap is run and
 * offered to the warmup as its result, and a failed result on either road leads to the recovery. A
 * session carries the warmup generation it belongs to, and that number is compared with the
 * current one before use, so an outdated session ends as a failure. With a session in hand the
 * command refreshes the cached snapshot first and then passes the address to the browser, writing
 * diagnostic events along the way.
 */
#include "bridge/dashboard_command.h"

#include "core/discovery.h"
#include "core/snapshot_build.h"
#include "core_update/types.h"
#include "records/diagnostics.h"
#include "records/preferences.h"
#include "shell/navigation.h"

namespace tavik {
namespace {

using Result = std::expected<DashboardSession, DashboardFailure>;
constexpr const char* kRuntimeSelection = "current Core session or bounded recovery";

std::unexpected<DashboardFailure> changed() { return std::unexpected(DashboardFailure{"core_session_changed", std::string(kSessionChanged)}); }

// Maps the recovery's outcome onto a session or a failure. The session takes its generation from
// the stored result, not from the argument, because the later checks compare it with the warmup's
// current number. A failure keeps its code and message, and whatever remains counts as a session
// that changed meanwhile.
Result recover(std::uint64_t generation, CoreWarmup& warmup, const AppHandle& app, const DashboardServices& services) {
  RecoveryOutcome outcome = services.recover ? services.recover(generation)
                                             : recover_session_from_bundled_core(generation, warmup, services.updates, app);
  if (auto* stored = std::get_if<StoredRecovery<RepairOutcome>>(&outcome)) {
    return DashboardSession{stored->session.bootstrap, stored->session.selection_label, stored->generation,
                            stored->session.runtime_kind};
  }
  if (auto* failure = std::get_if<RecoveryFailure>(&outcome)) {
    return std::unexpected(DashboardFailure{failure->code, failure->message});
  }
  return changed();
}

// Only reported in events; the actual limit is passed separately where the bootstrap is run, so
// the two must be changed together.
constexpr std::uint64_t kBootstrapTimeoutMs = 60'000;
// The browser command as the log names it: the address carries the session token, so it is never written.
std::string browser_command_text() { return BrowserOpenSettings{}.program + " <validated-loopback-url>"; }

DiagnosticEvent dashboard_event(std::string outcome, std::optional<std::string> code, std::string detail,
                                std::optional<std::uint64_t> duration, std::string phase) {
  return diagnostic_event("browser_dashboard", std::move(outcome),
                          {.code = std::move(code), .duration_ms = duration, .detail = std::move(detail),
                           .phase = std::move(phase)});
}

// Before there is a session: the bootstrap the command runs (or waits for), and with
// `with_selection` the roads it may take to a session.
DiagnosticEvent resolving_event(std::string outcome, std::optional<std::string> code, std::string detail,
                                std::optional<std::uint64_t> duration, bool with_selection) {
  auto e = dashboard_event(std::move(outcome), std::move(code), std::move(detail), duration, "browser_session");
  if (with_selection) e.context.runtime_selection = kRuntimeSelection;
  e.context.command = std::string(kBootstrapCommandText);
  e.context.timeout_ms = kBootstrapTimeoutMs;
  return e;
}

// Once there is a session: the Core that gave it and where it came from.
DiagnosticEvent session_event(std::string outcome, std::optional<std::string> code, std::string detail,
                              std::uint64_t duration, const DashboardSession& session, bool handed_off) {
  auto e = dashboard_event(std::move(outcome), std::move(code), std::move(detail), duration,
                           handed_off ? "browser_handoff" : "browser_session");
  e.core_version = session.bootstrap.core_version;
  e.context.runtime_kind = std::string(core_source_word(session.runtime_kind));
  e.context.runtime_selection = session.source;
  // The hand-off event names the browser command and has no time-out to report; before the
  // hand-off, the bootstrap is still the step being described.
  if (handed_off) {
    e.context.command = browser_command_text();
  } else {
    e.context.command = std::string(kBootstrapCommandText);
    e.context.timeout_ms = kBootstrapTimeoutMs;
  }
  return e;
}

// A build without a Core of its own has no copy to recover to: when that is why there is no session,
// its sentence says what the build needs, rather than sending the user to a log about a Core it
// lacks. Every other failure, and every failure of a build that ships a Core, has the general answer.
std::string no_session_answer(const DashboardFailure& failure, bool bundles_core) {
  if (!bundles_core) {
    for (auto build_bound : {CoreRepairError::BundledMissing, CoreRepairError::ExternalOverride}) {
      if (failure.code == repair_error_code(build_bound)) return std::string(describe_repair_error(build_bound, false));
    }
  }
  return "The local Core could not create an authenticated dashboard session. Show the diagnostic log for the exact "
         "runtime and command details.";
}

}  // namespace

Result dashboard_session_task(const AppHandle& app, CoreWarmup& warmup, const DashboardServices& services) {
  Result session = changed();
  // A zero wait only looks at the state. A warmup that has already ended, ready or failed, is not
  // reused: control goes to the fresh bootstrap below.
  auto look = warmup.wait(std::chrono::milliseconds(0));
  if (std::holds_alternative<WarmupRunning>(look.state)) {
    auto waited = warmup.wait(services.warmup_wait);
    if (auto* ready = std::get_if<WarmupReady>(&waited.state)) {
      session = DashboardSession{ready->bootstrap, "active shared Core warmup", waited.generation, ready->runtime_kind};
    } else if (std::holds_alternative<WarmupFailed>(waited.state)) {
      // The warmup failed while being waited for, so the recovery starts at once, with no second
      // bootstrap attempt.
      session = recover(waited.generation, warmup, app, services);
    } else {
      // No result within warmup_wait: the task gives up here and does not start a recovery beside
      // the warmup.
      return std::unexpected(DashboardFailure{
          "core_timeout", "Core is still starting. Try opening the dashboard again after startup finishes."});
    }
  } else {
    // Read before the bootstrap starts, so that a change of generation during it can be noticed
    // when the result is stored.
    auto generation = warmup_generation(warmup);
    if (!generation) return changed();
    auto start = std::chrono::steady_clock::now();
    auto read = services.bootstrap ? services.bootstrap(app)
                                   : bootstrap_discovered_core(app, std::chrono::milliseconds(60'000));
    // A bootstrap error is not returned at once: it is wrapped as a failure with its code and
    // description and goes through the same store call as a success.
    RecoveryResult<DiscoveredBootstrap> result =
        read ? RecoveryResult<DiscoveredBootstrap>(std::move(*read))
             : RecoveryResult<DiscoveredBootstrap>(RecoveryFailure{std::string(core_error_code(read.error())),
                                                                   describe_core_error(read.error()), 0});
    // Taken before the store call, so the duration covers the bootstrap alone.
    auto elapsed = elapsed_ms_between(start, std::chrono::steady_clock::now());
    auto stored = store_warmup_result_if_current(warmup, *generation, elapsed, std::move(result),
                                                 [](const DiscoveredBootstrap& d) {
                                                   return std::pair{d.bootstrap, d.discovery.source};
                                                 });
    if (auto* ok = std::get_if<StoredRecovery<DiscoveredBootstrap>>(&stored)) {
      session = DashboardSession{ok->session.bootstrap, "renewed Core session", ok->generation,
                                 ok->session.discovery.source};
    } else if (auto* failure = std::get_if<RecoveryFailure>(&stored)) {
      session = recover(failure->generation, warmup, app, services);
    } else {
      return changed();
    }
  }
  // Last check for both roads: a session of generation 4 is refused if the warmup has moved on to
  // 5 by now.
  if (session && session->generation != warmup.generation()) return changed();
  return session;
}

ActionResponse desktop_open_dashboard(const AppHandle& app, SnapshotCache& cache, CoreWarmup& warmup,
                                      const DashboardServices& services) {
  auto start = std::chrono::steady_clock::now();
  append_diagnostic_event(
      app, resolving_event("resolving", std::nullopt,
                           "Desktop is obtaining a current scoped session from Core before opening the system browser.",
                           std::nullopt, true));
  auto elapsed = [&] { return elapsed_ms_between(start, std::chrono::steady_clock::now()); };

  // Two layers: an empty optional means the task threw, while a filled one holds either the
  // session or its failure. Both are tested below before the session is used.
  std::optional<Result> task;
  try {
    task = dashboard_session_task(app, warmup, services);
  } catch (...) {
    task.reset();
  }
  if (!task) {
    append_diagnostic_event(app, resolving_event("failed", "browser_bootstrap_task_failed",
                                                 "The dashboard recovery task stopped before returning a result.",
                                                 elapsed(), false));
    return failed_action_response("The local dashboard recovery task did not complete.");
  }
  if (!*task) {
    append_diagnostic_event(app,
                            resolving_event("failed", task->error().code, task->error().message, elapsed(), true));
    // The failure's own code and message went to the log event above; the user gets the sentence
    // chosen by no_session_answer.
    return failed_action_response(no_session_answer(task->error(), services.bundles_core));
  }
  DashboardSession& session = **task;
  // Compared again because the generation can move between the task's own check and this point; a
  // stale session must reach neither the cache nor the browser.
  if (session.generation != warmup.generation()) return failed_action_response(kSessionChanged);
  // The address is optional even after a successful bootstrap. This test guards the dereference at
  // the hand-off, and on this path the cache keeps its earlier snapshot.
  if (!session.bootstrap.dashboard.session_url) {
    append_diagnostic_event(app, session_event("failed", "browser_dashboard_session_missing",
                                               "Core completed bootstrap but did not return a scoped dashboard "
                                               "session for the system browser.",
                                               elapsed(), session, false));
    return failed_action_response(
        "QEN Tavik Core did not provide an authenticated dashboard session. Show the diagnostic log for details.");
  }
  // The snapshot is replaced before the hand-off, so it stays refreshed even when the browser
  // fails to open. Without an update controller it carries the default update status.
  auto snapshot = snapshot_from_bootstrap(session.bootstrap, load_desktop_preferences(app));
  snapshot.core_update = services.updates ? core_update_status(*services.updates) : default_core_update_status();
  cache.replace(std::move(snapshot));

  // A missing hand-off function counts as a browser that could not start, not as success.
  auto opened = services.open_in_browser ? services.open_in_browser(*session.bootstrap.dashboard.session_url)
                                         : std::expected<void, std::string>(std::unexpected(std::string(kBrowserCouldNotStart)));
  if (!opened) {
    append_diagnostic_event(app, session_event("failed", "browser_open_failed", opened.error(), elapsed(), session, true));
    return failed_action_response(opened.error());
  }
  append_diagnostic_event(app, session_event("succeeded", std::nullopt,
                                             "The validated authenticated loopback dashboard was accepted by the "
                                             "operating system browser handoff.",
                                             elapsed(), session, true));
  return action_response(true, "Opened QEN Tavik in your browser.");
}

CommandReply run_open_dashboard_command(DesktopApp& app, const nlohmann::json&) {
  auto cache = app.services.snapshot_cache;
  auto warmup = app.services.warmup;
  auto updates = app.services.core_updates;
  if (!cache || !warmup || !updates) return std::unexpected(std::string("The Core session state of Desktop is not available."));
  // The members bootstrap, recover and warmup_wait keep their defaults, so the command uses the
  // real Core calls and waits up to 60 s for a running warmup.
  DashboardServices services;
  // A plain pointer: the local handle it comes from has to stay in scope until the blocking call
  // below has returned.
  services.updates = updates.get();
  services.open_in_browser = [&app](const std::string& url) { return open_dashboard_in_browser(app, url); };
  auto reply = desktop_open_dashboard(app.handle, *cache, *warmup, services);
  return reply_with(std::move(reply));
}

}  // namespace tavik
