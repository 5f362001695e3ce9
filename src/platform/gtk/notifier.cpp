#include "platform/gtk/notifier.h"

#include <libnotify/notify.h>

#include <chrono>
#include <map>

#include "platform/gtk/gobject_ptr.h"

namespace tavik::gtk {

namespace {

// How long a caller waits for the main thread to hand a notice to the server.
constexpr std::chrono::milliseconds kDeliveryWait{3000};
// A notice whose click could no longer run anything is let go even if the server never closed it.
constexpr std::chrono::seconds kKeepShown{300};

struct Shown {
  GObjectPtr<NotifyNotification> notification;
  std::function<void(const std::string&, bool)> on_response;
  bool answered = false;
  std::chrono::steady_clock::time_point shown_at;
};

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(std::shared_ptr<GtkMainThread> main, std::string app_name)
      : main_(std::move(main)), state_(std::make_shared<State>()) {
    state_->app_name = std::move(app_name);
  }
  ~LibnotifyNotifier() override {
    auto state = state_;
    auto drop = [state] {
      for (auto& [_, shown] : state->shown) g_signal_handlers_disconnect_by_data(shown.notification.get(), state.get());
      state->shown.clear();
    };
    if (main_->is_main_thread() || !main_->post(drop)) drop();
  }

  NotificationPermission permission() override {
    auto answer = ask_main_thread<bool>(*main_, [state = state_] { return server_answers(*state); });
    return answer && *answer ? NotificationPermission::Granted : NotificationPermission::Unavailable;
  }
  NotificationPermission request_permission() override { return permission(); }

  PlatformResult<> show(const NativeNotice& notice) override {
    auto result = std::make_shared<std::optional<PlatformResult<>>>();
    auto done = main_->call([state = state_, notice, result] { *result = show_here(state, notice); }, kDeliveryWait);
    if (!done || !result->has_value()) {
      return std::unexpected(platform_error("notification_not_confirmed", "The notification server did not answer."));
    }
    return **result;
  }

  void withdraw(const std::string& id) override {
    (void)main_->post([state = state_, id] {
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
  // Main-thread state: the shown notices by the caller's identifier.
  struct State {
    std::string app_name;
    std::map<std::string, Shown> shown;
  };
  struct Closure {
    std::shared_ptr<State> state;
    std::string id;
  };

  static bool ensure_init(State& state) {
    return notify_is_initted() || notify_init(state.app_name.c_str());
  }
  static bool server_answers(State& state) {
    if (!ensure_init(state)) return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name), g_free(vendor), g_free(version), g_free(spec);
    return ok;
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
    if (respond) respond(id, clicked);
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
    if (!server_answers(*state)) {
      return std::unexpected(platform_error("notifications_unavailable", "No notification server answers."));
    }
    auto notification = GObjectPtr<NotifyNotification>::adopt(
        notify_notification_new(notice.title.c_str(), notice.body.c_str(), nullptr));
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

  std::shared_ptr<GtkMainThread> main_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier(std::shared_ptr<GtkMainThread> main, std::string app_name) {
  return std::make_unique<LibnotifyNotifier>(std::move(main), std::move(app_name));
}

}  // namespace tavik::gtk
