#include "hook_proxy/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hook_proxy/text.h"

namespace tavik::hook_proxy {
namespace {

std::string hex32(std::uint32_t raw) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", raw);
  return buf;
}

std::string hex16(std::uint16_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", value);
  return buf;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { ::close(fd); return std::nullopt; }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

TcpTableReader proc_tcp_table_reader() {
  return [](std::string_view table) { return read_whole("/proc/net/" + std::string(table)); };
}

std::string kernel_address_text(const SocketAddress& address, bool map_ipv4_into_ipv6) {
  // The kernel prints each 32-bit word of the address as stored, and the port in host order.
  if (address.family() == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&address.storage);
    const std::uint32_t raw = sin->sin_addr.s_addr;
    const std::string port = hex16(ntohs(sin->sin_port));
    if (!map_ipv4_into_ipv6) return hex32(raw) + ":" + port;
    return hex32(0) + hex32(0) + hex32(htonl(0xFFFF)) + hex32(raw) + ":" + port;
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  std::string text;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, sin6->sin6_addr.s6_addr + 4 * i, sizeof word);
    text += hex32(word);
  }
  return text + ":" + hex16(ntohs(sin6->sin6_port));
}

std::optional<uid_t> find_socket_owner(std::string_view table_text, std::string_view local_text,
                                       std::string_view remote_text) {
  std::size_t pos = 0;
  while (pos < table_text.size()) {
    std::size_t end = table_text.find('\n', pos);
    if (end == std::string_view::npos) end = table_text.size();
    const auto fields = split_fields(table_text.substr(pos, end - pos));
    pos = end + 1;
    // sl, local, remote, state, queues, timer, retransmits, uid, ...
    if (fields.size() < 8 || !fields[0].ends_with(':')) continue;
    if (!ascii_iequals(fields[1], local_text) || !ascii_iequals(fields[2], remote_text)) continue;
    uid_t uid = 0;
    const auto uid_field = fields[7];
    const auto res = std::from_chars(uid_field.data(), uid_field.data() + uid_field.size(), uid);
    if (res.ec != std::errc{} || res.ptr != uid_field.data() + uid_field.size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> peer_socket_owner(int fd, const TcpTableReader& reader) {
  SocketAddress local, peer;
  local.length = sizeof local.storage;
  peer.length = sizeof peer.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length) != 0 ||
      local.family() != peer.family()) {
    return std::nullopt;
  }
  if (local.family() == AF_INET) {
    if (auto table = reader("tcp")) {
      if (auto uid = find_socket_owner(*table, kernel_address_text(peer), kernel_address_text(local))) return uid;
    }
    // A daemon on a dual-stack socket sees the IPv4 connection as IPv4 mapped into IPv6.
    if (auto table = reader("tcp6")) {
      return find_socket_owner(*table, kernel_address_text(peer, true), kernel_address_text(local, true));
    }
    return std::nullopt;
  }
  if (local.family() != AF_INET6) return std::nullopt;
  auto table = reader("tcp6");
  if (!table) return std::nullopt;
  return find_socket_owner(*table, kernel_address_text(peer), kernel_address_text(local));
}

}  // namespace tavik::hook_proxy
