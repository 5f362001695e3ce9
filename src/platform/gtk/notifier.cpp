#include "platform/gtk/notifier.h"

#include <libnotify/notify.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/session_bus.h"

namespace tavik::gtk {

namespace {

// A notice whose click could no longer run anything is let go even if the server never closed it.
constexpr std::chrono::seconds kKeepShown{300};

struct Shown {
  GObjectPtr<NotifyNotification> notification;
  std::function<void(const std::string&, bool)> on_response;
  bool answered = false;
  std::chrono::steady_clock::time_point shown_at;
};

// What the notifier's thread owns. The map is touched on that thread only.
struct State {
  std::string app_name;
  std::string app_icon;
  std::shared_ptr<GtkMainThread> main;
  SessionBusRetry bus{"notifications"};
  std::map<std::string, Shown> shown;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::atomic<bool> stopping{false};  // set when the loop has ended: queued work is dropped unrun
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

struct Closure {
  std::shared_ptr<State> state;
  std::string id;
};

// A value handed from the notifier's thread to a caller that waits with a bound.
template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
};

// Always queued on the notifier's loop, never run by the caller: g_main_context_invoke would run
// it on a caller that finds the context free (before the loop has started, say).
void run_there(State& state, std::function<void()> task) {
  struct Queued {
    State* state;
    std::function<void()> task;
  };
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* queued = static_cast<Queued*>(data);
        if (!queued->state->stopping.load()) queued->task();
        return G_SOURCE_REMOVE;
      },
      new Queued{&state, std::move(task)}, [](gpointer data) { delete static_cast<Queued*>(data); });
  g_source_attach(source, state.context);
  g_source_unref(source);
}

