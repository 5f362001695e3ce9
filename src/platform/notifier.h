// Native notifications.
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

enum class NotificationPermission { Granted, Denied, NotRequested, Unknown, Unavailable };

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual NotificationPermission permission() = 0;
  virtual NotificationPermission request_permission() = 0;
  virtual PlatformResult<> show(const std::string& title, const std::string& body) = 0;
};

}  // namespace tavik
