// Launch at login.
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
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tavik {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual PlatformResult<> enable() = 0;
  virtual PlatformResult<> disable() = 0;
  virtual PlatformResult<bool> is_enabled() = 0;
  // At start: a registration that names a program no longer there is made again for the program
  // that runs; true when it was. A registration that names no file cannot go stale.
  virtual PlatformResult<bool> renew_if_stale() { return false; }
};

}  // namespace tavik
