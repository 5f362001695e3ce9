// Who owns the other end of a loopback TCP connection: the socket whose local address is our peer
// and whose remote address is our own end is the daemon's. Asked first of the kernel's socket
// diagnostics (one exact lookup over netlink), else found in its TCP tables (/proc/net/tcp and
// tcp6), which list every socket with its address pair and owner; reading the tables goes through
// `TcpTableReader`.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hook_proxy/daemon_files.h"

namespace tavik::hook_proxy {

// Gives the text of "tcp" or "tcp6", or nothing when the table cannot be read.
using TcpTableReader = std::function<std::optional<std::string>(std::string_view table)>;
TcpTableReader proc_tcp_table_reader();

// The kernel's text for an address ("0100007F:20E5"); IPv4 mapped into IPv6 when asked.
std::string kernel_address_text(const SocketAddress& address, bool map_ipv4_into_ipv6 = false);

// The owner of the entry whose local address is `local_text` and remote address `remote_text`.
std::optional<uid_t> find_socket_owner(std::string_view table_text, std::string_view local_text,
                                       std::string_view remote_text);

// The owner of the other end of the connected socket `fd`, from the tables alone.
std::optional<uid_t> table_socket_owner(int fd, const TcpTableReader& reader);

// The owner of the socket at the other end of the connected socket `fd`.
std::optional<uid_t> peer_socket_owner(int fd, const TcpTableReader& reader);

}  // namespace tavik::hook_proxy
