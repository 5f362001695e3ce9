// A main web view window and a services bundle for navigation tests: records what was asked of
// the window, the diagnostic notes and the browser hand-offs. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "navigation.h"

namespace tavik::testing {

// Setters script what the window will answer and getters return copies taken under the lock, so a
// test can inspect the results while other threads go on using the window.
class FakeWindow final : public MainWebViewWindow {
 public:
  std::optional<std::string> current_url() override {
    std::lock_guard g(m_);
    return current_;
  }
  // Every attempt is recorded, but the current URL moves only when the window accepts. After a
  // refusal, navigations() has grown while current_url() still gives the old address.
  bool navigate(const Url& target) override {
    std::function<void()> hook;
    {
      std::lock_guard g(m_);
      hook = during_navigate_;
    }
    // Runs with the mutex released, because it isn't recursive and a hook that calls back into
    // this window would deadlock. The hook sees the state before this navigation is recorded, and
    // since accept_ is read afterwards, it can still change the outcome through set_accept.
    if (hook) hook();
    std::lock_guard g(m_);
    navigations_.push_back(target.serialize());
    if (accept_) current_ = target.serialize();
    return accept_;
  }
  void evaluate_script(std::string_view script) override {
    std::lock_guard g(m_);
    scripts_.emplace_back(script);
  }
  void show() override { bump(shows_); }
  void unminimise() override { bump(unminimises_); }
  void focus() override { bump(focuses_); }

  // Changes the address without adding to navigations_, as if the page had moved by itself.
  void set_current(std::optional<std::string> url) {
    std::lock_guard g(m_);
    current_ = std::move(url);
  }
  void set_accept(bool accept) {
    std::lock_guard g(m_);
    accept_ = accept;
  }
  void set_during_navigate(std::function<void()> hook) {
    std::lock_guard g(m_);
    during_navigate_ = std::move(hook);
  }
  std::vector<std::string> navigations() {
    std::lock_guard g(m_);
    return navigations_;
  }
  std::vector<std::string> scripts() {
    std::lock_guard g(m_);
    return scripts_;
  }
  int focuses() {
    std::lock_guard g(m_);
    return focuses_;
  }
  int shows() {
    std::lock_guard g(m_);
    return shows_;
  }

 private:
  void bump(int& counter) {
    std::lock_guard g(m_);
    ++counter;
  }
  std::mutex m_;
  std::optional<std::string> current_;
  bool accept_ = true;
  std::function<void()> during_navigate_;
  std::vector<std::string> navigations_, scripts_;
  int shows_ = 0, unminimises_ = 0, focuses_ = 0;
};

// Everything a navigation test observes, wired into one NavigationServices.
struct NavigationRig {
  // The services bundle holds pointers to these members and lambdas capturing this, so the rig
  // must stay in place and outlive whatever uses it.
  NavigationController navigation;
  NativeFrontendOrigin origin;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  // When false, main_window yields null, though the test can still inspect the window object
  // directly.
  bool has_window = true;
  bool update_active = false;
  MapEnvironment env;
  std::mutex m;
  std::vector<DiagnosticNote> notes;
  std::vector<std::string> shell_views;
  std::vector<std::string> opened;
  std::vector<std::string> stderr_lines;
  std::optional<std::string> open_failure;  // the browser hand-off fails with this text
  std::vector<std::function<void()>> threads;  // started threads, run by the test when it likes
  NavigationServices services;

  NavigationRig() {
    services.navigation = &navigation;
    services.frontend_origin = &origin;
    services.main_window = [this]() -> std::shared_ptr<MainWebViewWindow> {
      return has_window ? window : nullptr;
    };
    services.update_session_active = [this] { return update_active; };
    services.set_shell_view = [this](std::string_view v) {
      std::lock_guard g(m);
      shell_views.emplace_back(v);
    };
    services.diagnostics = [this](const DiagnosticNote& n) {
      std::lock_guard g(m);
      notes.push_back(n);
    };
    services.open_in_browser = [this](std::string_view url) -> std::expected<void, std::string> {
      std::lock_guard g(m);
      // Recorded before the failure check, so a failed hand-off still shows up in opened.
      opened.emplace_back(url);
      if (open_failure) return std::unexpected(*open_failure);
      return {};
    };
    services.env = &env;
    // Returns at once, so code that waits between attempts costs the test no time.
    services.sleep = [](std::chrono::milliseconds) {};
    // Nothing runs here: the body is only queued, and the test decides when to call it. It must do
    // so without holding m, since a body that reports a note or opens a URL locks m again.
    services.start_thread = [this](std::function<void()> body) {
      std::lock_guard g(m);
      threads.push_back(std::move(body));
    };
    services.write_stderr = [this](std::string_view line) {
      std::lock_guard g(m);
      stderr_lines.emplace_back(line);
    };
  }

  // Gives a default note when none was recorded, so a test can compare its fields without checking
  // for emptiness first.
  DiagnosticNote last_note() {
    std::lock_guard g(m);
    return notes.empty() ? DiagnosticNote{} : notes.back();
  }
};

// A valid dashboard hand-off on the given port.
inline std::string dashboard_url(int port, std::string_view token = "tvs1.abc.DEF_-9") {
  // The token follows the #, in the fragment, which browsers don't send to the server. It is
  // appended without percent-encoding, so a caller passing its own token must supply characters
  // that are valid there.
  return "http://127.0.0.1:" + std::to_string(port) + "/?desktop_embed=1#tavik-token=" + std::string(token);
}

}  // namespace tavik::testing
