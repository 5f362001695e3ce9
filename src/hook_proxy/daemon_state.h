// The Core daemon's daemon-state.json, written by the Core and only read here. Every reader reads
// the members it needs and ignores the rest: the hook proxy host and port, the desktop pid and
// package_version (each with its own reader).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavik {

struct DaemonState {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::int64_t> pid;
  std::optional<std::string> package_version;
};

inline constexpr const char* kDaemonStateFileName = "daemon-state.json";
inline constexpr const char* kDaemonAuthTokenFileName = "daemon-auth-token";

}  // namespace tavik
