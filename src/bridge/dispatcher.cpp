/*
 * Looks up a web call's name in a fixed table and runs the body found there, on the calling thread
 * or on the platform's blocking pool. Whatever the body returns is a CommandReply, which answer
 * turns into one resolve or one reject on the call's resolver. A body that throws is caught in
 * run_body, which hands back a reply prepared beforehand. A body that cannot read its argument
 * passes the reader's refusal on as its own reply, as navigate_to_dashboard does. Asynchronous
 * bodies hold the DesktopApp by reference, so it must outlive every task that was started.
 */
#include "bridge/dispatcher.h"

#include <array>

#include "shell/navigation.h"
#include "shell/shell_view.h"
#include "bridge/core_update_command.h"
#include "bridge/dashboard_command.h"
#include "bridge/page_commands.h"
#include "bridge/preferences_command.h"
#include "bridge/settings_overview.h"
#include "bridge/self_update_commands.h"
#include "bridge/startup_commands.h"
#include "bridge/update_session_commands.h"
#include "core_update/discovery.h"
#include "notifications/notify.h"
#include "support/json.h"

namespace tavik {
namespace {

// Stands in when an asynchronous arm leaves its fallback empty, as desktop_update_preferences
// does.
constexpr std::string_view kTaskDidNotComplete = "The Desktop action did not complete.";
// Rejection text for a synchronous body that throws; the arm's fallback and reply kind are not
// consulted there.
constexpr std::string_view kCommandFailed = "Desktop could not complete this action.";

CommandReply navigate_to_dashboard(DesktopApp& app, const nlohmann::json& args) {
  auto url = text_argument("desktop_navigate_to_dashboard", args, "url");
  if (!url) return std::unexpected(url.error());
  auto services = navigation_services(app);
  // Must come before the call below, which dereferences the navigation state.
  if (!services.navigation) return std::unexpected(std::string("The navigation state of Desktop is not available."));
  return reply_with(desktop_navigate_to_dashboard(services, *services.navigation, *url));
}

CommandReply get_shell_view(DesktopApp& app, const nlohmann::json&) { return desktop_get_shell_view(app); }

CommandReply discover_core_update_command(DesktopApp& app, const nlohmann::json&) {
  // The test and the call use this one local copy, so the pointer cannot turn null between them
  // while the body runs on a worker.
  auto controller = app.services.core_updates;
  if (!controller) return std::unexpected(std::string("The Core update check did not finish."));
  return desktop_discover_core_update(app.handle, *controller, core_discovery_services(app));
}

// A reply whose ok is false still resolves: the failure travels inside the ActionResponse and the
// page sees no rejection.
CommandReply notification_reply(NotificationCommandReply reply) { return reply_with(action_response(reply.ok, reply.message)); }
CommandReply test_notification(DesktopApp& app, const nlohmann::json&) {
  return notification_reply(run_test_notification(app));
}
CommandReply request_notification_permission(DesktopApp& app, const nlohmann::json&) {
  return notification_reply(notification_permission_task(app));
}
CommandReply open_notification_settings(DesktopApp& app, const nlohmann::json&) {
  return notification_reply(open_notification_settings_task(app));
}

using enum CommandMode;
using enum ReplyKind;

// The size is written out, so one entry too many does not compile, while one too few would leave a
// last entry with an empty name and no body. The synchronous arms leave the last column empty
// because run_async alone reads it.
const std::array<CommandArm, 29> kCommandTable{{
    {"desktop_get_snapshot", Asynchronous, Record, run_get_snapshot_command, "Desktop could not complete the local runtime check."},
    {"desktop_repair_core_runtime", Asynchronous, Action, run_repair_command,
     "Desktop could not start its verified bundled Core repair operation."},
    {"desktop_record_startup_outcome", Synchronous, Action, run_record_startup_outcome_command, {}},
    {"desktop_update_preferences", Asynchronous, Action, run_update_preferences_command, {}},
    {"desktop_reveal_diagnostic_log", Synchronous, Action, run_reveal_diagnostic_log_command, {}},
    {"desktop_open_dashboard", Asynchronous, Action, run_open_dashboard_command,
     "The local dashboard recovery task did not complete."},
    {"desktop_navigate_to_dashboard", Synchronous, Action, navigate_to_dashboard, {}},
    {"desktop_get_shell_view", Synchronous, Record, get_shell_view, {}},
    {"desktop_set_shell_view", Synchronous, Record, desktop_set_shell_view, {}},
    {"desktop_get_settings_overview", Asynchronous, Record, run_settings_overview_command,
     "Desktop could not read its settings state."},
    {"desktop_open_core_release_notes", Synchronous, Record, run_open_core_release_notes_command, {}},
    {"desktop_open_issue_page", Synchronous, Record, run_open_issue_page_command, {}},
    {"desktop_test_notification", Asynchronous, Action, test_notification,
     "Desktop could not request a test notification."},
    {"desktop_request_notification_permission", Asynchronous, Action, request_notification_permission,
     "Desktop could not read notification permission."},
    {"desktop_open_notification_settings", Asynchronous, Action, open_notification_settings,
     "Open your computer's notification settings and select QEN Tavik."},
    {"desktop_run_diagnostics", Asynchronous, Action, run_diagnostics_command, "The local Core action task did not complete."},
    {"desktop_check_core_update", Asynchronous, Action, run_check_core_update_command, "Core update task failed."},
    {"desktop_get_update_session", Synchronous, Record, run_get_update_session_command, {}},
    {"desktop_submit_update_proof", Synchronous, Record, run_submit_update_proof_command, {}},
    {"desktop_begin_visible_core_update", Synchronous, Record, run_begin_visible_core_update_command, {}},
    {"desktop_dismiss_update_session", Synchronous, Record, run_dismiss_update_session_command, {}},
    {"desktop_abandon_visible_update", Synchronous, Record, run_abandon_visible_update_command, {}},
    {"desktop_get_self_update", Synchronous, Record, run_get_self_update_command, {}},
    {"desktop_apply_self_update", Synchronous, Record, run_apply_self_update_command, {}},
    {"desktop_dismiss_self_update", Synchronous, Record, run_dismiss_self_update_command, {}},
    {"desktop_check_self_update", Asynchronous, Record, run_check_self_update_command, "The update check did not finish."},
    {"desktop_discover_core_update", Asynchronous, Record, discover_core_update_command,
     "The Core update check did not finish."},
    {"desktop_open_desktop_release_notes", Synchronous, Record, run_open_desktop_release_notes_command, {}},
    {"desktop_open_release_page", Synchronous, Record, run_open_release_page_command, {}},
}};

// Tests whether a value is present, not what it holds, so a JSON null from a command with nothing
// to report still resolves.
void answer(Resolver& resolver, const CommandReply& reply) {
  if (reply) {
    resolver.resolve(*reply);
  } else {
    resolver.reject(reply.error());
  }
}

// The answer of a task that ended without a result.
CommandReply fallback_reply(const CommandArm& arm) {
  std::string_view sentence = arm.fallback.empty() ? kTaskDidNotComplete : arm.fallback;
  // An Action arm reports the failure as an ordinary value, a Record arm as a rejection. If the
  // task of desktop_check_core_update throws, the page gets a failed action with "Core update task
  // failed."; if that of desktop_check_self_update throws, the call is rejected with "The update
  // check did not finish."
  if (arm.reply == Action) return reply_with(failed_action_response(sentence));
  return std::unexpected(std::string(sentence));
}

// The caller builds if_thrown before the body starts, so the catch block has nothing left to
// compute and just returns it.
CommandReply run_body(const CommandArm& arm, DesktopApp& app, const nlohmann::json& args, CommandReply if_thrown) {
  try {
    return arm.body(app, args);
  } catch (...) {
    return if_thrown;
  }
}

// Takes the arm by value because the task may run after the dispatching call has returned, when a
// table passed in as a span might be gone.
void run_async(CommandArm arm, DesktopApp& app, CommandInvocation& call) {
  auto resolver = call.resolver;
  // The arguments are moved out of the call, so the caller must not read them afterwards. The
  // resolver is copied instead, because the last line here still needs it if the task never
  // starts.
  auto task = [arm, &app, args = std::move(call.args), resolver] {
    answer(*resolver, run_body(arm, app, args, fallback_reply(arm)));
  };
  bool started = false;
  try {
    // No platform, a refused spawn and a spawn that throws all leave started false, so the three
    // cases share one answer below.
    started = app.platform != nullptr && app.platform->blocking_pool().spawn(std::move(task));
  } catch (...) {
  }
  // Without this the page would wait for ever on a task that no worker took. It needs only the
  // arm, as the arguments have already gone into the task.
  if (!started) answer(*resolver, fallback_reply(arm));
}

}  // namespace

CommandReply reply_with(ActionResponse response) { return action_response_value(std::move(response)); }

// An empty string is accepted. Arguments that are no object, a missing key and a value of another
// type all end in the same refusal.
std::expected<std::string, std::string> text_argument(std::string_view command, const nlohmann::json& args,
                                                      const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected("The " + std::string(command) + " command needs the text argument \"" + key + "\".");
}

std::expected<std::uint64_t, std::string> unsigned_argument(std::string_view command, const nlohmann::json& args,
                                                            const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    // The JSON library stores a number as signed when it was built from a signed C++ integer. A
    // signed 5 is therefore taken here, -1 falls through to the refusal, and 5.0 is refused
    // because it is a floating-point value.
    if (it != args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  return std::unexpected("The " + std::string(command) + " command needs the unsigned integer argument \"" +
                         std::string(key) + "\".");
}

void resolve_action_response(Resolver& resolver, std::expected<ActionResponse, std::string> result) {
  if (!result) {
    resolver.reject(result.error());
    return;
  }
  answer(resolver, reply_with(std::move(*result)));
}

// The span points into a constant that lives as long as the program, so callers may keep it.
std::span<const CommandArm> desktop_command_table() { return kCommandTable; }

bool dispatch_desktop_command(DesktopApp& app, CommandInvocation& call) {
  return dispatch_desktop_command(desktop_command_table(), app, call);
}

bool dispatch_desktop_command(std::span<const CommandArm> table, DesktopApp& app, CommandInvocation& call) {
  const std::string& name = call.command;
  const CommandArm* arm = nullptr;
  for (const auto& candidate : table) {
    // The first match wins, so a second entry with the same name would never run.
    if (candidate.name == name) {
      arm = &candidate;
      break;
    }
  }
  if (!arm) return false;
  if (!call.resolver) return true;  // nobody to answer: nothing to do
  // Checked before the mode, so a missing body gets this sentence in both modes. Calling an empty
  // std::function would throw and give the general failure text instead.
  if (!arm->body) {
    call.resolver->reject(std::string(kCommandUnavailable));
    return true;
  }
  if (arm->mode == Asynchronous) {
    run_async(*arm, app, call);
    return true;
  }
  // The answer is given before this function returns, so a slow synchronous body holds up the
  // calling thread.
  answer(*call.resolver, run_body(*arm, app, call.args, std::unexpected(std::string(kCommandFailed))));
  return true;
}

}  // namespace tavik
