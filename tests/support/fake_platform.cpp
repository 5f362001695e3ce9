/*
 * Runs the program's platform layer in memory: windows, tray, notifications, opener and clock
 * record what is asked of them and fail when a test says so. Posted tasks and chosen menu items
 * run on one background thread that plays the main thread, while the caller of run_event_loop
 * waits for an exit code. Every fake guards its recorded state with a mutex, so a test may read it
 * from another thread. FakePlatform copies a stored handler under its lock and calls it after
 * letting go, because a handler may call back into the platform.
 */
#include "support/fake_platform.h"

namespace tavik::fake {

namespace {
// Shared by window operations, window creation and menu installation. The tray and the notifier
// answer with codes of their own.
PlatformError fake_failure() { return platform_error("fake_failure", "The test made this operation fail."); }
}  // namespace

// ---- LoopMainThread ----

LoopMainThread::LoopMainThread() : thread_([state = state_] { loop(state); }) {}

LoopMainThread::~LoopMainThread() { shutdown(); }

// From another thread this finishes the queued work and joins. From a task on the loop itself a
// join would wait for its own thread, so the queue is dropped and the thread detached. Either way
// the thread is no longer joinable, and a second call returns at once.
void LoopMainThread::shutdown() {
  if (!thread_.joinable()) return;
  if (is_main_thread()) {
    // The owner goes away under a running task: nothing queued may run against it afterwards.
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      state_->queue.clear();
      state_->cv.notify_all();
      state_->idle_cv.notify_all();
    }
    // The loop holds its own shared pointer to the state, so it can finish the current task, find
    // the queue empty and return after this object is gone.
    thread_.detach();
    return;
  }
  // Draining comes first because post refuses work once stop has run, and running tasks may still
  // post more. A task that arrives between the two calls still runs, since the loop leaves only on
  // an empty queue.
  drain();
  stop();
  thread_.join();
}

// False means the task was dropped and will never run, so a caller must not wait for its result.
bool LoopMainThread::post(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(task));
  state_->cv.notify_all();
  return true;
}

// After a join or detach thread_ has the empty id, so this is false on every running thread, even
// inside the task that shut the loop down.
bool LoopMainThread::is_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

// Call it from outside the loop: a task that calls it counts as running and would wait for itself
// until someone stops the loop.
void LoopMainThread::drain() {
  std::unique_lock lock(state_->mutex);
  // An empty queue is not enough, because the loop takes a task out before running it. With one
  // task posted, the queue goes from 1 to 0 while running goes to 1, and the wait ends when
  // running is back at 0.
  state_->idle_cv.wait(lock, [&] { return (state_->queue.empty() && state_->running == 0) || state_->stopping; });
}

void LoopMainThread::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->cv.notify_all();
  state_->idle_cv.notify_all();
}

void LoopMainThread::loop(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->queue.empty()) return;  // stopping, nothing left
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    // The task runs unlocked so that it, and other threads, can post meanwhile.
    lock.unlock();
    // An exception leaving a thread's function would end the process, so it is swallowed and the
    // next task still gets its turn.
    try {
      task();
    } catch (...) {
    }
    // It also happens before the lock is taken and running is lowered: destructors of captured
    // objects may post, and drain returns only once they are done.
    task = nullptr;  // what the task captured goes before the next one runs
    lock.lock();
    --state->running;
    if (state->queue.empty() && state->running == 0) state->idle_cv.notify_all();
  }
}

// ---- FakeWindow ----

FakeWindow::FakeWindow(std::string label, std::string url, WebViewCallbacks callbacks)
    : label_(std::move(label)), callbacks_(std::move(callbacks)), url_(std::move(url)) {}

// The caller must hold mutex_. A closed window fails just as one set to fail does.
PlatformResult<> FakeWindow::fail_if_failing() const {
  if (failing_ || closed_) return std::unexpected(fake_failure());
  return {};
}

// The call is counted before the failure check: show on a failing window takes shows_ from 0 to 1,
// leaves visible_ as it was and returns the error. A null flag means there is only a count to
// keep.
PlatformResult<> FakeWindow::act(int& counter, bool* flag, bool value) {
  std::lock_guard lock(mutex_);
  ++counter;
  if (auto r = fail_if_failing(); !r) return r;
  if (flag) *flag = value;
  return {};
}

