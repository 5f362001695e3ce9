#include "platform/gtk/notifier.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/session_bus.h"

namespace tavik::gtk {

namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
// A notice whose click could no longer run anything is let go even if the server never closed it.
constexpr std::chrono::seconds kKeepShown{300};

// Where callers wait for the notifier's thread. Shared with the replies in flight rather than
// the whole state, so a reply that is never delivered holds nothing else.
struct Waiters {
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;  // the application is quitting: every wait ends now, new ones at once
};

template <class T>
using Answer = std::function<void(T)>;

struct Shown {
  std::string server;  // the unique bus name that took the notice: only its signals answer it
  guint32 server_id = 0;
  std::function<void(const std::string&, bool)> on_response;
  bool answered = false;  // clicked: the close that follows reports nothing more
  std::chrono::steady_clock::time_point shown_at;
  // What the server sent with ActivationToken just before the click: the window it leads to is
  // raised with it.
  std::string activation_token;
};

// What the notifier's thread owns. Everything but the atomics and the waiters is touched on
// that thread only.
struct State {
  std::string app_name;
  std::string app_icon;  // a file's path or a theme icon's name; empty: none
  std::shared_ptr<GtkMainThread> main;
  NotifierTiming timing;
  SessionBusRetry bus;
  GObjectPtr<GDBusConnection> connection;  // the one the server's signals are subscribed on
  guint signals = 0;
  guint name_watch = 0;
  std::string owner;  // the unique name that holds the server's name now; empty: none
  // Whether each server (by unique name) offers actions: asked once per server, not per notice.
  std::map<std::string, bool> actions_of;
  std::mutex listeners_mutex;  // the listeners are added from any thread
  std::vector<std::function<void()>> listeners;
  std::map<std::string, Shown> shown;
  // Notices whose delivery is in flight; true once withdrawn (a late acceptance is closed again).
  std::map<std::string, bool> in_flight;
  std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
  GObjectPtr<GCancellable> cancel = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::atomic<bool> stopping{false};  // set when the loop has ended: queued work is dropped unrun
  bool ended = false;                 // under waiters->mutex
  State(std::string name, std::shared_ptr<GtkMainThread> main_thread, NotifierTiming t)
      : app_name(std::move(name)), main(std::move(main_thread)), timing(t), bus("notifications", t.bus_backoff) {}
  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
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

// Starts work on the notifier's thread that answers once, now or when a reply comes, and waits
// for the answer within the bound; absent when none came in time or the notifier closed.
template <class T, class F>
std::optional<T> ask_there(const std::shared_ptr<State>& state, std::chrono::milliseconds wait, F start) {
  auto waiters = state->waiters;
  auto slot = std::make_shared<std::optional<T>>();
  {
    std::lock_guard lock(waiters->mutex);
    if (waiters->closed) return std::nullopt;
  }
  Answer<T> answer = [waiters, slot](T value) {
    std::lock_guard lock(waiters->mutex);
    if (!slot->has_value()) *slot = std::move(value);
    waiters->cv.notify_all();
  };
  run_there(*state, [raw = state.get(), start = std::move(start), answer = std::move(answer)]() mutable {
    start(*raw, std::move(answer));
  });
  std::unique_lock lock(waiters->mutex);
  waiters->cv.wait_for(lock, wait, [&] { return slot->has_value() || waiters->closed; });
  return std::move(*slot);
}

// One call to the server with its own time-out; `then` gets the reply, or the error (a time-out,
// no server, a refusal), on the notifier's thread. The reply names the connection that sent it.
using Reply = std::function<void(GDBusMessage* reply, const GError* error)>;

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reply> then(static_cast<Reply*>(data));
  GError* raw = nullptr;
  auto reply = GObjectPtr<GDBusMessage>::adopt(
      g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &raw));
  if (reply && g_dbus_message_to_gerror(reply.get(), &raw)) reply = {};
  GErrorPtr error(raw);
  (*then)(reply.get(), error.get());
}

void call_server(State& state, GDBusConnection* bus, const char* method, GVariant* params,
                 std::chrono::milliseconds timeout, Reply then) {
  auto message = GObjectPtr<GDBusMessage>::adopt(
      g_dbus_message_new_method_call(kServer, kServerPath, kServerInterface, method));
  if (params) g_dbus_message_set_body(message.get(), params);
  g_dbus_connection_send_message_with_reply(bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                            static_cast<int>(timeout.count()), nullptr, state.cancel.get(), on_reply,
                                            new Reply(std::move(then)));
}

