/*
 * Answers the web interface's calls about the visible Core update session and builds the service
 * bundle that the update runs and discovery share. The arms fetch their controllers from the
 * application's service slots on every call and refuse when one they need is empty. Beginning a
 * session claims the running state and starts a thread; a submitted proof reaches that waiting run
 * through a sender held by the session controller. Dismissing and abandoning replace the stored
 * session first and emit it afterwards.
 */
#include "bridge/update_session_commands.h"

#include <chrono>

#include "bridge/core_update_command.h"
#include "core_update/discovery.h"
#include "core_update/update_run.h"
#include "shell/navigation.h"
#include "startup/warmup.h"
#include "tray/tray_threads.h"
#include "tray/update_check.h"

namespace tavik {

namespace {

// The returned function keeps a plain pointer to the application, which must outlive it. The
// platform is looked up at each event, so a null one gives false, as does a payload that does not
// parse or an emit that throws: no exception reaches the emitting thread.
UpdateSessionEmitter platform_emitter(DesktopApp& app) {
  DesktopApp* owner = &app;
  return [owner](std::string_view event, const std::string& payload) {
    Platform* platform = owner->platform;
    if (platform == nullptr) return false;
    try {
      platform->emit_all(std::string(event), nlohmann::ordered_json::parse(payload));
    } catch (...) {
      return false;
    }
    return true;
  };
}

// The session goes through its serialized text and back into a JSON value, so the reply has the
// same shape as that text; a failure on the way becomes a rejection.
CommandReply session_reply(const UpdateSession& session) {
  try {
    return nlohmann::ordered_json::parse(serialize_update_session(session));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::shared_ptr<UpdateSessionController> session_controller(DesktopApp& app) {
  return app.services.update_sessions;
}

// A text, or nothing for null or a missing key; the bridge's refusal for any other value.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& args, const char* key) {
  // Arguments that are not an object count as none given. A number under "password" is refused
  // with a sentence that names the key and leaves out the value.
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return std::unexpected("The desktop_submit_update_proof command needs the text argument \"" + std::string(key) +
                         "\".");
}

}  // namespace

std::shared_ptr<CoreUpdateServices> make_core_update_services(DesktopApp& app) {
  auto services = std::make_shared<CoreUpdateServices>();
  // Every fetch of a Core update (the lookup, the artifact and its signature, on whichever thread)
  // inherits the application's environment and ends at Quit; Core commands do through the handle.
  services->lookup = app_release_lookup_settings(app.handle, release_endpoints_of(app));
  // These slots are read once, here; a coordinator, session controller or warmup put in place
  // later would not reach this bundle.
  services->coordinator = app.services.update_coordinator;
  services->sessions = update_session_sink(app, platform_emitter(app));
  services->warmup = app.services.warmup;
  DesktopApp* owner = &app;
  services->start_thread = [owner](ThreadOptions options, std::function<void()> body) {
    // The thread group's stop token is not handed to the body, so a body that must end early has
    // to learn of it another way.
    return owner->threads.spawn(std::move(options.name), [body = std::move(body)](std::stop_token) { body(); })
        .has_value();
  };
  return services;
}

ReleaseEndpoints release_endpoints_of(const DesktopApp& app) {
  return app.services.release_endpoints ? *app.services.release_endpoints : ReleaseEndpoints{};
}

DiscoveryServices core_discovery_services(DesktopApp& app) {
  auto services = app.services.core_update_services;
  // Without the bundle, discovery still works from the handle and the same endpoints.
  if (!services) return app_discovery_services(app.handle, release_endpoints_of(app));
  DiscoveryServices discovery;
  discovery.lookup = services->lookup;
  discovery.read = update_read_settings(app.handle, *services);
  // An empty path in the handle leaves the executable that the read settings already carry.
  if (!app.handle.executable.empty()) discovery.read.run.self_executable = app.handle.executable;
  discovery.clock = services->wall_clock;
  return discovery;
}

std::optional<VisibleSessionContext> visible_session_context(DesktopApp& app) {
  auto sessions = session_controller(app);
  auto updates = app.services.core_updates;
  auto services = app.services.core_update_services;
  if (!sessions || !updates || !services) return std::nullopt;
  return VisibleSessionContext{app.handle, updates, *sessions, services};
}

std::shared_ptr<CoreUpdateRunHook> make_core_update_run_hook(std::shared_ptr<const CoreUpdateServices> services) {
  auto hook = std::make_shared<CoreUpdateRunHook>();
  // The shared pointer is captured by value, so the services live at least as long as the hook.
  hook->forced_run = [services](const AppHandle& handle, CoreUpdateController& updates) {
    return run_core_update(handle, updates, CoreUpdateRunMode::Forced, std::nullopt, std::nullopt, *services);
  };
  return hook;
}

CommandReply run_get_update_session_command(DesktopApp& app, const nlohmann::json&) {
  auto sessions = session_controller(app);
  if (!sessions) return std::unexpected(std::string(kCommandUnavailable));
  return session_reply(current_update_session(*sessions));
}

CommandReply run_begin_visible_core_update_command(DesktopApp& app, const nlohmann::json&) {
  auto context = visible_session_context(app);
  if (!context) return std::unexpected(std::string(kCoreUpdateCannotStart));
  // An early refusal that leaves the window untouched. It claims nothing: two calls may both pass
  // it, and try_begin_running below decides between them.
  if (update_session_active(context->sessions)) return std::unexpected(std::string(kCoreUpdateAlreadyRunning));
  restore_native_frontend(app);
  if (!context->sessions.try_begin_running()) return std::unexpected(std::string(kCoreUpdateAlreadyRunning));
  // Cleared after the claim and before the thread starts, so the new run does not see an abandon
  // meant for an earlier one, and a refused call does not erase the flag of a run in progress.
  context->sessions.clear_abandoned();
  const auto& services = *context->services;
  // An empty start_thread counts as a failed start. The context is copied into the thread's body
  // because this call returns while the session runs.
  const bool started = services.start_thread &&
                       services.start_thread({"tavik-core-session", 0},
                                             [context = *context] { run_update_session_thread(context); });
  if (!started) {
    // Gives the claim back; otherwise every later begin would be refused as already running.
    context->sessions.end_running();
    return std::unexpected(std::string(kCoreUpdateCannotStart));
  }
  return nullptr;
}

CommandReply run_submit_update_proof_command(DesktopApp& app, const nlohmann::json& args) {
  auto sessions = session_controller(app);
  auto services = app.services.core_update_services;
  if (!sessions || !services) return std::unexpected(std::string(kCommandUnavailable));
  auto password = optional_text(args, "password");
  if (!password) return std::unexpected(password.error());
  auto code = optional_text(args, "totpCode");
  if (!code) return std::unexpected(code.error());
  ApprovalProof proof(std::move(*password), std::move(*code), services->monotonic_now());
  // A moved-from optional still holds a string, so both are emptied before the checks that may
  // return early.
  password->reset();
  code->reset();

  const ApprovalMethod method = approval_method_from_word(current_update_session(*sessions).proof_method);
  // Checked before the sender is taken: a refused proof leaves the sender in place, and the user
  // can correct the entry and submit again.
  if (auto refusal = validate_approval_proof(method, proof)) return std::unexpected(*refusal);
  auto sender = sessions->take_proof_sender();
  if (!sender) return std::unexpected(std::string(kNoUpdateWaiting));
  if (!sender->send(std::move(proof))) return std::unexpected(std::string(kUpdateNoLongerWaiting));
  return nullptr;
}

CommandReply run_dismiss_update_session_command(DesktopApp& app, const nlohmann::json&) {
  auto sessions = session_controller(app);
  auto services = app.services.core_update_services;
  if (!sessions || !services) return std::unexpected(std::string(kCommandUnavailable));
  if (update_session_active(*sessions)) return std::unexpected(std::string(kCoreUpdateStillRunning));
  const UpdateSession empty = empty_update_session();
  // Stored before it is emitted, so a window that reacts to the event by asking for the session
  // gets the empty one.
  store_update_session(*sessions, empty);
  (void)emit_update_session(services->sessions.emit, empty);
  return session_reply(empty);
}

CommandReply run_abandon_visible_update_command(DesktopApp& app, const nlohmann::json&) {
  auto sessions = session_controller(app);
  auto services = app.services.core_update_services;
  if (!sessions || !services) return std::unexpected(std::string(kCommandUnavailable));
  const UpdateSession current = current_update_session(*sessions);
  // Set in every phase, even when the session below stays as it is. This call does not stop the
  // run itself.
  sessions->set_abandoned();
  std::optional<UpdateSession> replaced;
  // The phase read above decides: "updating" gives an empty session, "awaiting_proof" at 40
  // percent a failed one built with that 40 and the same versions, and any other phase returns
  // unchanged with no event.
  if (current.phase == "updating") {
    replaced = empty_update_session();
  } else if (current.phase == "preparing" || current.phase == "awaiting_proof") {
    replaced = failed_update_session(current.channel, current.proof_method, current.percent, current.current_version,
                                     current.latest_version, current.product, kAbandonedUpdate);
  }
  if (!replaced) return session_reply(current);
  store_update_session(*sessions, *replaced);
  (void)emit_update_session(services->sessions.emit, *replaced);
  return session_reply(*replaced);
}

}  // namespace tavik
