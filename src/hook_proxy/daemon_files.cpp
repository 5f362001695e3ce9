#include "hook_proxy/daemon_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hook_proxy/strict_json.h"
#include "hook_proxy/text.h"
#include "support/capped_read.h"
#include "support/unique_fd.h"

namespace tavik::hook_proxy {
namespace {

ProxyError refused(std::string code, std::string message) {
  return ProxyError{std::move(code), std::move(message)};
}

bool is_private_to_user(const struct stat& st, uid_t user) {
  return st.st_uid == user && (st.st_mode & 077) == 0;
}

bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct PathParts {
  std::string parent;
  std::string name;
};

std::expected<PathParts, ProxyError> split_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    return std::unexpected(refused("file_path", "The daemon file path has no directory."));
  }
  // The parent without its trailing slashes ("/" for a file at the root), taken whole from the
  // path: g++ 12 reports a string shortened in place and then assigned as overlapping (-Wrestrict).
  std::size_t end = slash;
  while (end > 1 && path[end - 1] == '/') --end;
  return PathParts{end == 0 ? std::string("/") : path.substr(0, end), path.substr(slash + 1)};
}

std::expected<std::string, ProxyError> read_capped(int fd, std::size_t limit) {
  auto data = read_fd_capped(fd, limit);
  if (data) return std::move(*data);
  if (data.error() == CappedReadError::TooLarge) {
    return std::unexpected(refused("file_too_large", "The daemon file is larger than allowed."));
  }
  return std::unexpected(refused("file_read", "The daemon file could not be read."));
}

}  // namespace

std::string join_home_path(const std::string& home, std::string_view name) {
  std::string path = home;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

std::expected<OwnerOnlyDirectory, ProxyError> OwnerOnlyDirectory::open(const std::string& path) {
  std::string dir_path = path;
  // A trailing separator would make the kernel follow a link at the last component.
  while (dir_path.size() > 1 && dir_path.back() == '/') dir_path.pop_back();
  OwnerOnlyDirectory dir;
  dir.fd_.reset(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.fd_.valid()) {
    if (errno == ENOENT) return std::unexpected(refused("file_missing", "The daemon file or its directory is missing."));
    if (errno == ENOTDIR || errno == ELOOP) {
      return std::unexpected(refused("file_kind", "The daemon file or its directory is not of the right kind."));
    }
    return std::unexpected(refused("file_open", "The daemon directory could not be opened."));
  }
  dir.user_ = ::geteuid();
  if (auto checked = dir.check(); !checked) return std::unexpected(checked.error());
  dir.just_checked_ = true;
  return dir;
}

std::expected<void, ProxyError> OwnerOnlyDirectory::check() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(refused("file_open", "The daemon directory could not be read."));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(refused("file_kind", "The daemon file or its directory is not of the right kind."));
  }
  if (!is_private_to_user(st, user_)) {
    return std::unexpected(refused("file_not_private", "The daemon file or its directory is not private."));
  }
  return {};
}

std::expected<std::string, ProxyError> OwnerOnlyDirectory::read_text_file(const char* name, std::size_t limit) {
  // The directory is checked again for each file after the first, as it stands when that file is
  // read (the first follows the check made on opening it).
  if (!just_checked_) {
    if (auto checked = check(); !checked) return std::unexpected(checked.error());
  }
  just_checked_ = false;
  // The name is looked at before it is opened (opening a device or a FIFO may have effects of its
  // own), opened without following a link, and the descriptor checked again so nothing can be
  // swapped in between. Everything goes through the one opened directory.
  struct stat file_st {};
  if (::fstatat(fd_.get(), name, &file_st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(refused("file_missing", "The daemon file or its directory is missing."));
  }
  if (!S_ISREG(file_st.st_mode)) {
    return std::unexpected(refused("file_kind", "The daemon file or its directory is not of the right kind."));
  }
  if (!is_private_to_user(file_st, user_)) {
    return std::unexpected(refused("file_not_private", "The daemon file or its directory is not private."));
  }
  UniqueFd file(::openat(fd_.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return std::unexpected(refused("file_open", "The daemon file could not be opened."));
  struct stat file_fst {};
  if (::fstat(file.get(), &file_fst) != 0 || !same_object(file_st, file_fst) || !S_ISREG(file_fst.st_mode) ||
      !is_private_to_user(file_fst, user_)) {
    return std::unexpected(refused("file_changed", "The daemon file changed while it was being read."));
  }
  auto data = read_capped(file.get(), limit);
  if (!data) return data;
  if (!is_valid_utf8(*data)) return std::unexpected(refused("file_encoding", "The daemon file is not UTF-8 text."));
  return std::string(trim_white_space(*data));
}

std::expected<std::string, ProxyError> read_owner_only_text_file(const std::string& path, std::size_t limit) {
  auto parts = split_path(path);
  if (!parts) return std::unexpected(parts.error());
  auto dir = OwnerOnlyDirectory::open(parts->parent);
  if (!dir) return std::unexpected(dir.error());
  return dir->read_text_file(parts->name.c_str(), limit);
}

std::expected<std::string, ProxyError> check_daemon_token(std::string token) {
  if (token.empty()) return std::unexpected(refused("token_empty", "The daemon token is empty."));
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == '\r' || c == '\n') {
      return std::unexpected(refused("token_invalid", "The daemon token holds characters it may not hold."));
    }
  }
  return token;
}

std::expected<DaemonState, ProxyError> parse_daemon_state(std::string_view text) {
  const auto bad = [] { return std::unexpected(refused("state_invalid", "The daemon state record is invalid.")); };
  const auto top = read_json_top_level(text);
  if (!top) return bad();
  const JsonSpan* host = nullptr;
  const JsonSpan* port = nullptr;
  if (top->kind == JsonKind::object) {
    // Other members may repeat; the two that are used must each be there once.
    for (const auto& member : top->members) {
      const JsonSpan** slot = member.key == "host" ? &host : member.key == "port" ? &port : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return bad();
      *slot = &member.value;
    }
    if (host == nullptr || port == nullptr) return bad();
  } else if (top->kind == JsonKind::array && top->members.size() == 2) {
    host = &top->members[0].value;
    port = &top->members[1].value;
  } else {
    return bad();
  }
  // A port is written as plain digits (no sign, fraction or exponent), at most 65535.
  if (host->kind != JsonKind::string || !json_is_plain_digits(*port) || port->number > 65535) return bad();
  DaemonState state;
  state.host = json_string_value(*host);
  state.port = static_cast<std::uint16_t>(port->number);
  return state;
}

std::vector<SocketAddress> daemon_socket_addrs(std::string_view host, std::uint16_t port) {
  auto v4 = [port] {
    SocketAddress a;
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof(sockaddr_in);
    return a;
  };
  auto v6 = [port] {
    SocketAddress a;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = in6addr_loopback;
    a.length = sizeof(sockaddr_in6);
    return a;
  };
  if (host == "127.0.0.1") return {v4()};
  if (host == "::1") return {v6()};
  if (host == "localhost") return {v4(), v6()};
  return {};
}

}  // namespace tavik::hook_proxy