bool timed_out(const GError* error) {
  return error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

// The user's answer to a shown notice, once; the caller's callback goes to the main thread.
void answer_notice(State& state, std::map<std::string, Shown>::iterator it, bool clicked) {
  if (it->second.answered) {
    if (!clicked) state.shown.erase(it);  // the close after a click: nothing more can arrive
    return;
  }
  it->second.answered = true;
  auto respond = it->second.on_response;
  const std::string id = it->first;
  std::string token = clicked ? std::move(it->second.activation_token) : std::string();
  if (!clicked) state.shown.erase(it);
  if (!respond) return;
  // Offered first, on the main thread, so the raise the click leads to finds it there.
  (void)state.main->post([main = state.main, respond, id, clicked, token = std::move(token)]() mutable {
    if (!token.empty()) main->activation_tokens().offer(std::move(token));
    respond(id, clicked);
  });
}

void on_server_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                      GVariant* params, gpointer data) {
  auto& state = *static_cast<State*>(data);
  guint32 server_id = 0;
  bool clicked = false;
  if (g_strcmp0(name, "ActivationToken") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const gchar* token = nullptr;
    g_variant_get(params, "(u&s)", &server_id, &token);
    for (auto& [_, shown] : state.shown) {
      if (shown.server_id == server_id && shown.server == (sender ? sender : "")) shown.activation_token = token;
    }
    return;
  }
  if (g_strcmp0(name, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const gchar* key = nullptr;
    g_variant_get(params, "(u&s)", &server_id, &key);
    if (g_strcmp0(key, "default") != 0) return;
    clicked = true;
  } else if (g_strcmp0(name, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &server_id, &reason);
  } else {
    return;
  }
  for (auto it = state.shown.begin(); it != state.shown.end(); ++it) {
    if (it->second.server_id == server_id && it->second.server == (sender ? sender : "")) {
      answer_notice(state, it, clicked);
      return;
    }
  }
}

void unsubscribe(State& state) {
  if (state.connection && state.signals != 0) {
    g_dbus_connection_signal_unsubscribe(state.connection.get(), state.signals);
  }
  state.signals = 0;
  if (state.name_watch != 0) g_bus_unwatch_name(state.name_watch);
  state.name_watch = 0;
  state.owner.clear();
  // A new connection's unique names start over: an answer kept for one may not be another's.
  state.actions_of.clear();
}

void on_server_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto& state = *static_cast<State*>(data);
  if (!owner || state.owner == owner) return;
  state.owner = owner;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(state.listeners_mutex);
    listeners = state.listeners;
  }
  for (auto& listener : listeners) (void)state.main->post(std::move(listener));
}

void on_server_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  state.actions_of.erase(state.owner);
  state.owner.clear();
}

// The bus (with its backoff); the server's signals are subscribed on each new connection.
GDBusConnection* connect_here(State& state) {
  auto bus = state.bus.get_sync();
  if (!bus) return nullptr;
  if (bus.get() != state.connection.get()) {
    unsubscribe(state);
    state.connection = bus;
    state.signals = g_dbus_connection_signal_subscribe(bus.get(), kServer, kServerInterface, nullptr, kServerPath,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_server_signal, &state,
                                                       nullptr);
    // Callbacks on this thread's context: the notifier's.
    state.name_watch = g_bus_watch_name_on_connection(bus.get(), kServer, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      on_server_appeared, on_server_vanished, &state, nullptr);
  }
  return state.connection.get();
}

void probe_here(State& state, Answer<NotificationPermission> answer) {
  GDBusConnection* bus = connect_here(state);
  if (!bus) return answer(NotificationPermission::Unavailable);
  call_server(state, bus, "GetServerInformation", nullptr, state.timing.permission_wait,
              [answer](GDBusMessage* reply, const GError* error) {
                if (reply) return answer(NotificationPermission::Granted);
                answer(timed_out(error) ? NotificationPermission::Unknown : NotificationPermission::Unavailable);
              });
}

