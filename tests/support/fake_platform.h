// In-memory platform for logic tests: a real thread stands in for the main thread, windows and
// menus record what was asked of them, and every operation can be told to fail. No display needed.
// Records are read and written under each fake's own lock, so tests may inspect them from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "platform/platform.h"

namespace tavik::fake {

// A real event-loop thread: posted tasks run on it in order. The queue lives apart from this
// object and the thread keeps it alive, so ending the loop from inside one of its own tasks is safe.
class LoopMainThread final : public MainThread {
 public:
  LoopMainThread();
  ~LoopMainThread() override;
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;
  // Waits until every task posted so far has run.
  void drain();
  // Ends the loop; later posts are refused.
  void stop();
  // From another thread: runs what is queued, ends the loop and waits for its thread. From the
  // loop's own task: ends the loop, drops what is still queued and lets the thread finish alone.
  void shutdown();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable idle_cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::size_t running = 0;
  };
  static void loop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

struct EmittedEvent {
  std::string event;
  nlohmann::ordered_json payload;
};

class FakeWindow final : public WebViewWindow {
 public:
  FakeWindow(std::string label, std::string url, WebViewCallbacks callbacks);
  std::string label() const override { return label_; }
  PlatformResult<> show() override;
  PlatformResult<> hide() override;
  PlatformResult<> focus() override;
  PlatformResult<> minimize() override;
  PlatformResult<> unminimize() override;
  PlatformResult<> maximize() override;
  PlatformResult<> unmaximize() override;
  PlatformResult<bool> is_maximized() const override;
  PlatformResult<bool> is_visible() const override;
  PlatformResult<> request_close() override;
  PlatformResult<> navigate(const std::string& url) override;
  std::optional<std::string> current_url() const override;
  PlatformResult<> eval(const std::string& script) override;
  PlatformResult<> emit(const std::string& event, const nlohmann::ordered_json& payload) override;

  // Test controls and records.
  void set_failing(bool failing);          // every operation then fails
  void set_url(std::optional<std::string> url);
  std::vector<std::string> navigations() const;
  std::vector<EmittedEvent> events() const;
  std::vector<std::string> scripts() const;
  int shows() const, hides() const, focuses() const, minimizes() const, unminimizes() const;
  bool visible() const;
  bool closed() const;
  bool minimized() const;
  const WebViewCallbacks& callbacks() const { return callbacks_; }
  void set_close_handler(std::function<void(FakeWindow&)> on_close) { on_close_ = std::move(on_close); }
  void mark_closed();

 private:
  // Counts the call; unless failing, sets *flag to value.
  PlatformResult<> act(int& counter, bool* flag = nullptr, bool value = false);
  PlatformResult<> fail_if_failing() const;
  std::string label_;
  WebViewCallbacks callbacks_;
  std::function<void(FakeWindow&)> on_close_;
  mutable std::mutex mutex_;
  std::optional<std::string> url_;
  bool failing_ = false, visible_ = true, maximized_ = false, minimized_ = false, closed_ = false;
  int shows_ = 0, hides_ = 0, focuses_ = 0, minimizes_ = 0, unminimizes_ = 0, other_ = 0;
  std::vector<std::string> navigations_, scripts_;
  std::vector<EmittedEvent> events_;
};

class FakeTrayItem final : public TrayItem {
 public:
  FakeTrayItem(std::string text, bool enabled) : text_(std::move(text)), enabled_(enabled) {}
  PlatformResult<> set_text(const std::string& text) override;
  PlatformResult<> set_enabled(bool enabled) override;
  std::string text() const;
  std::vector<std::string> history() const;  // every text set, oldest first
  bool enabled() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::vector<std::string> history_;
  bool enabled_;
};

class FakeTray final : public Tray {
 public:
  explicit FakeTray(TraySpec spec);
  std::shared_ptr<TrayItem> item(const std::string& id) override;
  PlatformResult<> set_tooltip(const std::string& text) override;
  bool shown() const override;
  void set_shown(bool shown);
  const TraySpec& spec() const { return spec_; }
  std::string tooltip() const;

