// The command dispatcher of the web interface and the argument readers of its arms.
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

#include "records/action_response.h"
#include "platform/platform.h"

namespace tavik {

// Answers a synchronous command with an ActionResponse, or rejects with an error text.
void resolve_action_response(Resolver& resolver, std::expected<ActionResponse, std::string> result);

enum class CommandMode : std::uint8_t { Synchronous, Asynchronous };
enum class ReplyKind : std::uint8_t { Action, Record };

// A body answers with the reply's JSON value (members in the writer's order), or with a rejection sentence.
using CommandReply = std::expected<nlohmann::ordered_json, std::string>;
using CommandBody = std::function<CommandReply(DesktopApp& app, const nlohmann::json& args)>;

// A body's ActionResponse as its reply value; nothing is written to text before the bridge.
CommandReply reply_with(ActionResponse response);

// The argument readers of the command arms: the value under `key`, or the refusal the bridge
// gives for an argument it cannot take (the body then does not run).
std::expected<std::string, std::string> text_argument(std::string_view command, const nlohmann::json& args,
                                                      const char* key);
// Any integer of zero or more, however the bridge typed it; never a fraction.
std::expected<std::uint64_t, std::string> unsigned_argument(std::string_view command, const nlohmann::json& args,
                                                            const char* key);

struct CommandArm {
  std::string_view name;
  CommandMode mode;
  ReplyKind reply;
  CommandBody body;           // empty: recognised, but the work is not available in this build
  std::string_view fallback;  // the answer when an asynchronous task does not complete
};

// The application's table of commands, in the order of the command list.
std::span<const CommandArm> desktop_command_table();

// True when the name is in the table (compared whole, whatever its length) and the call was
// passed on (the answer may follow later); false, with nothing answered, for every other name.
bool dispatch_desktop_command(DesktopApp& app, CommandInvocation& call);
bool dispatch_desktop_command(std::span<const CommandArm> table, DesktopApp& app, CommandInvocation& call);

inline constexpr std::string_view kCommandUnavailable =
    "This Desktop action is not available in this version.";

}  // namespace tavik