void close_at_server(State& state, guint32 server_id) {
  if (!state.connection) return;
  call_server(state, state.connection.get(), "CloseNotification", g_variant_new("(u)", server_id),
              state.timing.delivery_wait, [](GDBusMessage*, const GError*) {});
}

void forget_expired(State& state) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(state.shown, [&](auto& entry) { return now - entry.second.shown_at >= kKeepShown; });
}

void send_notice(State& state, GDBusConnection* bus, const NativeNotice& notice, bool actions,
                 Answer<PlatformResult<>> answer) {
  GVariantBuilder action_list;
  g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
  if (actions) {
    g_variant_builder_add(&action_list, "s", "default");
    g_variant_builder_add(&action_list, "s", "Open");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* params = g_variant_new("(susssasa{sv}i)", state.app_name.c_str(), 0u, state.app_icon.c_str(),
                                   notice.title.c_str(), notice.body.c_str(), &action_list, &hints, -1);
  call_server(state, bus, "Notify", params, state.timing.delivery_wait,
              [&state, id = notice.id, on_response = notice.on_response, answer](GDBusMessage* reply,
                                                                                  const GError* error) {
                auto flight = state.in_flight.find(id);
                const bool withdrawn = flight != state.in_flight.end() && flight->second;
                if (flight != state.in_flight.end()) state.in_flight.erase(flight);
                GVariant* body = reply ? g_dbus_message_get_body(reply) : nullptr;
                if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
                  return answer(std::unexpected(
                      timed_out(error) || (!reply && !error)
                          ? platform_error("notification_not_confirmed", "The notification server did not answer.")
                          : platform_error("notification_failed", "The notification server refused the notice.")));
                }
                guint32 server_id = 0;
                g_variant_get(body, "(u)", &server_id);
                if (withdrawn) {
                  // Taken after its caller gave up: nothing would answer a click, so it goes again.
                  close_at_server(state, server_id);
                  return answer(std::unexpected(
                      platform_error("notification_not_confirmed", "The notification server did not answer.")));
                }
                forget_expired(state);
                const char* sender = g_dbus_message_get_sender(reply);
                state.shown[id] = Shown{sender ? sender : "", server_id, on_response, false,
                                        std::chrono::steady_clock::now()};
                answer({});
              });
}

void show_here(State& state, const NativeNotice& notice, Answer<PlatformResult<>> answer) {
  GDBusConnection* bus = connect_here(state);
  if (!bus) {
    return answer(std::unexpected(platform_error("notifications_unavailable", "No notification server answers.")));
  }
  state.in_flight[notice.id] = false;
  if (!notice.default_action) return send_notice(state, bus, notice, false, std::move(answer));
  if (auto known = state.actions_of.find(state.owner); !state.owner.empty() && known != state.actions_of.end()) {
    return send_notice(state, bus, notice, known->second, std::move(answer));
  }
  call_server(state, bus, "GetCapabilities", nullptr, state.timing.delivery_wait,
              [&state, bus = GObjectPtr<GDBusConnection>::retain(bus), notice, answer](GDBusMessage* reply,
                                                                                       const GError*) {
                auto flight = state.in_flight.find(notice.id);
                if (flight != state.in_flight.end() && flight->second) {
                  state.in_flight.erase(flight);  // withdrawn while the capabilities were asked for
                  return answer(std::unexpected(
                      platform_error("notification_not_confirmed", "The notification server did not answer.")));
                }
                bool actions = false;
                GVariant* body = reply ? g_dbus_message_get_body(reply) : nullptr;
                if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
                  GVariantIter* caps = nullptr;
                  const gchar* cap = nullptr;
                  g_variant_get(body, "(as)", &caps);
                  while (g_variant_iter_next(caps, "&s", &cap)) actions = actions || g_strcmp0(cap, "actions") == 0;
                  g_variant_iter_free(caps);
                  if (const char* sender = g_dbus_message_get_sender(reply)) state.actions_of[sender] = actions;
                }
                send_notice(state, bus.get(), notice, actions, answer);
              });
}

void withdraw_here(State& state, const std::string& id) {
  if (auto flight = state.in_flight.find(id); flight != state.in_flight.end()) {
    flight->second = true;
    return;
  }
  auto it = state.shown.find(id);
  if (it == state.shown.end()) return;
  const guint32 server_id = it->second.server_id;
  state.shown.erase(it);
  close_at_server(state, server_id);
}