PlatformResult<> FakeWindow::show() { return act(shows_, &visible_, true); }
PlatformResult<> FakeWindow::hide() { return act(hides_, &visible_, false); }
PlatformResult<> FakeWindow::focus() { return act(focuses_); }
PlatformResult<> FakeWindow::minimize() { return act(minimizes_, &minimized_, true); }
PlatformResult<> FakeWindow::unminimize() { return act(unminimizes_, &minimized_, false); }
PlatformResult<> FakeWindow::maximize() { return act(other_, &maximized_, true); }
PlatformResult<> FakeWindow::unmaximize() { return act(other_, &maximized_, false); }
PlatformResult<bool> FakeWindow::is_maximized() const {
  std::lock_guard lock(mutex_);
  if (auto r = fail_if_failing(); !r) return std::unexpected(r.error());
  return maximized_;
}
PlatformResult<bool> FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  if (auto r = fail_if_failing(); !r) return std::unexpected(r.error());
  return visible_;
}
// The lock ends before the close handler runs, because that handler takes it again through
// mark_closed. Success means only that the request was delivered; the handler may have kept the
// window open.
PlatformResult<> FakeWindow::request_close() {
  {
    std::lock_guard lock(mutex_);
    if (auto r = fail_if_failing(); !r) return r;
  }
  if (on_close_) on_close_(*this);
  return {};
}
// The attempt is recorded even when it fails, but url_ changes only on success.
PlatformResult<> FakeWindow::navigate(const std::string& url) {
  std::lock_guard lock(mutex_);
  navigations_.push_back(url);
  if (auto r = fail_if_failing(); !r) return r;
  url_ = url;
  return {};
}
// A closed window still reports its last address; only set_failing, or an address set to nothing,
// hides it.
std::optional<std::string> FakeWindow::current_url() const {
  std::lock_guard lock(mutex_);
  if (failing_) return std::nullopt;
  return url_;
}
PlatformResult<> FakeWindow::eval(const std::string& script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
  return fail_if_failing();
}
// Unlike navigate and eval, this records only what was delivered, so events() holds nothing from a
// failing or closed window.
PlatformResult<> FakeWindow::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  if (auto r = fail_if_failing(); !r) return r;
  events_.push_back({event, payload});
  return {};
}

void FakeWindow::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}
void FakeWindow::set_url(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}
std::vector<std::string> FakeWindow::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}
std::vector<EmittedEvent> FakeWindow::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}
int FakeWindow::shows() const { std::lock_guard lock(mutex_); return shows_; }
int FakeWindow::hides() const { std::lock_guard lock(mutex_); return hides_; }
int FakeWindow::focuses() const { std::lock_guard lock(mutex_); return focuses_; }
int FakeWindow::minimizes() const { std::lock_guard lock(mutex_); return minimizes_; }
int FakeWindow::unminimizes() const { std::lock_guard lock(mutex_); return unminimizes_; }
bool FakeWindow::visible() const { std::lock_guard lock(mutex_); return visible_; }
bool FakeWindow::closed() const { std::lock_guard lock(mutex_); return closed_; }
bool FakeWindow::minimized() const { std::lock_guard lock(mutex_); return minimized_; }
// Closing outlasts set_failing(false): fail_if_failing checks both flags.
void FakeWindow::mark_closed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  visible_ = false;
}

// ---- tray, notifier, opener, clock ----

PlatformResult<> FakeTrayItem::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
  history_.push_back(text);
  return {};
}
PlatformResult<> FakeTrayItem::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  return {};
}
std::string FakeTrayItem::text() const { std::lock_guard lock(mutex_); return text_; }
std::vector<std::string> FakeTrayItem::history() const { std::lock_guard lock(mutex_); return history_; }
bool FakeTrayItem::enabled() const { std::lock_guard lock(mutex_); return enabled_; }

