// What the desktop shell needs of a windowing framework, as interfaces: the main thread and its
// event loop, a blocking pool, named threads, the main window and its web view, the application
// menu, the tray, notifications, launch at login, the system opener, the clock, the application's
// managed state, and the command invocation that the web bridge hands to the dispatcher.
// gtk/ implements it for GTK 3 + WebKitGTK 4.1; fake_platform.h gives in-memory versions for tests.
// Window, web-view, menu and tray operations run on the main thread only: other threads post.
// Nothing here logs command arguments.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"

namespace tavik {

// A failure of a platform operation: a stable snake_case code and a sentence for the user.
struct PlatformError {
  std::string code;
  std::string message;
};

template <class T = void>
using PlatformResult = std::expected<T, PlatformError>;

PlatformError platform_error(std::string code, std::string message);

// ---- main thread, blocking pool, threads ----

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues work for the main thread; callable from any thread. False when the loop has ended.
  virtual bool post(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;
  // Runs task on the main thread and waits at most timeout for it to finish. On the main thread
  // itself it runs inline. On a time-out the task may still run later: it must own what it uses.
  PlatformResult<> call(std::function<void()> task, std::chrono::milliseconds timeout);
};

class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  // Runs task on a worker thread; exceptions that escape it are caught and dropped there.
  virtual bool spawn(std::function<void()> task) = 0;
};

// A pool that runs each task on a detached thread of its own.
std::unique_ptr<BlockingPool> make_detached_thread_pool();

struct ThreadOptions {
  std::string name;            // Linux keeps 15 bytes of it
  std::size_t stack_size = 0;  // 0: the system's default
};

// A joinable thread started with pthreads so its stack size and name can be set.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();  // detaches a thread that was neither joined nor detached

  static PlatformResult<NamedThread> start(ThreadOptions options, std::function<void()> body);
  void join();
  void detach();
  bool joinable() const { return started_; }

 private:
  unsigned long handle_ = 0;
  bool started_ = false;
};

// ---- the clock ----

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};
const Clock& system_clock_source();

// ---- windows and web views ----

enum class LoadStage { Started, Redirected, Committed, Finished };

// The three web-view callbacks set-up installs on the main window. All run on the main thread.
struct WebViewCallbacks {
  std::function<void(const std::string& url, LoadStage stage)> on_page_load;
  // True: the web view may open the target. Unset: every navigation is allowed.
  std::function<bool(const std::string& url)> allow_navigation;
  // A page asked for a new window; the platform always refuses to open one.
  std::function<void(const std::string& url)> on_new_window;
};

// What a window is created from (the main window's configuration maps onto this).
struct WindowSpec {
  std::string label = "main";
  std::string url = "index.html";  // relative: an embedded asset; else an absolute address
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool center = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool maximized = false;
  bool fullscreen = false;
};

class WebViewWindow {
 public:
  virtual ~WebViewWindow() = default;
  virtual std::string label() const = 0;
  virtual PlatformResult<> show() = 0;
  virtual PlatformResult<> hide() = 0;
  virtual PlatformResult<> focus() = 0;
  virtual PlatformResult<> minimize() = 0;
  virtual PlatformResult<> unminimize() = 0;
  virtual PlatformResult<> maximize() = 0;
  virtual PlatformResult<> unmaximize() = 0;
  virtual PlatformResult<bool> is_maximized() const = 0;
  virtual PlatformResult<bool> is_visible() const = 0;
  // Sends the window a close request, as the title bar's close button does (the close handler runs).
  virtual PlatformResult<> request_close() = 0;
  // The web view: navigate, its current (committed) address, evaluate a script, emit an event.
  virtual PlatformResult<> navigate(const std::string& url) = 0;
  virtual std::optional<std::string> current_url() const = 0;
  virtual PlatformResult<> eval(const std::string& script) = 0;
  // Delivers {event, id, payload} to this page's listeners; only the application's own pages
  // receive events, so an emit to another page is dropped without an error.
  virtual PlatformResult<> emit(const std::string& event, const nlohmann::json& payload) = 0;
};

// ---- menus ----

enum class StandardItem { None, About, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuEntry {
  enum class Kind { Item, Separator, Standard };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+W" form; empty: none
  bool enabled = true;
  StandardItem standard = StandardItem::None;

  static MenuEntry item(std::string id, std::string text, std::string accelerator = {},
                        bool enabled = true);
  static MenuEntry separator();
  static MenuEntry standard_item(StandardItem which, std::string text = {});
};

struct Submenu {
  std::string text;
  std::vector<MenuEntry> entries;
};

// What the standard About item shows.
struct AboutInfo {
  std::string name, version, authors, description;
};

struct AppMenu {
  std::vector<Submenu> submenus;
  AboutInfo about;
};

using MenuHandler = std::function<void(const std::string& item_id)>;

// ---- tray (interface; the backend comes later) ----

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual PlatformResult<> set_text(const std::string& text) = 0;
  virtual PlatformResult<> set_enabled(bool enabled) = 0;
};