class SessionBusNotifier final : public Notifier {
 public:
  SessionBusNotifier(std::shared_ptr<GtkMainThread> main, std::string app_name, std::string app_icon,
                     NotifierTiming timing)
      : timing_(timing), state_(std::make_shared<State>(std::move(app_name), std::move(main), timing)) {
    state_->app_icon = std::move(app_icon);
    auto thread = NamedThread::start({"tavik-notify", 0}, [state = state_] { run_loop(state); });
    if (thread) thread_ = std::move(*thread);
  }
  ~SessionBusNotifier() override {
    close();
    if (!thread_.joinable()) return;
    run_there(*state_, [state = state_] { g_main_loop_quit(state->loop); });
    bool ended;
    {
      std::unique_lock lock(state_->waiters->mutex);
      ended = state_->waiters->cv.wait_for(lock, timing_.stop_wait, [&] { return state_->ended; });
    }
    if (ended) {
      thread_.join();
      return;
    }
    // Only reaching the bus blocks that thread (a bus that accepts the connection and never
    // answers): it is left to finish (the process is ending) rather than holding up the exit.
    (void)new NamedThread(std::move(thread_));
  }

  NotificationPermission permission() override {
    // On the main thread a wait could freeze the window: answered at once, as the system does.
    if (state_->main->is_main_thread() || !thread_.joinable()) return NotificationPermission::Unavailable;
    auto answer = ask_there<NotificationPermission>(state_, timing_.permission_wait, probe_here);
    return answer ? *answer : NotificationPermission::Unknown;
  }
  NotificationPermission request_permission() override { return permission(); }

  PlatformResult<> show(const NativeNotice& notice) override {
    if (!thread_.joinable()) {
      return std::unexpected(platform_error("notifications_unavailable", "No notification server answers."));
    }
    // The delivery's two calls (the server's capabilities, when not known yet, then the notice)
    // each carry their own bound, and the wait covers both: a server that answers each call in
    // time keeps its notice rather than taking it after its caller gave up.
    auto result = ask_there<PlatformResult<>>(
        state_, 2 * timing_.delivery_wait,
        [notice](State& state, Answer<PlatformResult<>> answer) { show_here(state, notice, std::move(answer)); });
    if (!result) {
      return std::unexpected(platform_error("notification_not_confirmed", "The notification server did not answer."));
    }
    return *result;
  }

  void withdraw(const std::string& id) override {
    run_there(*state_, [raw = state_.get(), id] { withdraw_here(*raw, id); });
  }

  void watch_server(std::function<void()> listener) override {
    {
      std::lock_guard lock(state_->listeners_mutex);
      state_->listeners.push_back(std::move(listener));
    }
    // The server's name is watched from the first connection on: made now, so a server that
    // starts before the first notice is seen too.
    run_there(*state_, [raw = state_.get()] { (void)connect_here(*raw); });
  }

  void close() override {
    std::lock_guard lock(state_->waiters->mutex);
    state_->waiters->closed = true;
    state_->waiters->cv.notify_all();
  }

 private:
  // The thread's body: the replies and the server's signals arrive on this loop, which is the
  // thread's default context while it runs.
  static void run_loop(std::shared_ptr<State> state) {
    g_main_context_push_thread_default(state->context);
    g_main_loop_run(state->loop);
    // Work queued behind the quit is let go, and the calls in flight are cancelled: their
    // replies come in (as cancelled) while the context is drained.
    state->stopping.store(true);
    g_cancellable_cancel(state->cancel.get());
    while (g_main_context_iteration(state->context, FALSE)) {
    }
    unsubscribe(*state);
    state->connection = {};
    state->shown.clear();
    state->in_flight.clear();
    g_main_context_pop_thread_default(state->context);
    std::lock_guard lock(state->waiters->mutex);
    state->ended = true;
    state->waiters->cv.notify_all();
  }

  NotifierTiming timing_;
  std::shared_ptr<State> state_;
  NamedThread thread_;
};

}  // namespace

std::unique_ptr<Notifier> make_session_bus_notifier(std::shared_ptr<GtkMainThread> main, std::string app_name,
                                                    std::string app_icon, NotifierTiming timing) {
  return std::make_unique<SessionBusNotifier>(std::move(main), std::move(app_name), std::move(app_icon), timing);
}

}  // namespace tavik::gtk
