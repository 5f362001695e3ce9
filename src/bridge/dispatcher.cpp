#include "bridge/dispatcher.h"

#include <array>

#include "shell/navigation.h"
#include "shell/shell_view.h"
#include "bridge/core_update_command.h"
#include "bridge/dashboard_command.h"
#include "bridge/page_commands.h"
#include "bridge/preferences_command.h"
#include "bridge/settings_overview.h"
#include "bridge/startup_commands.h"
#include "support/json.h"

namespace tavik {
namespace {

constexpr std::size_t kShortestName = 20;
constexpr std::size_t kLongestName = 39;
constexpr std::string_view kTaskDidNotComplete = "The Desktop action did not complete.";
constexpr std::string_view kCommandFailed = "Desktop could not complete this action.";

CommandReply reply_with(ActionResponse response) {
  auto text = serialize_action_response(std::move(response));
  if (!text) return std::unexpected(text.error());
  return nlohmann::ordered_json::parse(*text);
}

// A required text argument, or the refusal the bridge gives for arguments it cannot take.
std::expected<std::string, std::string> text_argument(std::string_view command, const nlohmann::json& args,
                                                      const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected("The " + std::string(command) + " command needs the text argument \"" + key + "\".");
}

CommandReply navigate_to_dashboard(DesktopApp& app, const nlohmann::json& args) {
  auto url = text_argument("desktop_navigate_to_dashboard", args, "url");
  if (!url) return std::unexpected(url.error());
  auto services = navigation_services(app);
  if (!services.navigation) return std::unexpected(std::string("The navigation state of Desktop is not available."));
  return reply_with(desktop_navigate_to_dashboard(services, *services.navigation, *url));
}

CommandReply get_shell_view(DesktopApp& app, const nlohmann::json&) { return desktop_get_shell_view(app); }

using enum CommandMode;
using enum ReplyKind;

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
    {"desktop_test_notification", Asynchronous, Action, {}, {}},
    {"desktop_request_notification_permission", Asynchronous, Action, {}, {}},
    {"desktop_open_notification_settings", Asynchronous, Action, {}, {}},
    {"desktop_run_diagnostics", Asynchronous, Action, run_diagnostics_command, "The local Core action task did not complete."},
    {"desktop_check_core_update", Asynchronous, Action, run_check_core_update_command, "Core update task failed."},
    {"desktop_get_update_session", Synchronous, Record, {}, {}},
    {"desktop_submit_update_proof", Synchronous, Record, {}, {}},
    {"desktop_begin_visible_core_update", Synchronous, Record, {}, {}},
    {"desktop_dismiss_update_session", Synchronous, Record, {}, {}},
    {"desktop_abandon_visible_update", Synchronous, Record, {}, {}},
    {"desktop_get_self_update", Synchronous, Record, {}, {}},
    {"desktop_apply_self_update", Synchronous, Record, {}, {}},
    {"desktop_dismiss_self_update", Synchronous, Record, {}, {}},
    {"desktop_check_self_update", Asynchronous, Record, {}, {}},
    {"desktop_discover_core_update", Asynchronous, Record, {}, "The Core update check did not finish."},
    {"desktop_open_desktop_release_notes", Synchronous, Record, {}, {}},
    {"desktop_open_release_page", Synchronous, Record, {}, {}},
}};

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
  if (arm.reply == Action) return reply_with(failed_action_response(sentence));
  return std::unexpected(std::string(sentence));
}

CommandReply run_body(const CommandArm& arm, DesktopApp& app, const nlohmann::json& args, CommandReply if_thrown) {
  try {
    return arm.body(app, args);
  } catch (...) {
    return if_thrown;
  }
}

void run_async(CommandArm arm, DesktopApp& app, CommandInvocation& call) {
  auto resolver = call.resolver;
  auto task = [arm, &app, args = std::move(call.args), resolver] {
    answer(*resolver, run_body(arm, app, args, fallback_reply(arm)));
  };
  bool started = false;
  try {
    started = app.platform != nullptr && app.platform->blocking_pool().spawn(std::move(task));
  } catch (...) {
  }
  if (!started) answer(*resolver, fallback_reply(arm));
}

}  // namespace

ActionResponse action_response(bool ok, std::string_view message) {
  return ActionResponse{ok, std::string(message), std::nullopt};
}

ActionResponse failed_action_response(std::string_view message) { return action_response(false, message); }

std::expected<std::string, std::string> serialize_action_response(ActionResponse response) {
  nlohmann::ordered_json out;
  out["ok"] = response.ok;
  out["message"] = std::move(response.message);
  if (response.snapshot) out["snapshot"] = serialize_desktop_snapshot(*response.snapshot);
  try {
    return write_json_compact(out);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void resolve_action_response(Resolver& resolver, std::expected<ActionResponse, std::string> result) {
  if (!result) {
    resolver.reject(result.error());
    return;
  }
  answer(resolver, reply_with(std::move(*result)));
}

std::span<const CommandArm> desktop_command_table() { return kCommandTable; }

bool dispatch_desktop_command(DesktopApp& app, CommandInvocation& call) {
  return dispatch_desktop_command(desktop_command_table(), app, call);
}

bool dispatch_desktop_command(std::span<const CommandArm> table, DesktopApp& app, CommandInvocation& call) {
  const std::string& name = call.command;
  if (name.size() < kShortestName || name.size() > kLongestName) return false;
  const CommandArm* arm = nullptr;
  for (const auto& candidate : table) {
    if (candidate.name.size() == name.size() && candidate.name == name) {
      arm = &candidate;
      break;
    }
  }
  if (!arm) return false;
  if (!call.resolver) return true;  // nobody to answer: nothing to do
  if (!arm->body) {
    call.resolver->reject(std::string(kCommandUnavailable));
    return true;
  }
  if (arm->mode == Asynchronous) {
    run_async(*arm, app, call);
    return true;
  }
  answer(*call.resolver, run_body(*arm, app, call.args, std::unexpected(std::string(kCommandFailed))));
  return true;
}

}  // namespace tavik
