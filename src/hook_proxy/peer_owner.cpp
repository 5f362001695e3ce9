/*
 * Finds the uid that owns the far end of a connected TCP socket. Both ends are read from the
 * descriptor and then swapped for the lookup, since our peer's address is the local address of the
 * socket being sought. peer_socket_owner asks netlink first and walks the tables only when that
 * gives no uid, while table_socket_owner goes straight to the tables. A failed system call, an
 * unreadable table and a missing entry all come out as an empty result, so callers cannot tell
 * them apart.
 */
#include "hook_proxy/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hook_proxy/text.h"

namespace tavik::hook_proxy {
namespace {

// Zero-padded upper-case digits keep the width fixed, so the words of an address can be joined
// without separators: 0x7F gives "0000007F".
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

// A run of blanks counts as one separator, so the padding between table columns yields no empty
// fields. The returned views point into the text behind `line` and must not outlive it.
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

// Reads until `read` returns 0 instead of asking for the size first, because files under /proc
// report a size of zero. A failed read drops what was gathered, so a partial table is never
// searched.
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

// Address and port stay in network byte order, as the diagnostics request wants them. An IPv4
// address fills only the first word; the other three keep the zeros of the caller's
// zero-initialised message.
void copy_address(const SocketAddress& a, __be32 (&out)[4], __be16& port) {
  if (a.family() == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&a.storage);
    out[0] = sin->sin_addr.s_addr;
    port = sin->sin_port;
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    std::memcpy(out, sin6->sin6_addr.s6_addr, sizeof out);
    port = sin6->sin6_port;
  }
}

// One exact lookup of the socket whose local end is `peer` and remote end `local`. The kernel
// answers while handling the request, so the reply is read without waiting.
std::optional<uid_t> sock_diag_owner(const SocketAddress& local, const SocketAddress& peer) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  // Netlink takes header and request as one message, so the request has to follow the header
  // directly. The braces zero the fields that are not set below.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up the one socket named by the address pair instead of
  // listing them.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(local.family());
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so no TCP state is excluded.
  message.request.idiag_states = ~0u;
  copy_address(peer, message.request.id.idiag_src, message.request.id.idiag_sport);
  copy_address(local, message.request.id.idiag_dst, message.request.id.idiag_dport);
  // A cookie would tie the request to one already known socket; this value leaves the choice to
  // the addresses and ports.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The port id stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = ::recv(nl, reply, sizeof reply, MSG_DONTWAIT);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    // `n` is tested first, so the header is read only once it has been filled. An error reply
    // carries another message type and is refused, and the length tests make sure a whole
    // inet_diag_msg lies within the received bytes.
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)) && header->nlmsg_len <= static_cast<__u32>(n)) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // A listening socket has no remote port, so comparing both ports keeps one on the same local
      // port from being taken for the connection.
      if (found->id.idiag_sport == message.request.id.idiag_sport &&
          found->id.idiag_dport == message.request.id.idiag_dport) {
        owner = found->idiag_uid;
      }
    }
  }
  ::close(nl);
  return owner;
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
    // The mapped prefix is two zero words and then 0xFFFF in network order, which prints as
    // FFFF0000 on a little-endian machine. The example above becomes
    // 0000000000000000FFFF00000100007F:20E5.
    return hex32(0) + hex32(0) + hex32(htonl(0xFFFF)) + hex32(raw) + ":" + port;
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  std::string text;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    // Copying keeps the stored byte order, which the table's text depends on: on a little-endian
    // machine the last word of ::1 prints as 01000000.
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
    // A last line without a newline is still examined; `pos` then moves past the end and the loop
    // stops.
    if (end == std::string_view::npos) end = table_text.size();
    // The heading line begins with "sl", without a colon, so the test below passes over it as it
    // does over short or empty lines.
    const auto fields = split_fields(table_text.substr(pos, end - pos));
    pos = end + 1;
    // sl, local, remote, state, queues, timer, retransmits, uid, ...
    if (fields.size() < 8 || !fields[0].ends_with(':')) continue;
    if (!ascii_iequals(fields[1], local_text) || !ascii_iequals(fields[2], remote_text)) continue;
    uid_t uid = 0;
    const auto uid_field = fields[7];
    const auto res = std::from_chars(uid_field.data(), uid_field.data() + uid_field.size(), uid);
    // The whole field has to be a number that fits uid_t. A matching line with anything else, such
    // as "1000x", ends the search with nothing instead of trying later lines.
    if (res.ec != std::errc{} || res.ptr != uid_field.data() + uid_field.size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

namespace {

struct SocketEnds {
  SocketAddress local, peer;
};

std::optional<SocketEnds> socket_ends(int fd) {
  SocketEnds ends;
  // The length is input as well as output: it must hold the buffer's capacity before the call, and
  // the kernel replaces it with the address's size.
  ends.local.length = sizeof ends.local.storage;
  ends.peer.length = sizeof ends.peer.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local.storage), &ends.local.length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer.storage), &ends.peer.length) != 0 ||
      ends.local.family() != ends.peer.family() ||
      (ends.local.family() != AF_INET && ends.local.family() != AF_INET6)) {
    return std::nullopt;
  }
  return ends;
}

std::optional<uid_t> owner_from_tables(const SocketEnds& e, const TcpTableReader& reader) {
  if (e.local.family() == AF_INET) {
    if (auto table = reader("tcp")) {
      // A miss here does not end the search; only the tcp6 table below settles it.
      if (auto uid = find_socket_owner(*table, kernel_address_text(e.peer), kernel_address_text(e.local))) return uid;
    }
    // A daemon on a dual-stack socket sees the IPv4 connection as IPv4 mapped into IPv6.
    if (auto table = reader("tcp6")) {
      return find_socket_owner(*table, kernel_address_text(e.peer, true), kernel_address_text(e.local, true));
    }
    return std::nullopt;
  }
  auto table = reader("tcp6");
  if (!table) return std::nullopt;
  return find_socket_owner(*table, kernel_address_text(e.peer), kernel_address_text(e.local));
}

}  // namespace

std::optional<uid_t> table_socket_owner(int fd, const TcpTableReader& reader) {
  const auto ends = socket_ends(fd);
  if (!ends) return std::nullopt;
  return owner_from_tables(*ends, reader);
}

std::optional<uid_t> peer_socket_owner(int fd, const TcpTableReader& reader) {
  const auto ends = socket_ends(fd);
  if (!ends) return std::nullopt;
  // The exact lookup is cheap; walking the tables costs about a millisecond on a large machine
  // and serves only where the diagnostics interface is missing.
  if (auto uid = sock_diag_owner(ends->local, ends->peer)) return uid;
  return owner_from_tables(*ends, reader);
}

}  // namespace tavik::hook_proxy