// The tooltip is read from spec_ because the parameter has already been moved away, so spec_ must
// be declared before tooltip_. Only entries of kind Item get an object to look up, and a repeated
// id keeps the last one.
FakeTray::FakeTray(TraySpec spec) : spec_(std::move(spec)), tooltip_(spec_.tooltip) {
  for (const auto& entry : spec_.entries) {
    if (entry.kind == MenuEntry::Kind::Item) {
      items_[entry.id] = std::make_shared<FakeTrayItem>(entry.text, entry.enabled);
    }
  }
}
std::shared_ptr<TrayItem> FakeTray::item(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}
PlatformResult<> FakeTray::set_tooltip(const std::string& text) {
  std::lock_guard lock(mutex_);
  tooltip_ = text;
  return {};
}
std::string FakeTray::tooltip() const { std::lock_guard lock(mutex_); return tooltip_; }
bool FakeTray::shown() const { std::lock_guard lock(mutex_); return shown_; }
void FakeTray::set_shown(bool shown) { std::lock_guard lock(mutex_); shown_ = shown; }

// A held call blocks until release, close or the time limit, and then reports an unconfirmed
// notice whichever of them ended it. Otherwise permission and fail_show decide, and only a
// successful call is recorded. Once closed is set, hold_show no longer delays anything.
PlatformResult<> FakeNotifier::show(const NativeNotice& notice) {
  std::unique_lock lock(mutex_);
  if (hold_show && !closed) {
    holding = true;
    // The cap only keeps a broken build from hanging the suite.
    released_.wait_for(lock, std::chrono::seconds(60), [&] { return closed || released; });
    holding = false;
    return std::unexpected(platform_error("notification_not_confirmed", "The notification server did not answer."));
  }
  if (permission_ != NotificationPermission::Granted || fail_show) {
    return std::unexpected(platform_error("notifications_unavailable", "Notifications are not available."));
  }
  shown.emplace_back(notice.title, notice.body);
  notices.push_back(notice);
  return {};
}

// Only the id is noted; the notice stays in shown and notices.
void FakeNotifier::withdraw(const std::string& id) {
  std::lock_guard lock(mutex_);
  withdrawn.push_back(id);
}

void FakeNotifier::close() {
  std::lock_guard lock(mutex_);
  closed = true;
  released_.notify_all();
}

void FakeNotifier::release() {
  std::lock_guard lock(mutex_);
  released = true;
  released_.notify_all();
}

// As in reveal, the request is recorded before the failure check, so a test can see what was
// tried.
std::expected<void, std::string> FakeOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  if (failure_) return std::unexpected(*failure_);
  return {};
}
std::expected<void, std::string> FakeOpener::reveal(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  revealed_.push_back(path);
  if (failure_) return std::unexpected(*failure_);
  return {};
}
std::vector<std::string> FakeOpener::opened() const { std::lock_guard lock(mutex_); return opened_; }
std::vector<std::filesystem::path> FakeOpener::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}
void FakeOpener::set_failure(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

std::chrono::system_clock::time_point FakeClock::now() const { std::lock_guard lock(mutex_); return now_; }
std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}
// Both clocks move together here, while set moves only the wall clock. After advancing 500 ms and
// setting the wall clock back an hour, steady time is still 500 ms ahead.
void FakeClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  steady_ += by;
}
void FakeClock::set(std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mutex_);
  now_ = at;
}

// ---- FakePlatform ----

FakePlatform::FakePlatform() : pool_(make_detached_thread_pool()) {}

// Posted work may still refer to the windows: it finishes before they go.
FakePlatform::~FakePlatform() { main_.shutdown(); }

std::shared_ptr<WebViewWindow> FakePlatform::window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakePlatform::fake_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// The handler captures this, so a window must not be asked to close once the platform is gone.
// Without a window handler nothing can prevent the close: the window is marked closed and its
// label becomes free again.
void FakePlatform::attach_close(FakeWindow& window) {
  window.set_close_handler([this](FakeWindow& w) {
    WindowEvent event{WindowEventKind::CloseRequested, false};
    WindowEventHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = window_handler_;
    }
    if (handler) handler(w, event);
    if (event.prevent_default) return;
    w.mark_closed();
    std::lock_guard lock(mutex_);
    windows_.erase(w.label());
  });
}

// A window already under this label is replaced, where create_window would return an error.
std::shared_ptr<FakeWindow> FakePlatform::add_window(const std::string& label, const std::string& url) {
  auto window = std::make_shared<FakeWindow>(label, url, WebViewCallbacks{});
  attach_close(*window);
  std::lock_guard lock(mutex_);
  windows_[label] = window;
  return window;
}

