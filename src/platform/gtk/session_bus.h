// Reaching the session bus again and again until it answers: under load the first connection
// attempt can fail, and at login the bus can come long after the application. The tray and the
// notifier try again on the schedule of platform/bus_backoff.h, which never gives up, and log the
// quick attempts' failures on standard error (then once that they go on less often) so a user
// reading the log sees why no item or notice appeared.
// Thread-safe; the connection itself is GLib's shared one, so every later user gets it ready.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>

#include "platform/bus_backoff.h"
#include "platform/gtk/gobject_ptr.h"

namespace tavik::gtk {

class SessionBusRetry {
 public:
  explicit SessionBusRetry(std::string who, BusBackoff backoff = {}) : who_(std::move(who)), backoff_(backoff) {}

  // Blocking: the connection, or absent when it failed now or the next attempt is not due yet.
  // Off the main thread only.
  GObjectPtr<GDBusConnection> get_sync();
  // Records a failed attempt: logs it and answers the wait before the next one.
  std::chrono::milliseconds failed(const std::string& reason);
  void succeeded();

 private:
  std::mutex mutex_;
  std::string who_;
  BusBackoff backoff_;
  int failures_ = 0;
  std::chrono::steady_clock::time_point next_at_{};
};

}  // namespace tavik::gtk
