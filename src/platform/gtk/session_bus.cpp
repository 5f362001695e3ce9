#include "platform/gtk/session_bus.h"

#include <algorithm>
#include <cstdio>

namespace tavik::gtk {

GObjectPtr<GDBusConnection> SessionBusRetry::get_sync() {
  {
    std::lock_guard lock(mutex_);
    if (failures_ >= backoff_.attempts || std::chrono::steady_clock::now() < next_at_) return {};
  }
  GError* raw = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) {
    (void)failed(error ? error.get()->message : "no session bus address");
    return {};
  }
  succeeded();
  return bus;
}

std::optional<std::chrono::milliseconds> SessionBusRetry::failed(const std::string& reason) {
  std::lock_guard lock(mutex_);
  ++failures_;
  if (failures_ >= backoff_.attempts) {
    std::fprintf(stderr, "QEN Tavik Desktop: %s could not connect to the session bus (%s); giving up after %d tries.\n",
                 who_.c_str(), reason.c_str(), failures_);
    return std::nullopt;
  }
  auto wait = std::min(backoff_.cap, backoff_.first * (1 << std::min(failures_ - 1, 16)));
  next_at_ = std::chrono::steady_clock::now() + wait;
  std::fprintf(stderr, "QEN Tavik Desktop: %s could not connect to the session bus (%s); trying again in %lld ms.\n",
               who_.c_str(), reason.c_str(), static_cast<long long>(wait.count()));
  return wait;
}

void SessionBusRetry::succeeded() {
  std::lock_guard lock(mutex_);
  failures_ = 0;
  next_at_ = {};
}

}  // namespace tavik::gtk
