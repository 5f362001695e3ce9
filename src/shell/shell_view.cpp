#include "shell/shell_view.h"

namespace tavik {

std::string_view shell_view_name(ShellView view) {
  switch (view) {
    case ShellView::Startup: return "startup";
    case ShellView::Settings: return "settings";
    case ShellView::Diagnostics: return "diagnostics";
  }
  return "startup";
}

std::optional<ShellView> parse_shell_view(std::string_view name) {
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

void set_shell_view(DesktopApp& app, ShellView view) {
  if (auto controller = app.services.shell_view) controller->set(view);
  if (app.platform == nullptr) return;
  Platform* platform = app.platform;
  nlohmann::json payload = std::string(shell_view_name(view));
  auto emit = [platform, payload] { platform->emit_all(kShellViewEvent, payload); };
  if (platform->main_thread().is_main_thread()) {
    emit();
  } else {
    (void)platform->main_thread().post(emit);  // a loop that has ended takes no more events
  }
}

std::expected<nlohmann::json, std::string> desktop_get_shell_view(DesktopApp& app) {
  auto controller = app.services.shell_view;
  if (!controller) {
    return std::unexpected(std::string("state not managed for field `state` on command `desktop_get_shell_view`."));
  }
  return std::string(shell_view_name(controller->get()));
}

std::expected<nlohmann::json, std::string> desktop_set_shell_view(DesktopApp& app, const nlohmann::json& args) {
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
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
}

}  // namespace tavik
