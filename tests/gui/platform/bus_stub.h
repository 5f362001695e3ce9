// A private session bus for a case (a dbus-daemon on a socket in the case's folder) and a
// service on it served from a thread of its own: what the notifier and tray tests talk to in
// place of a notification daemon or a panel's watcher. Every case runs in a process of its own,
// so a case points the process's session bus at its own.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/child_process.h"
#include "support/test_support.h"

namespace tavik::testing {

// Started on demand, so a case can begin while the bus is not there.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir)
      : socket_(dir / "bus"), address_("unix:path=" + socket_.string()) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    // GLib's shared connection would end the process when the bus goes.
    if (!daemon_) return;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
  }
  bool start() {
    SpawnRequest request;
    request.program = "/usr/bin/dbus-daemon";
    request.argv = {"dbus-daemon", "--nofork", "--config-file=" TAVIK_SOURCE_DIR "/tests/gui/session-bus.conf",
                    "--address=" + address_};
    request.envp = {"PATH=/usr/bin:/bin"};
    request.output = SpawnOutput::Null;
    auto child = ChildProcess::spawn(request);
    if (!child) return false;
    daemon_.emplace(std::move(*child));
    return eventually([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(60));
  }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path socket_;
  std::string address_;
  std::optional<ChildProcess> daemon_;
};

// The description of a service's interface that the tests serve (shared with the tray's
// end-to-end script): tests/gui/tray/fixtures/<name>.xml.
inline std::string bus_interface(const std::string& name) {
  return read_file(std::filesystem::path(TAVIK_SOURCE_DIR) / "tests/gui/tray/fixtures" / (name + ".xml"));
}

// One object with one interface under a well-known name. Each method call is counted; a method
// in `stalled` is taken and never answered, the others get `reply` (nullptr: an empty reply),
// those in `delayed` only after their delay (a slow server; the other calls are still served).
struct StubService {
  std::string name;
  std::string path;
  std::string xml;  // a node with one interface
  std::set<std::string> stalled;
  std::function<GVariant*(const std::string& method)> reply;
  std::function<GVariant*(const std::string& property)> property;
  std::map<std::string, std::chrono::milliseconds> delayed;
};

class StubServer {
 public:
  StubServer(std::string address, StubService service) : address_(std::move(address)), service_(std::move(service)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [&] { return ready_; });
  }
  ~StubServer() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    for (auto* held : held_) g_object_unref(held);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool owned() const { return owned_; }
  // Sends a signal of the service's interface from its object and connection, as the service would.
  void emit(const std::string& signal, GVariant* params = nullptr) {
    struct Emit {
      StubServer* self;
      std::string signal;
      GVariant* params;
    };
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* e = static_cast<Emit*>(data);
          const char* interface = e->self->interface_.c_str();
          if (e->self->bus_) {
            g_dbus_connection_emit_signal(e->self->bus_, nullptr, e->self->service_.path.c_str(), interface,
                                          e->signal.c_str(), e->params, nullptr);
          }
          return G_SOURCE_REMOVE;
        },
        new Emit{this, signal, params ? g_variant_ref_sink(params) : nullptr},
        [](gpointer data) {
          auto* e = static_cast<Emit*>(data);
          if (e->params) g_variant_unref(e->params);
          delete e;
        });
  }
  // Method calls, and property reads as "Get " and the property's name.
  int calls(const std::string& method) {
    std::lock_guard lock(mutex_);
    return calls_[method];
  }

 private:
  void serve() {
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    guint registration = 0;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(service_.xml.c_str(), nullptr);
    bus_ = bus;
    if (bus && node) {
      interface_ = node->interfaces[0]->name;
      static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
      registration = g_dbus_connection_register_object(bus, service_.path.c_str(), node->interfaces[0], &vtable, this,
                                                       nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", service_.name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
      ready_cv_.notify_all();
    }
    g_main_loop_run(loop_);
    bus_ = nullptr;
    if (bus) {
      if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StubServer*>(data);
    {
      std::lock_guard lock(self->mutex_);
      ++self->calls_[method];
      if (self->service_.stalled.contains(method)) {
        self->held_.push_back(invocation);  // never answered
        return;
      }
    }
    GVariant* value = self->service_.reply ? self->service_.reply(method) : nullptr;
    auto delay = self->service_.delayed.find(method);
    if (delay == self->service_.delayed.end()) return g_dbus_method_invocation_return_value(invocation, value);
    struct Later {
      GDBusMethodInvocation* invocation;
      GVariant* value;
    };
    GSource* source = g_timeout_source_new(static_cast<guint>(delay->second.count()));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* later = static_cast<Later*>(data);
          g_dbus_method_invocation_return_value(later->invocation, later->value);
          return G_SOURCE_REMOVE;
        },
        new Later{invocation, value ? g_variant_ref_sink(value) : nullptr},
        [](gpointer data) {
          auto* later = static_cast<Later*>(data);
          if (later->value) g_variant_unref(later->value);
          delete later;
        });
    g_source_attach(source, self->context_);
    g_source_unref(source);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer data) {
    auto* self = static_cast<StubServer*>(data);
    {
      std::lock_guard lock(self->mutex_);
      ++self->calls_["Get " + std::string(name)];
    }
    GVariant* value = self->service_.property ? self->service_.property(name) : nullptr;
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    return value;
  }

  std::string address_;
  StubService service_;
  GDBusConnection* bus_ = nullptr;  // the service's thread only
  std::string interface_;
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::map<std::string, int> calls_;
  std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace tavik::testing
