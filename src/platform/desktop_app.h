// The running application as commands, menus and threads receive it, and its managed state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <typeindex>
#include <unordered_map>

#include "platform/app_handle.h"
#include "platform/threads.h"
#include "platform/worker_group.h"

namespace tavik {

class Platform;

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
// (version, data directory, environment, executable), the platform, the managed state, the
// process arguments, and the owners of its background work: `stop` is requested when the event
// loop ends (handle.stop is its token) and `threads` holds every long-lived thread, joined before
// the platform and the state go. Blocking command tasks run on the platform's pool, shut down then too.
struct DesktopApp {
  AppHandle handle;
  Platform* platform = nullptr;
  StateStore state;
  std::vector<std::string> args;
  std::string cwd;
  std::stop_source stop;
  WorkerGroup threads;

  DesktopApp() = default;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;
};

}  // namespace tavik
