/*
 * Turns a daemon reply into the stdout text, stderr text and exit status of the hook. A reply
 * takes one of three routes: an approval answer for copilot permission events, a pass-through when
 * it carries hookSpecificOutput or decision, and otherwise a document built from its policy
 * members. The text entry point tries the third route without a tree and falls back to the parsed
 * reply, so a change to the policy rules must be made in both readings. Pass-through and policy
 * replies meet in blocking_or_continue, which alone picks a blocking exit status. No state is kept
 * between calls.
 */
#include "hook_proxy/decision_mapping.h"

#include <algorithm>
#include <array>

#include "hook_proxy/event_names.h"
#include "hook_proxy/strict_json.h"
#include "hook_proxy/text.h"

namespace tavik::hook_proxy {
namespace {

// Compared exactly, case included. An action outside this list, such as "warn" or an unknown word,
// never gives a blocking exit status and leaves a UserPromptSubmit document as "{}".
constexpr std::array<std::string_view, 4> kBlockingActions = {"block", "review", "sandbox-required",
                                                              "require-reapproval"};
// Spelled as harness_key returns them, since lookups use that form. For a harness not listed here
// the exit status stays 0 even on "block", and the document alone carries the verdict.
constexpr std::array<std::string_view, 5> kBlockingHarnesses = {"pi", "omp", "kimi", "grok", "zcode"};

template <typename List>
bool contains(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Null for a non-object as well as for a missing key. A key holding JSON null still gives a
// pointer, so a presence test counts it as present. The pointer refers into `object` and lasts no
// longer than it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An unknown action gives nothing, and policy_document then writes no permissionDecision at all.
std::optional<std::string> permission_decision(std::string_view action) {
  if (action == "allow" || action == "warn") return "allow";
  if (action == "block") return "deny";
  if (action == "review" || action == "sandbox-required" || action == "require-reapproval") return "ask";
  return std::nullopt;
}

HookProxyOutput blocking_or_continue(std::string stdout_text, std::string_view harness, std::string_view event_name,
                                     std::string_view action, const std::string& reason) {
  HookProxyOutput out{std::move(stdout_text), "", HOOK_EXIT_CONTINUE};
  if (hook_reply_blocks(harness, event_name, action)) {
    out.exit_code = HOOK_EXIT_BLOCK;
    if (harness_key(harness) == "kimi") out.stderr_text = reason;
  }
  return out;
}

// A reply with a behavior member goes out as it is; one without is answered with a denial,
// whatever its other members say. The exit status is 0 either way.
HookProxyOutput copilot_approval(const Json& reply) {
  if (member(reply, "behavior") != nullptr) return {hook_json_to_string(reply), "", HOOK_EXIT_CONTINUE};
  std::string message = daemon_reply_reason(reply);
  if (message.empty()) message = "QEN Tavik denied this approval request.";
  const Json doc = {{"behavior", "deny"}, {"interrupt", true}, {"message", message}};
  return {hook_json_to_string(doc), "", HOOK_EXIT_CONTINUE};
}

// Finds the action used for the exit status only; the document itself is not changed by it. A
// string permissionDecision settles the matter before decision is looked at: "ask" there with
// decision "block" gives "review", and a word other than "ask" or "deny" gives "allow".
std::string pass_through_class(const Json& reply) {
  const Json* specific = member(reply, "hookSpecificOutput");
  if (specific != nullptr && specific->is_object()) {
    const Json* decision = member(*specific, "permissionDecision");
    if (decision != nullptr && decision->is_string()) {
      const auto& d = decision->get_ref<const std::string&>();
      return d == "ask" ? "review" : d == "deny" ? "block" : "allow";
    }
  }
  const Json* decision = member(reply, "decision");
  if (decision != nullptr && decision->is_string()) {
    const auto& d = decision->get_ref<const std::string&>();
    if (d == "deny" || d == "block") return "block";
  }
  return "allow";
}

HookProxyOutput pass_through(const Json& reply, std::string_view harness, std::string_view event_name) {
  return blocking_or_continue(hook_json_to_string(reply), harness, event_name, pass_through_class(reply),
                              daemon_reply_reason(reply));
}

// Without policy_action only a boolean true in continue allows; a missing member, false or the
// string "true" all give "block". A policy_action that is not a string is rendered, so 5 becomes
// "5" and matches no known action.
std::string policy_action(const Json& reply) {
  if (auto action = json_value_text(member(reply, "policy_action"))) return *action;
  const Json* cont = member(reply, "continue");
  return cont != nullptr && cont->is_boolean() && cont->get<bool>() ? "allow" : "block";
}

// The first member that is present and not null wins, even when it is an empty string: reason ""
// hides permission_decision_reason.
std::string policy_reason(const Json& reply) {
  if (auto reason = json_value_text(member(reply, "reason"))) return *reason;
  if (auto reason = json_value_text(member(reply, "permission_decision_reason"))) return *reason;
  return "";
}

// The policy form's document, written directly: its keys in byte order, as rendering a tree would.
std::string policy_document(std::string_view action, const std::string& reason, std::string_view event_name) {
  std::string doc;
  if (event_name == "UserPromptSubmit") {
    if (!contains(kBlockingActions, action)) return "{}";
    doc = R"({"decision":"block","reason":)";
    append_json_string(doc, reason.empty() ? "QEN Tavik blocked this action (" + std::string(action) + ")" : reason);
    doc += '}';
    return doc;
  }
  doc = R"({"hookSpecificOutput":{"hookEventName":)";
  append_json_string(doc, event_name);
  if (const auto decision = permission_decision(action)) {
    doc += R"(,"permissionDecision":")";
    // Appended without escaping, which holds only while permission_decision returns plain words;
    // the event name and reason can hold any text and go through append_json_string.
    doc += *decision;
    doc += '"';
    if (*decision != "allow") {
      doc += R"(,"permissionDecisionReason":)";
      append_json_string(doc, reason.empty() ? "QEN Tavik " + std::string(action) + " this action" : reason);
    } else if (ascii_lower(reason).find("unreachable") != std::string::npos) {
      // An allowed action otherwise loses its reason; it is kept only when it contains
      // "unreachable" in any letter case.
      doc += R"(,"permissionDecisionReason":)";
      append_json_string(doc, reason);
    }
  }
  doc += "}}";
  return doc;
}

HookProxyOutput policy_output(std::string_view action, const std::string& reason, std::string_view harness,
                              std::string_view event_name) {
  return blocking_or_continue(policy_document(action, reason, event_name), harness, event_name, action, reason);
}

HookProxyOutput policy_form(const Json& reply, std::string_view harness, std::string_view event_name) {
  return policy_output(policy_action(reply), policy_reason(reply), harness, event_name);
}

bool needs_approval_answer(std::string_view harness, std::string_view event_name) {
  return harness_key(harness) == "copilot" && hook_event_key(event_name).starts_with("permission");
}

// `json_value_text` of a top-level member where that needs no rendering: a string or nothing.
// False for any other value.
bool scalar_text(const JsonTopLevel& object, std::string_view key, std::optional<std::string>& text) {
  const JsonSpan* value = json_last_member(object, key);
  text.reset();
  if (value == nullptr || value->kind == JsonKind::null) return true;
  if (value->kind != JsonKind::string) return false;
  text = json_string_value(*value);
  return true;
}

// The policy form of a reply whose members it reads are strings, null or absent, read from the
// reply's top level without a tree; nothing for every other reply. Not for an approval answer.
std::optional<HookProxyOutput> policy_output_from_text(const JsonTopLevel& reply, std::string_view harness,
                                                       std::string_view event_name) {
  // Presence alone decides, even with a null value, just as hook_output_from_daemon_reply chooses
  // its pass-through.
  if (json_last_member(reply, "hookSpecificOutput") != nullptr || json_last_member(reply, "decision") != nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> action, reason, other_reason;
  if (!scalar_text(reply, "policy_action", action) || !scalar_text(reply, "reason", reason) ||
      !scalar_text(reply, "permission_decision_reason", other_reason)) {
    return std::nullopt;
  }
  // The same default as policy_action: only a literal true in continue allows.
  if (!action) {
    const JsonSpan* cont = json_last_member(reply, "continue");
    action = cont != nullptr && cont->kind == JsonKind::boolean && cont->text == "true" ? "allow" : "block";
  }
  return policy_output(*action, reason.value_or(other_reason.value_or("")), harness, event_name);
}

}  // namespace

std::string harness_key(std::string_view harness) {
  std::string key = ascii_lower(trim_white_space(harness));
  std::replace(key.begin(), key.end(), '_', '-');
  return key;
}

// The harness is normalised here but the event name is not, so it must come in canonical spelling:
// "Pi" with "PreToolUse" and "review" blocks, with "pretooluse" it does not.
bool hook_reply_blocks(std::string_view harness, std::string_view event_name, std::string_view action) {
  return contains(kBlockingHarnesses, harness_key(harness)) &&
         (event_name == "UserPromptSubmit" || event_name == "PreToolUse") && contains(kBlockingActions, action);
}

std::optional<std::string> json_value_text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return hook_json_to_string(*value);
}

// A top-level reason of any type is taken, rendered if need be, while the nested
// permissionDecisionReason counts only as a string. Empty when neither is usable.
std::string daemon_reply_reason(const Json& reply) {
  if (auto reason = json_value_text(member(reply, "reason"))) return *reason;
  const Json* specific = member(reply, "hookSpecificOutput");
  if (specific != nullptr && specific->is_object()) {
    const Json* reason = member(*specific, "permissionDecisionReason");
    if (reason != nullptr && reason->is_string()) return reason->get<std::string>();
  }
  return "";
}

HookProxyOutput hook_output_from_daemon_reply(const Json& reply, std::string_view harness,
                                              std::string_view event_name) {
  // Tested first, so that an approval reply carrying decision is still answered in the behavior
  // form and not passed through.
  if (needs_approval_answer(harness, event_name)) return copilot_approval(reply);
  if (member(reply, "hookSpecificOutput") != nullptr || member(reply, "decision") != nullptr) {
    return pass_through(reply, harness, event_name);
  }
  return policy_form(reply, harness, event_name);
}

std::optional<HookProxyOutput> hook_output_from_daemon_reply_text(std::string_view body, std::string_view harness,
                                                                std::string_view event_name) {
  // An approval answer always comes from the tree, so only the tree's reader reads its text.
  if (!needs_approval_answer(harness, event_name)) {
    // Read as parse_json_lenient reads it: a zero byte ends the text.
    if (const auto top = read_json_top_level(body.substr(0, body.find('\0'))); top && top->kind == JsonKind::object) {
      if (auto out = policy_output_from_text(*top, harness, event_name)) return out;
    }
  }
  // Reached for approval answers, for pass-through replies and for policy members that need
  // rendering. An empty result means there was no JSON object to map, and the caller has to supply
  // an answer.
  const auto reply = parse_json_lenient(body);
  if (!reply || !reply->is_object()) return std::nullopt;
  return hook_output_from_daemon_reply(*reply, harness, event_name);
}

}  // namespace tavik::hook_proxy
