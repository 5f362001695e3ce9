// The whole application in the test process: run_desktop_app with the application's own wiring
// and the GTK platform serving the embedded interface, against the demo Core in a temporary home.
// The test's main thread runs the event loop; a driver thread waits on what the application
// did (page loads, files served by our scheme, commands and their answers, page reports) and
// acts through tasks on the main thread: a menu item activated as a click would, a script run
// in the window. What the page reports travels over the real bridge as `desktop_test_report`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/app_context.h"
#include "desktop/launch_at_login.h"
#include "desktop/run.h"
#include "desktop/web_content.h"
#include "platform/gtk/gtk_platform.h"
#include "support/env.h"
#include "support/test_support.h"

namespace tavik::testing {

// A temporary user for the application: home, XDG directories and the Core home.
struct AppHome {
  TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path data = dir / "xdg-data";
  std::filesystem::path runtime = dir / "xdg-run";
  std::filesystem::path config = dir / "xdg-config";
  std::filesystem::path core_home = dir / "tavik";
  std::filesystem::path app_data = data / "org.qen.tavik.desktop";
  MapEnvironment env;

  AppHome() {
    for (const auto& p : {home, data, runtime, config, core_home, dir / "xdg-cache"}) {
      std::filesystem::create_directories(p);
    }
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    env.set("HOME", home.string());
    env.set("XDG_DATA_HOME", data.string());
    env.set("XDG_CONFIG_HOME", config.string());
    env.set("XDG_CACHE_HOME", (dir / "xdg-cache").string());
    env.set("XDG_RUNTIME_DIR", runtime.string());
    env.set("QEN_TAVIK_HOME", core_home.string());
    env.set("QEN_TAVIK_DESKTOP_CORE", (source_dir() / "tests/fixtures/demo-core/qen-tavik").string());
    env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (const char* v = std::getenv(name)) env.set(name, v);
    }
  }
  std::string text_of(const std::filesystem::path& path) const {
    return std::filesystem::exists(path) ? read_file(path) : std::string();
  }
  nlohmann::json json_of(const std::filesystem::path& path) const {
    return nlohmann::json::parse(text_of(path), nullptr, false);
  }
};

struct ServedRequest {
  std::string path;
  bool found = false;
};

struct CommandAnswer {
  std::string command;
  bool ok = false;
  nlohmann::json value;
};

class RunningApp {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RunningApp(AppHome& home) : home_(home) {}

  // Sets service slots before the services are built (see RunOptions::register_first).
  std::function<void(DesktopApp&)> register_first;

  // Runs the application on this (the main) thread while `driver` runs on its own thread; the
  // application is asked to quit when the driver returns. Answers run_desktop_app's exit code.
  int run(const std::function<void(RunningApp&)>& driver) {
    RunOptions options;
    options.args = {TAVIK_EXECUTABLE};
    options.cwd = home_.dir.path().string();
    options.handle.version = TAVIK_APP_VERSION;
    options.handle.env = &home_.env;
    options.handle.data_dir = home_.app_data;
    options.handle.executable = TAVIK_EXECUTABLE;
    options.instance_dir = home_.runtime;
    options.register_first = [this](DesktopApp& app) {
      note([&] { app_ = &app; });
      if (register_first) register_first(app);
    };
    options.report_error = [this](const std::string& line) { note([&] { errors_.push_back(line); }); };
    options.shutdown.abandon = [this](int) { note([&] { abandoned_ = true; }); };
    options.wiring = desktop_wiring();
    wrap_wiring(options.wiring);
    options.make_platform = [this](const AppContext& context, CommandHandler dispatcher) {
      gtk::GtkPlatformOptions platform_options;
      platform_options.content = app_web_content(context);
      auto serve = platform_options.content.file;
      platform_options.content.file = [this, serve](std::string_view path) {
        auto file = serve(path);
        note([&] { served_.push_back({std::string(path), file.has_value()}); });
        return file;
      };
      platform_options.opener = make_system_opener(home_handle());
      platform_options.launch_at_login = make_launch_at_login(home_handle());
      return gtk::create_gtk_platform(std::move(dispatcher), std::move(platform_options));
    };
    std::jthread driving([this, &driver] {
      driver(*this);
      quit();
    });
    const int code = run_desktop_app(std::move(options));
    note([&] { loop_ended_ = true; });
    return code;
  }

  // ---- what the driver waits on ----

