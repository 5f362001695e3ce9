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
};

}  // namespace tavik
