// The command dispatcher of the web interface and the shared action reply.
// `dispatch_desktop_command` recognises the application's 29 `desktop_` names, runs synchronous
// commands on the calling (main) thread and asynchronous ones on a blocking worker, and answers
// every call exactly once through its resolver. Unknown names are left unanswered (the bridge
// refuses them). Commands whose work is not built yet are recognised and refused with a sentence.
// Exceptions never leave the dispatcher: a failed task gets its command's fixed fallback answer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_handle.h"

namespace tavik {

class NavigationController;
struct NavigationServices;
struct StartupCommandState;

// The common reply of commands that perform an action. `snapshot` is the snapshot's JSON form.
struct ActionResponse {
  bool ok = false;
  std::string message;
  std::optional<nlohmann::ordered_json> snapshot;
};

ActionResponse action_response(bool ok, std::string_view message);
ActionResponse failed_action_response(std::string_view message);
// Compact JSON with the keys "ok", "message" and, only when present, "snapshot"; an error text
// when the reply cannot be encoded (for example a message that is not UTF-8).
std::expected<std::string, std::string> serialize_action_response(ActionResponse response);

// How a call is answered: resolve with a JSON value, or reject with a JSON value (a string for
// every refusal of this application). Called at most once per call, from any thread.
class CommandResolver {
 public:
  virtual ~CommandResolver() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
};

struct CommandInvocation {
  std::string name;
  nlohmann::json args;  // the call's JSON object of named arguments
  std::shared_ptr<CommandResolver> resolver;
};

// Answers a synchronous command with an ActionResponse, or rejects with an error text.
void resolve_action_response(CommandResolver& resolver,
                             std::expected<ActionResponse, std::string> result);

// What command bodies receive: the handle and the shared state objects (null when unmanaged),
// plus the seam that runs blocking work off the main thread.
struct CommandContext {
  AppHandle app;
  NavigationController* navigation = nullptr;
  const NavigationServices* navigation_services = nullptr;
  const StartupCommandState* startup = nullptr;
  // Runs a task on a blocking worker thread; the default starts a detached thread.
  std::function<void(std::function<void()>)> run_blocking;
};

enum class CommandMode : std::uint8_t { Synchronous, Asynchronous };
enum class ReplyKind : std::uint8_t { Action, Record };

// A body answers with the reply's JSON text, or with a rejection sentence.
using CommandReply = std::expected<std::string, std::string>;
using CommandBody = std::function<CommandReply(const CommandContext&, const nlohmann::json& args)>;

struct CommandArm {
  std::string_view name;
  CommandMode mode;
  ReplyKind reply;
  CommandBody body;           // empty: recognised, but the work is not available in this build
  std::string_view fallback;  // the answer when an asynchronous task does not complete
};

// The application's table of commands, in the order of the command list.
std::span<const CommandArm> desktop_command_table();

// True when the name is in the table and the call was passed on (the answer may follow later).
bool dispatch_desktop_command(const CommandContext& context, CommandInvocation invocation);
bool dispatch_desktop_command(std::span<const CommandArm> table, const CommandContext& context,
                              CommandInvocation invocation);

inline constexpr std::string_view kCommandUnavailable =
    "This Desktop action is not available in this version.";

}  // namespace tavik
