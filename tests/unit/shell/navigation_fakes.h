// A main web view window and a services bundle for navigation tests: records what was asked of
// the window, the diagnostic notes and the browser hand-offs. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/navigation.h"

namespace tavik::testing {

// One mutex, m_, guards the recorded lists, the counters, the current address, the accept flag and
// the hook, so a test may inspect the window while another thread drives it. Calls such as hide
// and minimize succeed without leaving a trace, while show, focus and unminimize are counted.
class FakeWindow final : public WebViewWindow {
 public:
  std::string label() const override { return "main"; }
  // The counter goes by reference into bump, which takes the lock before touching it, so the
  // increment stays guarded although the reference is formed outside.
  PlatformResult<> show() override { return bump(shows_); }
  PlatformResult<> hide() override { return {}; }
  PlatformResult<> focus() override { return bump(focuses_); }
  PlatformResult<> minimize() override { return {}; }
  PlatformResult<> unminimize() override { return bump(unminimises_); }
  PlatformResult<> maximize() override { return {}; }
  PlatformResult<> unmaximize() override { return {}; }
  PlatformResult<bool> is_maximized() const override { return false; }
  PlatformResult<bool> is_visible() const override { return true; }
  PlatformResult<> request_close() override { return {}; }
  PlatformResult<> emit(const std::string&, const nlohmann::ordered_json&) override { return {}; }

  std::optional<std::string> current_url() const override {
    std::lock_guard g(m_);
    return current_;
  }
  PlatformResult<> navigate(const std::string& target) override {
    std::function<void()> hook;
    {
      std::lock_guard g(m_);
      // The hook is copied under the lock and called after its release. It may call back into this
      // window, for example set_current, and std::mutex is not recursive, so calling it with m_
      // held would hang or worse.
      hook = during_navigate_;
    }
    if (hook) hook();
    std::lock_guard g(m_);
    // The target is recorded before the accept check, so refused attempts are listed too. With
    // current_ at A and set_accept(false), navigate(B) lists B, returns navigation_refused and
    // leaves current_url at A.
    navigations_.push_back(target);
    if (!accept_) return std::unexpected(platform_error("navigation_refused", "Refused."));
    current_ = target;
    return {};
  }
  void prepare_page(const std::string& target) override {
    std::lock_guard g(m_);
    prepared_.push_back(target);
  }
  PlatformResult<> eval(const std::string& script) override {
    std::lock_guard g(m_);
    scripts_.push_back(script);
    return {};
  }

  // Changes the address without recording a navigation, as if the page had moved by itself;
  // nullopt stands for a window with no known address.
  void set_current(std::optional<std::string> url) {
    std::lock_guard g(m_);
    current_ = std::move(url);
  }
  void set_accept(bool accept) {
    std::lock_guard g(m_);
    accept_ = accept;
  }
  // The hook stays in place for every later navigate call until it is replaced; an empty function
  // switches it off.
  void set_during_navigate(std::function<void()> hook) {
    std::lock_guard g(m_);
    during_navigate_ = std::move(hook);
  }
  // Returns a copy, so the caller can walk the list after the lock is gone even if more
  // navigations arrive.
  std::vector<std::string> navigations() const {
    std::lock_guard g(m_);
    return navigations_;
  }
  std::vector<std::string> prepared() const {
    std::lock_guard g(m_);
    return prepared_;
  }
  std::vector<std::string> scripts() const {
    std::lock_guard g(m_);
    return scripts_;
  }
  int focuses() const {
    std::lock_guard g(m_);
    return focuses_;
  }

 private:
  PlatformResult<> bump(int& counter) {
    std::lock_guard g(m_);
    ++counter;
    return {};
  }
  mutable std::mutex m_;
  std::optional<std::string> current_;
  bool accept_ = true;
  std::function<void()> during_navigate_;
  std::vector<std::string> navigations_, scripts_, prepared_;
  int shows_ = 0, unminimises_ = 0, focuses_ = 0;
};

// Everything a navigation test observes, wired into one NavigationServices.
struct NavigationRig {
  std::shared_ptr<NavigationController> navigation = std::make_shared<NavigationController>();
  std::shared_ptr<NativeFrontendOrigin> origin = std::make_shared<NativeFrontendOrigin>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  // This flag and update_active are read at each call and without m, so a test can flip them
  // midway, but not while another thread is calling the services.
  bool has_window = true;
  bool update_active = false;
  MapEnvironment env;
  std::mutex m;
  std::vector<DiagnosticEvent> notes;
  std::vector<std::string> shell_views;
  std::vector<std::string> opened;
  std::vector<std::string> stderr_lines;
  std::optional<std::string> open_failure;  // the browser hand-off fails with this text
  std::vector<std::function<void()>> threads;  // started threads, run by the test when it likes
  NavigationServices services;

  // The callbacks capture this and services.env points at a member, so the rig must outlive
  // whatever uses its services. The mutex member already rules out copying or moving the rig.
  NavigationRig() {
    services.navigation = navigation;
    services.frontend_origin = origin;
    services.main_window = [this]() -> std::shared_ptr<WebViewWindow> {
      return has_window ? window : nullptr;
    };
    services.update_session_active = [this] { return update_active; };
    services.set_shell_view = [this](ShellView v) {
      std::lock_guard g(m);
      shell_views.emplace_back(shell_view_name(v));
    };
    services.diagnostics = [this](const DiagnosticEvent& n) {
      std::lock_guard g(m);
      notes.push_back(n);
    };
    services.open_in_browser = [this](std::string_view url) -> std::expected<void, std::string> {
      // The address is noted before open_failure is consulted, so a failed hand-off still shows up
      // in opened.
      std::lock_guard g(m);
      opened.emplace_back(url);
      if (open_failure) return std::unexpected(*open_failure);
      return {};
    };
    services.env = &env;
    // Waits return at once, so retry loops run through without real delay.
    services.sleep = [](std::chrono::milliseconds) {};
    services.start_thread = [this](std::function<void()> body) {
      std::lock_guard g(m);
      // The body is only stored. Run it without holding m, because the other callbacks it may
      // reach lock m themselves.
      threads.push_back(std::move(body));
    };
    services.write_stderr = [this](std::string_view line) {
      std::lock_guard g(m);
      stderr_lines.emplace_back(line);
    };
  }

  DiagnosticEvent last_note() {
    std::lock_guard g(m);
    // With no notes yet the result is a default event, so a comparison fails cleanly instead of
    // reading past an empty vector.
    return notes.empty() ? DiagnosticEvent{} : notes.back();
  }
};

// A valid dashboard hand-off on the given port.
inline std::string dashboard_url(int port, std::string_view token = "tvs1.abc.DEF_-9") {
  // The token follows the #, in the fragment, which browsers do not send to the server. Neither
  // argument is checked or escaped, so a test can also build a malformed hand-off.
  return "http://127.0.0.1:" + std::to_string(port) + "/?desktop_embed=1#tavik-token=" + std::string(token);
}

}  // namespace tavik::testing