PlatformResult<std::shared_ptr<WebViewWindow>> FakePlatform::create_window(const WindowSpec& spec,
                                                                            WebViewCallbacks callbacks) {
  {
    std::lock_guard lock(mutex_);
    if (fail_window_) return std::unexpected(fake_failure());
    if (windows_.contains(spec.label)) {
      return std::unexpected(platform_error("window_exists", "A window with this label already exists."));
    }
  }
  std::string url = spec.url.find("://") == std::string::npos ? "tavik://localhost/" + spec.url : spec.url;
  auto window = std::make_shared<FakeWindow>(spec.label, url, std::move(callbacks));
  attach_close(*window);
  std::lock_guard lock(mutex_);
  windows_[spec.label] = window;
  return std::shared_ptr<WebViewWindow>(window);
}

void FakePlatform::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  window_handler_ = std::move(handler);
}

// The copied pointers keep the windows alive and let the platform's lock go before any window's
// lock is taken. One window's failure is ignored, and the rest still get the event.
void FakePlatform::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
  std::vector<std::shared_ptr<FakeWindow>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [_, w] : windows_) all.push_back(w);
  }
  for (auto& w : all) (void)w->emit(event, payload);
}

// A failed install leaves the earlier menu and handler in place.
PlatformResult<> FakePlatform::install_app_menu(const AppMenu& menu, MenuHandler handler) {
  std::lock_guard lock(mutex_);
  if (fail_menu_) return std::unexpected(fake_failure());
  menu_ = menu;
  menu_handler_ = std::move(handler);
  return {};
}

PlatformResult<std::shared_ptr<Tray>> FakePlatform::create_tray(TraySpec spec) {
  std::lock_guard lock(mutex_);
  if (fail_tray_) return std::unexpected(platform_error("tray_unavailable", "The tray could not be built."));
  tray_ = std::make_shared<FakeTray>(std::move(spec));
  return std::shared_ptr<Tray>(tray_);
}

PlatformResult<> FakePlatform::show_application() {
  std::lock_guard lock(mutex_);
  ++application_shows_;
  return {};
}

bool FakePlatform::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  exit_cv_.notify_all();
  return true;
}

// The exit code is stored, not just signalled, so a request_exit made before the wait begins is
// not lost. If several arrive before the wait wakes, the last code is returned.
int FakePlatform::run_event_loop(std::function<void()> on_ready) {
  (void)main_.post(std::move(on_ready));
  std::unique_lock lock(mutex_);
  exit_cv_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

void FakePlatform::fail_window_creation(bool fail) { std::lock_guard lock(mutex_); fail_window_ = fail; }
void FakePlatform::fail_menu(bool fail) { std::lock_guard lock(mutex_); fail_menu_ = fail; }
void FakePlatform::fail_tray(bool fail) { std::lock_guard lock(mutex_); fail_tray_ = fail; }
std::optional<AppMenu> FakePlatform::menu() const { std::lock_guard lock(mutex_); return menu_; }
// The handler runs on the loop's thread, with a limit of 30 seconds. The id is passed on without
// checking it against the menu, and nothing happens when no handler is installed.
void FakePlatform::choose_menu_item(const std::string& id) {
  MenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = menu_handler_;
  }
  if (!handler) return;
  (void)main_.call([handler, id] { handler(id); }, std::chrono::seconds(30));
}
std::shared_ptr<FakeTray> FakePlatform::tray() const { std::lock_guard lock(mutex_); return tray_; }
std::optional<int> FakePlatform::exit_code() const { std::lock_guard lock(mutex_); return exit_code_; }
int FakePlatform::application_shows() const { std::lock_guard lock(mutex_); return application_shows_; }

// Each token is kept with the number of times "main" had been shown by then, which tells whether
// it came before or after a show: 0 before the first, 1 after it, and 0 if there is no such
// window. The lookup comes before the lock because fake_window takes the same mutex.
void FakePlatform::offer_activation_token(std::string token) {
  auto main = fake_window("main");
  const int shows = main ? main->shows() : 0;
  std::lock_guard lock(mutex_);
  offered_tokens_.push_back({std::move(token), shows});
}

std::vector<FakePlatform::OfferedToken> FakePlatform::offered_tokens() const {
  std::lock_guard lock(mutex_);
  return offered_tokens_;
}

}  // namespace tavik::fake
