// The system opener: the browser for addresses, the file manager for files.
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

class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  // Hands an address to the system browser; a failure carries the user sentence.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Shows a file in the file manager.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

}  // namespace tavik
