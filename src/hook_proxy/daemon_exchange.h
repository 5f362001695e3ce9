// One hook event to the loopback Core daemon: a fresh HTTP/1.1 connection per run, the exact
// request, a narrow response check. The whole exchange runs under one budget: connecting gets the
// budget left, then all writing and reading together get what was left once connected (one
// deadline, however the daemon spreads its answer). Before the token is written the socket at the
// other end must belong to this process's effective user.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hook_proxy/daemon_files.h"
#include "hook_proxy/peer_owner.h"
#include "hook_proxy/proxy_error.h"

namespace tavik::hook_proxy {

inline constexpr std::size_t kMaxResponseBytes = 1114112;
inline constexpr std::size_t kMaxResponseBodyBytes = 1048576;

// The monotonic clock read through the system call. The exchange reads the clock a handful of
// times; the C library's fast path would map the kernel's clock pages into the process at every
// start, two page faults that cost more than those few system calls.
std::chrono::steady_clock::time_point monotonic_now_by_system_call();

// The external effects of the exchange, real by default.
struct ExchangeSeams {
  std::function<std::chrono::steady_clock::time_point()> now = monotonic_now_by_system_call;
  // Owner of the socket at the other end of a connected socket; nothing when it cannot be told.
  std::function<std::optional<uid_t>(int fd)> peer_owner = [](int fd) {
    return peer_socket_owner(fd, proc_tcp_table_reader());
  };
  std::function<uid_t()> effective_uid = [] { return ::geteuid(); };
};

struct HookRequest {
  std::string host;  // as in the state file
  std::uint16_t port = 0;
  std::string harness;
  std::string token;
  std::string_view payload;  // the caller's text, sent as it is
};

std::string hook_request_head(const HookRequest& request);

std::expected<std::string, ProxyError> post_hook_event_to_daemon(const std::vector<SocketAddress>& addresses,
                                                                 const HookRequest& request,
                                                                 std::chrono::nanoseconds budget,
                                                                 const ExchangeSeams& seams = {});

std::expected<std::string, ProxyError> parse_daemon_http_response(std::string_view bytes);

}  // namespace tavik::hook_proxy