enum class TrayClickKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayIconEvent {
  TrayClickKind kind = TrayClickKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<std::uint8_t> icon_rgba;  // 64 x 64 RGBA, drawn as a template image
  int icon_size = 64;
  std::vector<MenuEntry> entries;
  bool menu_on_left_click = false;
  MenuHandler on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The item with this identifier, absent when the menu has none.
  virtual std::shared_ptr<TrayItem> item(const std::string& id) = 0;
  virtual PlatformResult<> set_tooltip(const std::string& text) = 0;
  // Whether the icon is on screen now (a tray host shows it), so the user can reach the menu.
  virtual bool shown() const = 0;
};

// ---- notifications, launch at login, system opener (interfaces) ----

enum class NotificationPermission { Granted, Denied, NotRequested, Unknown, Unavailable };

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual NotificationPermission permission() = 0;
  virtual NotificationPermission request_permission() = 0;
  virtual PlatformResult<> show(const std::string& title, const std::string& body) = 0;
};

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual PlatformResult<> enable() = 0;
  virtual PlatformResult<> disable() = 0;
  virtual PlatformResult<bool> is_enabled() = 0;
};

class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  // Hands an address to the system browser; a failure carries the user sentence.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Shows a file in the file manager.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

// ---- commands from the page ----

// The page a bridge call came from: the window's label and the page's committed address.
struct CallerWebView {
  std::string window_label;
  std::string committed_url;
};

// Settles one bridge call exactly once; callable from any thread, delivered on the main thread.
// A resolver dropped without an answer rejects the call, so a page never waits forever.
// Values keep their members in the order the writer gave them: replies reach the page unsorted.
class Resolver {
 public:
  // ok: resolve with value; else reject with value (a JSON string for text rejections).
  using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;
  explicit Resolver(Sink sink) : sink_(std::move(sink)) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve(nlohmann::ordered_json value = nullptr);
  void reject(const std::string& message);
  void reject_value(nlohmann::ordered_json value);
  bool settled() const { return settled_.load(); }

 private:
  void settle(bool ok, nlohmann::ordered_json value);
  Sink sink_;
  std::atomic<bool> settled_{false};
};

inline constexpr const char* kDroppedCommandMessage = "The command ended without an answer.";

struct CommandInvocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::shared_ptr<Resolver> resolver;
  CallerWebView caller;
};

// The dispatcher: true when it took the command (and will settle it), false when not handled.
using CommandHandler = std::function<bool(CommandInvocation& call)>;

// A window-level event the close handler sees.
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  bool prevent_default = false;  // set by a handler to keep the window from closing
};
using WindowEventHandler = std::function<void(WebViewWindow& window, WindowEvent& event)>;

// ---- the platform ----

class Platform {
 public:
  virtual ~Platform() = default;
  virtual MainThread& main_thread() = 0;
  virtual BlockingPool& blocking_pool() = 0;
  virtual const Clock& clock() const = 0;

  // Windows by label; absent when no such window exists.
  virtual std::shared_ptr<WebViewWindow> window(std::string_view label) = 0;
  virtual PlatformResult<std::shared_ptr<WebViewWindow>> create_window(const WindowSpec& spec,
                                                                        WebViewCallbacks callbacks) = 0;
  // The handler of window events (the close handler); set before the window is created.
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  // Sends an event to every web view (our own pages only receive it).
  virtual void emit_all(const std::string& event, const nlohmann::json& payload) = 0;

  virtual PlatformResult<> install_app_menu(const AppMenu& menu, MenuHandler handler) = 0;
  virtual PlatformResult<std::shared_ptr<Tray>> create_tray(TraySpec spec) = 0;
  virtual Notifier& notifier() = 0;
  virtual LaunchAtLogin& launch_at_login() = 0;
  virtual SystemOpener& opener() = 0;

  // Makes the application visible again when it was hidden.
  virtual PlatformResult<> show_application() = 0;
  // Runs the event loop on the calling (main) thread; on_ready runs once inside it. Returns the
  // exit code given to request_exit (0 when the last window closed).
  virtual int run_event_loop(std::function<void()> on_ready) = 0;
  // Asks the event loop to end with this exit code; false when the request could not be delivered.
  virtual bool request_exit(int code) = 0;
};

// ---- the application's managed state ----

// One object per type, registered once and kept until exit; borrowed by commands and threads.
class StateStore {
 public:
  // False (and nothing stored) when an object of this type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  bool is_managed() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

// The running application as commands, menus and threads receive it: the application handle
// (version, data directory, environment, executable), the platform, the managed state and the
// process arguments.
struct DesktopApp {
  AppHandle handle;
  Platform* platform = nullptr;
  StateStore state;
  std::vector<std::string> args;
  std::string cwd;

  DesktopApp() = default;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;
};

}  // namespace tavik
