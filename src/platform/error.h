// A failure of a platform operation, as a value.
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

namespace tavik {

// A failure of a platform operation: a stable snake_case code and a sentence for the user.
struct PlatformError {
  std::string code;
  std::string message;
};

template <class T = void>
using PlatformResult = std::expected<T, PlatformError>;

PlatformError platform_error(std::string code, std::string message);

}  // namespace tavik