  // Waits until pred (called under the lock) holds; false when the loop ended or the cap passed.
  bool wait(const std::function<bool()>& pred, std::chrono::seconds cap = std::chrono::seconds(150)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + cap, [&] { return pred() || loop_ended_; }) && pred();
  }
  // Waits until pred (called without the lock: files other processes write) holds, looking
  // again at every change and every 50 ms; false when the loop ended or the cap passed.
  bool poll(const std::function<bool()>& pred, std::chrono::seconds cap = std::chrono::seconds(150)) {
    const auto end = Clock::now() + cap;
    for (;;) {
      if (pred()) return true;
      std::unique_lock lock(mutex_);
      if (loop_ended_ || Clock::now() > end) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  // The n-th finished load (counted from 0) of an address that starts with `prefix`.
  bool wait_for_load(const std::string& prefix, std::size_t n = 0) {
    return wait([&] { return loads_of(prefix) > n; });
  }
  std::size_t loads_of(const std::string& prefix) const {
    std::size_t count = 0;
    for (const auto& url : finished_loads_) count += url.starts_with(prefix) ? 1 : 0;
    return count;
  }
  // The next report of the page whose "step" is `step`.
  std::optional<nlohmann::json> wait_for_report(const std::string& step) {
    std::optional<nlohmann::json> found;
    wait([&] {
      for (const auto& r : reports_) {
        if (r.value("step", "") == step) found = r;
      }
      return found.has_value();
    });
    return found;
  }
  // Copies of what was seen so far, taken under the lock.
  std::vector<ServedRequest> served() { return copy(served_); }
  std::vector<CommandAnswer> answers() { return copy(answers_); }
  std::vector<std::string> commands() { return copy(commands_); }
  std::vector<std::string> errors() { return copy(errors_); }
  bool abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // ---- what the driver does ----

  // Runs fn on the main thread with the application and waits for it; false when the loop ended.
  bool on_main(std::function<void(DesktopApp&)> fn) {
    struct Task {
      RunningApp* self;
      std::function<void(DesktopApp&)> fn;
      bool done = false;
    };
    auto task = std::make_shared<Task>(Task{this, std::move(fn)});
    auto* held = new std::shared_ptr<Task>(task);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& t = **static_cast<std::shared_ptr<Task>*>(data);
          DesktopApp* app = nullptr;
          {
            std::lock_guard lock(t.self->mutex_);
            app = t.self->loop_ended_ ? nullptr : t.self->app_;
          }
          if (app != nullptr) t.fn(*app);
          t.self->note([&] { t.done = true; });
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<Task>*>(data); });
    return wait([&] { return task->done; });
  }

  // Activates the main window's menu item with this label, as a click on it does.
  bool activate_menu_item(const std::string& label) {
    bool activated = false;
    on_main([&](DesktopApp&) {
      if (GtkWidget* item = find_menu_item(main_gtk_window(), label)) {
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
        activated = true;
      }
    });
    return activated;
  }

  // Adds a script that runs at the start of every later page load of the main window.
  bool add_document_start_script(const std::string& source) {
    bool added = false;
    on_main([&](DesktopApp&) {
      WebKitWebView* view = find_web_view(main_gtk_window());
      if (view == nullptr) return;
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
      webkit_user_script_unref(script);
      added = true;
    });
    return added;
  }

  // Runs a script in the main window's page.
  bool eval(const std::string& script) {
    bool ran = false;
    on_main([&](DesktopApp& app) {
      if (app.platform == nullptr) return;
      if (auto window = app.platform->window("main")) ran = static_cast<bool>(window->eval(script));
    });
    return ran;
  }

  void quit() {
    on_main([](DesktopApp& app) {
      if (app.platform != nullptr) app.platform->request_exit(0);
    });
  }

 private:
  AppHandle home_handle() const {
    AppHandle handle;
    handle.version = TAVIK_APP_VERSION;
    handle.env = &home_.env;
    handle.data_dir = home_.app_data;
    handle.executable = TAVIK_EXECUTABLE;
    return handle;
  }

  template <class F>
  void note(F&& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  template <class T>
  std::vector<T> copy(const std::vector<T>& v) {
    std::lock_guard lock(mutex_);
    return v;
  }

  void wrap_wiring(DesktopWiring& wiring) {
    auto page_load = wiring.on_page_load;
    wiring.on_page_load = [this, page_load](DesktopApp& app, const std::string& url, LoadStage stage) {
      note([&] {
        if (stage == LoadStage::Finished) finished_loads_.push_back(url);
      });
      if (page_load) page_load(app, url, stage);
    };
    auto dispatch = wiring.dispatch;
    wiring.dispatch = [this, dispatch](DesktopApp& app, CommandInvocation& call) {
      if (call.command == "desktop_test_report") {
        note([&] { reports_.push_back(call.args); });
        call.resolver->resolve(nullptr);
        return true;
      }
      note([&] { commands_.push_back(call.command); });
      // The answer is noted on its way back to the page.
      auto page = call.resolver;
      call.resolver = std::make_shared<Resolver>([this, page, command = call.command](bool ok, nlohmann::ordered_json value) {
        note([&] { answers_.push_back({command, ok, nlohmann::json::parse(value.dump())}); });
        if (ok) {
          page->resolve(std::move(value));
        } else {
          page->reject_value(std::move(value));
        }
      });
      return dispatch(app, call);
    };
    auto stop_services = wiring.stop_services;
    wiring.stop_services = [this, stop_services](DesktopApp& app) {
      note([&] { loop_ended_ = true; });  // no task of the driver runs from here on
      if (stop_services) stop_services(app);
    };
  }

  static GtkWidget* find_in(GtkWidget* widget, const std::function<bool(GtkWidget*)>& match) {
    if (widget == nullptr) return nullptr;
    if (match(widget)) return widget;
    if (GTK_IS_MENU_ITEM(widget)) {
      if (GtkWidget* found = find_in(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)), match)) return found;
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
      found = find_in(GTK_WIDGET(c->data), match);
    }
    g_list_free(children);
    return found;
  }
  static WebKitWebView* find_web_view(GtkWidget* root) {
    GtkWidget* view = find_in(root, [](GtkWidget* w) { return WEBKIT_IS_WEB_VIEW(w); });
    return view ? WEBKIT_WEB_VIEW(view) : nullptr;
  }
  static GtkWidget* find_menu_item(GtkWidget* root, const std::string& label) {
    return find_in(root, [&](GtkWidget* w) {
      if (!GTK_IS_MENU_ITEM(w)) return false;
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      return text != nullptr && label == text;
    });
  }
  // The toplevel that holds the web view (the tray's menu is a toplevel of its own).
  static GtkWidget* main_gtk_window() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* t = toplevels; t != nullptr && found == nullptr; t = t->next) {
      if (find_web_view(GTK_WIDGET(t->data)) != nullptr) found = GTK_WIDGET(t->data);
    }
    g_list_free(toplevels);
    return found;
  }

  AppHome& home_;
  std::mutex mutex_;
  std::condition_variable changed_;
  DesktopApp* app_ = nullptr;
  bool loop_ended_ = false;
  bool abandoned_ = false;
  std::vector<std::string> finished_loads_;
  std::vector<ServedRequest> served_;
  std::vector<nlohmann::json> reports_;
  std::vector<std::string> commands_;
  std::vector<CommandAnswer> answers_;
  std::vector<std::string> errors_;
};

