/*
 * Holds which screen the interface shows and tells the web views when it is set. A set request is
 * parsed from its wire name, stored in the controller and then announced as an event; a finished
 * update session is cleared on the way, with its own event sent first. Reads go to the controller
 * under the same mutex. The window helpers look the main window up by label on each call and give
 * null, or do nothing, without a platform.
 */
#include "shell/shell_view.h"

#include "core_update/update_session.h"

namespace tavik {

std::string_view shell_view_name(ShellView view) {
  switch (view) {
    case ShellView::Startup: return "startup";
    case ShellView::Settings: return "settings";
    case ShellView::Diagnostics: return "diagnostics";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return "startup";
}

std::optional<ShellView> parse_shell_view(std::string_view name) {
  // Comparing against shell_view_name keeps the two directions in step; a new screen must join
  // this list too, or its name is refused.
  for (ShellView v : {ShellView::Startup, ShellView::Settings, ShellView::Diagnostics}) {
    if (shell_view_name(v) == name) return v;
  }
  return std::nullopt;
}

ShellView ShellViewController::get() const {
  std::lock_guard lock(mutex_);
  return view_;
}

void ShellViewController::set(ShellView view) {
  std::lock_guard lock(mutex_);
  view_ = view;
}

namespace {

// Sends one event to every web view from the main thread; events sent from one thread keep their order.
void emit_on_main(DesktopApp& app, std::string event, nlohmann::ordered_json payload) {
  if (app.platform == nullptr) return;
  Platform* platform = app.platform;
  // The task owns the event and payload, since a posted one may run after this function has
  // returned.
  auto emit = [platform, event = std::move(event), payload = std::move(payload)] { platform->emit_all(event, payload); };
  if (platform->main_thread().is_main_thread()) {
    emit();
  } else {
    (void)platform->main_thread().post(emit);  // a loop that has ended takes no more events
  }
}

}  // namespace

bool dismiss_finished_update_session(DesktopApp& app) {
  auto sessions = app.services.update_sessions;
  if (!sessions || !sessions->dismiss_finished()) return false;
  emit_on_main(app, kUpdateSessionEvent, nlohmann::ordered_json::parse(serialize_update_session(empty_update_session())));
  return true;
}

void set_shell_view(DesktopApp& app, ShellView view) {
  if (auto controller = app.services.shell_view) controller->set(view);
  // The session first: the page then meets the new view with no finished session in front of it.
  (void)dismiss_finished_update_session(app);
  emit_on_main(app, kShellViewEvent, std::string(shell_view_name(view)));
}

std::expected<nlohmann::json, std::string> desktop_get_shell_view(DesktopApp& app) {
  auto controller = app.services.shell_view;
  if (!controller) {
    return std::unexpected(std::string("state not managed for field `state` on command `desktop_get_shell_view`."));
  }
  return std::string(shell_view_name(controller->get()));
}

std::expected<nlohmann::json, std::string> desktop_set_shell_view(DesktopApp& app, const nlohmann::json& args) {
  // The contains test must precede args["view"]: on a const object, nlohmann's operator[] has
  // undefined behaviour for a missing key.
  if (!args.is_object() || !args.contains("view") || !args["view"].is_string()) {
    return std::unexpected(std::string("invalid args `view` for command `desktop_set_shell_view`: a text is required."));
  }
  auto view = parse_shell_view(args["view"].get<std::string>());
  if (!view) return std::unexpected(std::string(kScreenUnavailableMessage));
  set_shell_view(app, *view);
  return nullptr;
}

std::shared_ptr<WebViewWindow> main_webview_window(DesktopApp& app) {
  if (app.platform == nullptr) return nullptr;
  return app.platform->window(kMainWindowLabel);
}

void show_main_window(DesktopApp& app) {
  auto window = main_webview_window(app);
  if (!window) return;
  (void)window->bring_forward();
}

}  // namespace tavik