 private:
  TraySpec spec_;
  mutable std::mutex mutex_;
  bool shown_ = true;
  std::string tooltip_;
  std::map<std::string, std::shared_ptr<FakeTrayItem>> items_;
};

class FakeNotifier final : public Notifier {
 public:
  NotificationPermission permission() override { return permission_; }
  NotificationPermission request_permission() override { return permission_; }
  PlatformResult<> show(const NativeNotice& notice) override;
  void withdraw(const std::string& id) override;
  void close() override;
  std::mutex mutex_;
  NotificationPermission permission_ = NotificationPermission::Unavailable;
  bool fail_show = false;
  // A server that never answers a notice: show() waits until close() (or release()).
  bool hold_show = false;
  bool holding = false;  // a show() is waiting now
  bool closed = false;
  void release();
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<NativeNotice> notices;
  std::vector<std::string> withdrawn;

 private:
  std::condition_variable released_;
  bool released = false;
};

class FakeLaunchAtLogin final : public LaunchAtLogin {
 public:
  PlatformResult<> enable() override { enabled = true; return {}; }
  PlatformResult<> disable() override { enabled = false; return {}; }
  PlatformResult<bool> is_enabled() override { return enabled; }
  PlatformResult<bool> renew_if_stale() override { return renewal; }
  bool enabled = false;
  PlatformResult<bool> renewal = false;  // what the check at start answers
};

class FakeOpener final : public SystemOpener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override;
  std::vector<std::string> opened() const;
  std::vector<std::filesystem::path> revealed() const;
  void set_failure(std::optional<std::string> message);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> revealed_;
};

class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void advance(std::chrono::milliseconds by);
  void set(std::chrono::system_clock::time_point at);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
  std::chrono::steady_clock::time_point steady_{};
};

class FakePlatform final : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  MainThread& main_thread() override { return main_; }
  BlockingPool& blocking_pool() override { return *pool_; }
  const Clock& clock() const override { return clock_; }
  std::shared_ptr<WebViewWindow> window(std::string_view label) override;
  PlatformResult<std::shared_ptr<WebViewWindow>> create_window(const WindowSpec& spec,
                                                                WebViewCallbacks callbacks) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void emit_all(const std::string& event, const nlohmann::ordered_json& payload) override;
  PlatformResult<> install_app_menu(const AppMenu& menu, MenuHandler handler) override;
  PlatformResult<std::shared_ptr<Tray>> create_tray(TraySpec spec) override;
  Notifier& notifier() override { return notifier_; }
  LaunchAtLogin& launch_at_login() override { return launch_; }
  SystemOpener& opener() override { return opener_; }
  PlatformResult<> show_application() override;
  void offer_activation_token(std::string token) override;
  bool request_exit(int code) override;
  // Runs on_ready on the loop thread, then waits for request_exit.
  int run_event_loop(std::function<void()> on_ready) override;

  // Test controls and records.
  LoopMainThread main_;
  FakeClock clock_;
  FakeNotifier notifier_;
  FakeLaunchAtLogin launch_;
  FakeOpener opener_;
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  // Adds a window directly (as if created earlier), with the close handler attached.
  std::shared_ptr<FakeWindow> add_window(const std::string& label, const std::string& url);
  void fail_window_creation(bool fail);
  void fail_menu(bool fail);
  void fail_tray(bool fail);
  std::optional<AppMenu> menu() const;
  void choose_menu_item(const std::string& id);  // as the user would, on the main thread
  std::shared_ptr<FakeTray> tray() const;
  std::optional<int> exit_code() const;
  int application_shows() const;
  // Each token offered, with how often the main window had been shown by then.
  struct OfferedToken {
    std::string token;
    int window_shows = 0;
  };
  std::vector<OfferedToken> offered_tokens() const;

 private:
  void attach_close(FakeWindow& window);
  std::unique_ptr<BlockingPool> pool_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  WindowEventHandler window_handler_;
  bool fail_window_ = false, fail_menu_ = false, fail_tray_ = false;
  std::optional<AppMenu> menu_;
  MenuHandler menu_handler_;
  std::shared_ptr<FakeTray> tray_;
  std::optional<int> exit_code_;
  std::condition_variable exit_cv_;
  int application_shows_ = 0;
  std::vector<OfferedToken> offered_tokens_;
};

}  // namespace tavik::fake
