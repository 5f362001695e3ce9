/*
 * Runs one visible Core update from finding the Core to the final record. The download is started
 * early, the approval method is decided, a proof is awaited if one is needed, and proof and
 * staging then go to run_core_update. Each stage publishes a complete record through one writer
 * that holds the channel and the version found at the start. A stage that cannot continue
 * publishes a failed record and returns, so the update itself is reached only when the approval
 * stage has let it through.
 */
#include "core_update/visible_session.h"

#include <algorithm>

#include "core/daemon.h"
#include "core/discovery.h"
#include "core/process.h"
#include "core_update/managed.h"
#include "core_update/update_run.h"
#include "support/json.h"
#include "support/utf8.h"

namespace tavik {

namespace {

// A member of another kind counts as absent: the number 1 or the text "true" gives nothing, not
// true.
std::optional<bool> bool_member(const JsonNode& node, std::string_view key) {
  const JsonNode* m = json_member(node, key);
  if (!m || m->kind != JsonNode::Kind::Bool) return std::nullopt;
  return m->boolean;
}

// A field left blank or filled with spaces counts as not given.
bool present(const std::optional<std::string>& text) { return text && !trim_white_space(*text).empty(); }

struct FoundCore {
  std::optional<CoreDiscovery> core;
  std::optional<std::string> version;
};

FoundCore find_running_core(const AppHandle& app, const CoreUpdateServices& services) {
  FoundCore found;
  auto core = discover_core(app);
  if (!core) return found;
  found.core = *core;
  // For the selected runtime the installed pointer already names the version, so the binary need
  // not be run. If the layout or the pointer cannot be read, the probe below is used as for other
  // sources.
  if (core->source == CoreSource::SelectedRuntime) {
    if (auto layout = managed_runtime_layout(app)) {
      if (auto pointer = read_installed_pointer(layout->pointer_path); pointer && *pointer) {
        found.version = (**pointer).version;
        return found;
      }
    }
  }
  // A failed probe leaves the version empty but keeps the Core, so the session can still go on.
  if (auto version = probe_core_version(core->path, update_read_settings(app, services))) found.version = *version;
  return found;
}

// The session's records all carry its channel and product "cli".
struct SessionWriter {
  // Held by reference, so a writer must not outlive the context it was made from.
  const VisibleSessionContext& context;
  std::string channel;
  std::optional<std::string> current_version;

  void publish(const UpdateSession& session) const { publish_update_session(context.services->sessions, session); }

  void publish_step(std::string phase, std::uint8_t percent, std::optional<std::string> method, std::string title,
                    std::string detail) const {
    UpdateSession s = empty_update_session();
    s.phase = std::move(phase);
    s.channel = channel;
    s.proof_method = std::move(method);
    s.percent = percent;
    s.title = std::move(title);
    s.detail = std::move(detail);
    s.current_version = current_version;
    publish(s);
  }