template <class T, class F>
std::optional<T> ask_there(const std::shared_ptr<State>& state, std::chrono::milliseconds wait, F f) {
  auto slot = std::make_shared<Slot<T>>();
  run_there(*state, [slot, f = std::move(f)]() mutable {
    T value = f();
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  slot->cv.wait_for(lock, wait, [&] { return slot->value.has_value(); });
  return std::move(slot->value);
}

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(std::shared_ptr<GtkMainThread> main, std::string app_name, std::string app_icon,
                    NotifierTiming timing)
      : timing_(timing), state_(std::make_shared<State>()) {
    state_->app_name = std::move(app_name);
    state_->app_icon = std::move(app_icon);
    state_->main = std::move(main);
    auto thread = NamedThread::start({"tavik-notify", 0}, [state = state_] { run_loop(state); });
    if (thread) thread_ = std::move(*thread);
  }
  ~LibnotifyNotifier() override {
    if (!thread_.joinable()) return;
    run_there(*state_, [state = state_] { g_main_loop_quit(state->loop); });
    bool ended;
    {
      std::unique_lock lock(state_->mutex);
      ended = state_->ended_cv.wait_for(lock, timing_.stop_wait, [&] { return state_->ended; });
    }
    if (ended) {
      thread_.join();
      return;
    }
    // A library call has no way to be cancelled, and a server that never answers holds it for
    // the bus's own time-out: the thread, which owns everything it touches, is left to finish
    // it (the process is ending) rather than holding up the exit.
    (void)new NamedThread(std::move(thread_));
  }

  NotificationPermission permission() override {
    // On the main thread a wait could freeze the window: answered at once, as the system does.
    if (state_->main->is_main_thread() || !thread_.joinable()) return NotificationPermission::Unavailable;
    auto answer = ask_there<NotificationPermission>(state_, timing_.permission_wait,
                                                    [state = state_, wait = timing_.permission_wait] {
                                                      return probe_server(*state, wait);
                                                    });
    return answer ? *answer : NotificationPermission::Unknown;
  }
  NotificationPermission request_permission() override { return permission(); }

  PlatformResult<> show(const NativeNotice& notice) override {
    if (!thread_.joinable()) {
      return std::unexpected(platform_error("notifications_unavailable", "No notification server answers."));
    }
    auto result = ask_there<PlatformResult<>>(state_, timing_.delivery_wait,
                                              [state = state_, notice] { return show_here(state, notice); });
    if (!result) {
      return std::unexpected(platform_error("notification_not_confirmed", "The notification server did not answer."));
    }
    return *result;
  }

  void withdraw(const std::string& id) override {
    run_there(*state_, [state = state_, id] {
      auto it = state->shown.find(id);
      if (it == state->shown.end()) return;
      auto notification = it->second.notification;
      it->second.answered = true;
      (void)notify_notification_close(notification.get(), nullptr);
      g_signal_handlers_disconnect_by_data(notification.get(), state.get());
      state->shown.erase(id);
    });
  }

 private:
  // The thread's body: the library's proxy is made here, under this thread's default context,
  // so the server's signals (a click, a close) arrive on this loop.
  static void run_loop(std::shared_ptr<State> state) {
    g_main_context_push_thread_default(state->context);
    g_main_loop_run(state->loop);
    // Work queued behind the quit is let go (each holds the state: left queued, it never would).
    state->stopping.store(true);
    while (g_main_context_iteration(state->context, FALSE)) {
    }
    for (auto& [_, shown] : state->shown) g_signal_handlers_disconnect_by_data(shown.notification.get(), state.get());
    state->shown.clear();
    g_main_context_pop_thread_default(state->context);
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->ended_cv.notify_all();
  }

  // The bus first (with its backoff), then the server's own answer within the wait: no answer
  // in time is "unknown", no bus or no server "unavailable".
  static NotificationPermission probe_server(State& state, std::chrono::milliseconds wait) {
    auto bus = state.bus.get_sync();
    if (!bus) return NotificationPermission::Unavailable;
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(wait.count()), nullptr, &raw);
    GErrorPtr error(raw);
    if (reply) {
      g_variant_unref(reply);
      return NotificationPermission::Granted;
    }
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return NotificationPermission::Unknown;
    return NotificationPermission::Unavailable;
  }
  static bool server_offers_actions() {
    GList* caps = notify_get_server_caps();
    bool actions = false;
    for (GList* c = caps; c != nullptr; c = c->next) {
      if (g_strcmp0(static_cast<const char*>(c->data), "actions") == 0) actions = true;
    }
    g_list_free_full(caps, g_free);
    return actions;
  }

  // Called on the notifier's thread; the caller's answer goes to the main thread.
  static void answer(State& state, const std::string& id, bool clicked) {
    auto it = state.shown.find(id);
    if (it == state.shown.end() || it->second.answered) return;
    it->second.answered = true;
    auto respond = it->second.on_response;
    if (!clicked) {
      // Closed: nothing more can arrive for it.
      g_signal_handlers_disconnect_by_data(it->second.notification.get(), &state);
      state.shown.erase(it);
    }
    if (respond) (void)state.main->post([respond, id, clicked] { respond(id, clicked); });
  }
  static void on_default_action(NotifyNotification*, char*, gpointer data) {
    auto* closure = static_cast<Closure*>(data);
    auto state = closure->state;
    answer(*state, closure->id, true);
  }
  static void on_closed(NotifyNotification* notification, gpointer data) {
    auto* state = static_cast<State*>(data);
    for (auto it = state->shown.begin(); it != state->shown.end(); ++it) {
      if (it->second.notification.get() != notification) continue;
      std::string id = it->first;
      if (it->second.answered) {
        g_signal_handlers_disconnect_by_data(notification, state);
        state->shown.erase(it);
      } else {
        answer(*state, id, false);
      }
      return;
    }
  }

  static PlatformResult<> show_here(const std::shared_ptr<State>& state, const NativeNotice& notice) {
    if (!state->bus.get_sync() || !(notify_is_initted() || notify_init(state->app_name.c_str()))) {
      return std::unexpected(platform_error("notifications_unavailable", "No notification server answers."));
    }
    auto notification = GObjectPtr<NotifyNotification>::adopt(
        notify_notification_new(notice.title.c_str(), notice.body.c_str(),
                                state->app_icon.empty() ? nullptr : state->app_icon.c_str()));
    if (!notification) return std::unexpected(platform_error("notification_failed", "The notice could not be built."));
    if (notice.default_action && server_offers_actions()) {
      notify_notification_add_action(notification.get(), "default", "Open", on_default_action,
                                     new Closure{state, notice.id},
                                     [](gpointer data) { delete static_cast<Closure*>(data); });
    }
    g_signal_connect(notification.get(), "closed", G_CALLBACK(on_closed), state.get());
    GError* raw = nullptr;
    if (!notify_notification_show(notification.get(), &raw)) {
      GErrorPtr error(raw);
      g_signal_handlers_disconnect_by_data(notification.get(), state.get());
      return std::unexpected(platform_error("notification_failed", "The notification server refused the notice."));
    }
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(state->shown, [&](auto& entry) {
      if (now - entry.second.shown_at < kKeepShown) return false;
      g_signal_handlers_disconnect_by_data(entry.second.notification.get(), state.get());
      return true;
    });
    state->shown[notice.id] = Shown{notification, notice.on_response, false, now};
    return {};
  }

  NotifierTiming timing_;
  std::shared_ptr<State> state_;
  NamedThread thread_;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier(std::shared_ptr<GtkMainThread> main, std::string app_name,
                                                  std::string app_icon, NotifierTiming timing) {
  return std::make_unique<LibnotifyNotifier>(std::move(main), std::move(app_name), std::move(app_icon), timing);
}

}  // namespace tavik::gtk
