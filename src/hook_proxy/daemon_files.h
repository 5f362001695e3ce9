// The Core daemon's two files as the hook proxy reads them: the owner-only text read (no symbolic
// link at the last component of the file or its directory, both owned by the effective user, no
// group or other bits, checked again on the opened descriptors), the token rules, the state record
// and the loopback addresses its host names. Never writes, never logs the token.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "hook_proxy/daemon_state.h"
#include "hook_proxy/proxy_error.h"
#include "support/unique_fd.h"

namespace tavik::hook_proxy {

inline constexpr std::size_t kTokenFileLimit = 4096;
inline constexpr std::size_t kStateFileLimit = 65536;

// A directory that must be owned by the effective user with no group or other bits, opened once
// (not through a link at its last component) so that the files read from it are looked up in the
// very directory that was checked.
class OwnerOnlyDirectory {
 public:
  static std::expected<OwnerOnlyDirectory, ProxyError> open(const std::string& path);
  // A regular owner-only file directly inside, not a link; its text trimmed of Unicode white space.
  std::expected<std::string, ProxyError> read_text_file(const char* name, std::size_t limit);

 private:
  OwnerOnlyDirectory() = default;
  std::expected<void, ProxyError> check() const;

  UniqueFd fd_;
  uid_t user_ = 0;
  bool just_checked_ = false;  // checked on opening and nothing read since
};

// The same read for one file by its path.
std::expected<std::string, ProxyError> read_owner_only_text_file(const std::string& path, std::size_t limit);

// Non-empty, ASCII only, no CR or LF.
std::expected<std::string, ProxyError> check_daemon_token(std::string token);

// Host and port of the record (object with each exactly once, or the array [host, port]).
std::expected<DaemonState, ProxyError> parse_daemon_state(std::string_view text);

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// 127.0.0.1, ::1, or both for "localhost" (IPv4 first); empty for any other host.
std::vector<SocketAddress> daemon_socket_addrs(std::string_view host, std::uint16_t port);

// `home` joined with `name` as one more path component.
std::string join_home_path(const std::string& home, std::string_view name);

}  // namespace tavik::hook_proxy