  // The latest version is left out because these failures happen before the update has run and
  // reported one.
  void publish_failed(std::uint8_t percent, std::optional<std::string> method, std::string error) const {
    publish(failed_update_session(channel, std::move(method), percent, current_version, std::nullopt, "cli",
                                  std::move(error)));
  }
};

}  // namespace

std::optional<std::string> approval_method_word(ApprovalMethod method) {
  switch (method) {
    case ApprovalMethod::Password: return "password";
    case ApprovalMethod::Totp: return "totp";
    case ApprovalMethod::None: break;
  }
  return std::nullopt;
}

ApprovalMethod approval_method_from_word(const std::optional<std::string>& word) {
  if (word == "password") return ApprovalMethod::Password;
  if (word == "totp") return ApprovalMethod::Totp;
  return ApprovalMethod::None;
}

// Both flags must be present as booleans, or the file decides nothing. With a verifier object,
// totp_enabled wins, then enabled gives Password, and neither gives None. Without one, a disabled
// gate is still decided by totp_enabled, but enabled true gives nothing even when totp_enabled is
// true.
std::optional<ApprovalMethod> approval_method_from_gate_file(std::string_view text) {
  auto doc = read_json_document(text);
  if (!doc || doc->kind != JsonNode::Kind::Object) return std::nullopt;
  auto enabled = bool_member(*doc, "enabled");
  auto totp = bool_member(*doc, "totp_enabled");
  if (!enabled || !totp) return std::nullopt;
  const JsonNode* verifier = json_member(*doc, "verifier");
  if (verifier && verifier->kind == JsonNode::Kind::Object) {
    return *totp ? ApprovalMethod::Totp : *enabled ? ApprovalMethod::Password : ApprovalMethod::None;
  }
  if (!*enabled) return *totp ? ApprovalMethod::Totp : ApprovalMethod::None;
  return std::nullopt;  // a password gate without a verifier: the Core decides
}

std::optional<ApprovalMethod> approval_method_from_gate_reply(std::string_view stdout_bytes) {
  auto doc = read_json_document(stdout_bytes);
  if (!doc) return std::nullopt;
  const JsonNode* gate = &*doc;
  // Accepts the gate wrapped in an "approval_gate" member or as the top-level object itself.
  if (const JsonNode* inner = json_member(*doc, "approval_gate")) gate = inner;
  if (gate->kind != JsonNode::Kind::Object) return std::nullopt;
  auto enabled = bool_member(*gate, "enabled");
  auto configured = bool_member(*gate, "configured");
  auto totp = bool_member(*gate, "totp_enabled");
  if (!enabled || !configured || !totp) return std::nullopt;
  if (*totp) return ApprovalMethod::Totp;
  // A password gate counts only when it is also configured: enabled true with configured false
  // gives None. The authenticator was tested first and needs neither flag.
  return *enabled && *configured ? ApprovalMethod::Password : ApprovalMethod::None;
}

std::optional<ApprovalMethod> decide_approval_method(const AppHandle& app, const CoreUpdateServices& services) {
  const auto file = tavik_home_dir(app.environment()) / kApprovalGateFile;
  if (auto text = read_small_file(file)) {
    // A file that is readable but undecided falls through to the command, just like one that could
    // not be read.
    if (auto method = approval_method_from_gate_file(*text)) return method;
  }
  CoreRunSettings run = update_run_settings(app, services);
  // The command gets the long limit in place of the one in the default run settings.
  run.timing.discovered_timeout = services.timing.long_command;
  auto out = run_discovered_core_command({"settings", "approval-password", "status", "--json"}, app, run);
  // A command that fails or exits with an error leaves the method undecided. It is not read as
  // None, because the session would then update without asking.
  if (!out || out->status != 0) return std::nullopt;
  return approval_method_from_gate_reply(out->stdout_bytes);
}

std::optional<std::string> validate_approval_proof(ApprovalMethod method, const ApprovalProof& proof) {
  const bool password = present(proof.password);
  const bool code = present(proof.authenticator_code);
  // Tested before the method, so two proofs are refused even where none is needed.
  if (password && code) return kBothProofs;
  switch (method) {
    case ApprovalMethod::None: return std::nullopt;
    // The other kind of proof does not count: a code alone, when the method is Password, gives the
    // password sentence.
    case ApprovalMethod::Password:
      if (password) return std::nullopt;
      return kPasswordNeeded;
    case ApprovalMethod::Totp:
      if (code) return std::nullopt;
      return kCodeNeeded;
  }
  return std::nullopt;
}

UpdateSession finished_update_session(const FinishedUpdate& update, const CoreUpdateStatus& status,
                                      const UpdateSession& current) {
  // The version in the status wins because it is newer than the one found at the start. If the
  // session found 1.2 and the status says 1.3, the record shows 1.3; if the status names none, it
  // shows 1.2.
  const std::optional<std::string> version =
      !update.core_found ? std::nullopt : status.current_version ? status.current_version : update.version;
  const auto failed = [&](std::string error) {
    // A failure here comes after the update step, so the bar stays at 22 or more: a current
    // percent of 12 becomes 22, while 60 stays 60.
    return failed_update_session(update.channel, update.method, std::max<std::uint8_t>(current.percent, 22), version,
                                 status.latest_version ? status.latest_version : current.latest_version, "cli",
                                 std::move(error));
  };
  // Comes before the status word is looked at, so even "current" cannot read as success when no
  // Core was found.
  if (!update.core_found) return failed(kNoCoreToUpdate);
  if (status.status == "failed") return failed(status.message);

  UpdateSession done = empty_update_session();
  done.phase = "succeeded";
  done.channel = update.channel;
  done.proof_method = update.method;
  done.percent = 100;
  done.detail = status.message;
  done.current_version = version;
  done.latest_version = status.latest_version;
  if (status.status == "updated") {
    done.title = "Tavik CLI is up to date";
  } else if (status.status == "packaged") {
    done.title = "Download a newer Desktop installer";
    done.action = "open_desktop_release";
  } else if (status.status == "publishing") {
    done.title = "Tavik CLI is still publishing";
  } else if (status.status == "current") {
    done.title = "Tavik CLI is already up to date";
  } else if (status.status == "managed_externally") {
    done.title = "Tavik CLI is updated outside this app";
  } else {
    // Words such as "idle" or "checking" end here. The record prepared as succeeded is dropped and
    // a failed one is built in its place.
    return failed(kUpdateCheckUnfinished);
  }
  return done;
}

void run_core_update_session(const VisibleSessionContext& context) {
  const AppHandle& app = context.app;
  const CoreUpdateServices& services = *context.services;

  const FoundCore found = find_running_core(app, services);
  // A selected or bundled Core, or none at all, counts as stable. For a Core from another source
  // the version found decides, and the result sets both the session's channel and the release that
  // is staged.
  bool stable = true;
  if (found.core && found.core->source != CoreSource::SelectedRuntime && found.core->source != CoreSource::Bundled) {
    stable = is_stable_core_version(found.version);
  }
  SessionWriter writer{context, stable ? "stable" : "alpha", found.version};

  std::optional<StagedReleaseHandle> staging;
  // Staging starts before the approval question so that the download can run while the user
  // answers. It is optional: if the directories cannot be prepared or no thread was started, the
  // update is simply called without a staged release.
  if (found.core) {
    if (auto layout = managed_runtime_layout(app); layout && ensure_managed_runtime_dirs(*layout)) {
      auto handle = StagedReleaseHandle::start(app, services, context.updates.get(), *layout, found.core->path,
                                               found.version, stable);
      if (handle.has_thread()) staging = std::move(handle);
    }
  }

  writer.publish_step("preparing", 6, std::nullopt, "Updating Tavik CLI",
                      "Getting the update ready and checking whether it needs your approval.");

  auto method = decide_approval_method(app, services);
  if (!method) {
    // An undecided gate stops the session. The sentence depends on whether a Core was found, since
    // without one the gate command had nothing to run.
    writer.publish_failed(8, std::nullopt, found.core ? kGateUndecided : kNoCoreToUpdate);
    return;  // an unused staging finishes on its own thread
  }
  const std::optional<std::string> method_word = approval_method_word(*method);

  // Stays empty when the method is None, and run_core_update is then called without a proof.
  std::optional<ApprovalProof> proof;
  if (!app.environment().get(kTrayUpdateE2eVariable) && *method != ApprovalMethod::None) {
    auto [sender, receiver] = make_approval_proof_channel();
    // The sender goes into the slot before the prompt is published, because an answer may arrive
    // as soon as the prompt is visible and must find it there.
    context.sessions.put_proof_sender(std::move(sender));
    std::string detail = *method == ApprovalMethod::Password
                             ? "You turned on update approvals, so QEN Tavik asks for your approval password before "
                               "it changes anything."
                             : "You turned on authenticator approval for updates, so QEN Tavik asks for a code from "
                               "your authenticator app.";
    if (staging) detail += " The update downloads in the background while you confirm.";
    writer.publish_step("awaiting_proof", 12, method_word, "Tavik CLI needs your OK to update", std::move(detail));

    // The deadline is on the steady clock, so a change of the system time neither shortens nor
    // extends the wait. Quitting the application ends it through the stop token.
    auto received = receiver.receive(app.stop, std::chrono::steady_clock::now() + services.timing.proof_wait);
    if (!received) {
      // A closed channel and a stop request share one sentence; only the deadline is reported as
      // expired.
      writer.publish_failed(12, method_word, received.error() == ProofWaitEnd::TimedOut ? kPromptExpired : kPromptClosed);
      return;
    }
    // A proof that does not fit ends the session. There is no second prompt, so the user starts
    // the update again.
    if (auto refusal = validate_approval_proof(*method, *received)) {
      writer.publish_failed(12, method_word, *refusal);
      return;
    }
    proof = std::move(*received);
  }

  writer.publish_step("updating", 22, method_word, "Updating Tavik CLI",
                      "Reconnecting your apps with this approval, then starting the new version.");
  // Blocks until the update has an outcome, and failures come back as a status rather than an
  // error. The staging handle is given away here and must not be used afterwards.
  const CoreUpdateStatus status =
      run_core_update(app, *context.updates, CoreUpdateRunMode::Forced, proof, std::move(staging), services);
  proof.reset();  // wiped as it goes
  // The current record is read again after the update because progress reports may have raised its
  // percent, which a failed record keeps.
  writer.publish(finished_update_session({writer.channel, method_word, found.version, found.core.has_value()}, status,
                                         current_update_session(context.sessions)));
}

// Expects the running flag to have been claimed already. The flag is cleared after the session
// returns, so a new one cannot begin while this one is still publishing.
void run_update_session_thread(const VisibleSessionContext& context) {
  try {
    run_core_update_session(context);
  } catch (...) {
    // The running flag must come back whatever happened.
  }
  context.sessions.end_running();
}

}  // namespace tavik