// The page-side helpers every driver script starts with: report, wait for a condition, find an
// element by its text. A failed step reports its error under the same step name.
inline std::string page_script(const std::string& step, const std::string& body) {
  return "(async () => {\n"
         "  const step = " + nlohmann::json(step).dump() + ";\n"
         "  const bridge = window.__QEN_TAVIK_BRIDGE__;\n"
         "  const report = (o) => bridge.invoke('desktop_test_report', Object.assign({ step }, o));\n"
         "  const until = async (what, pred) => {\n"
         "    const end = Date.now() + 120000;\n"
         "    for (;;) {\n"
         "      const value = pred();\n"
         "      if (value) return value;\n"
         "      if (Date.now() > end) throw new Error('timed out waiting for ' + what);\n"
         "      await new Promise((r) => setTimeout(r, 50));\n"
         "    }\n"
         "  };\n"
         "  const byText = (selector, text) =>\n"
         "    [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);\n"
         "  const violations = () => (window.__tavikTestViolations || []).slice();\n"
         "  try {\n" + body + "\n  } catch (e) {\n"
         "    report({ error: String((e && e.message) || e) });\n"
         "  }\n"
         "})();\n";
}

// Installed at document start: the page's policy violations, kept for the driver's scripts.
inline constexpr const char* kViolationRecorder =
    "window.__tavikTestViolations = [];"
    "document.addEventListener('securitypolicyviolation', (e) => window.__tavikTestViolations.push("
    "{ directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile }));";

}  // namespace tavik::testing
