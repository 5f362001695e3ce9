#include "hook_proxy/daemon_exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "hook_proxy/text.h"
#include "support/unique_fd.h"

namespace tavik::hook_proxy {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

ProxyError failure(std::string code, std::string message) {
  return ProxyError{std::move(code), std::move(message)};
}

timespec to_timespec(nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

// The socket stays non-blocking once connected: every read and write waits here against the one
// deadline of the exchange, so a daemon that answers a byte at a time cannot stretch it.
bool wait_until_ready(int fd, short events, steady_clock::time_point deadline, const ExchangeSeams& seams) {
  for (;;) {
    const auto left = deadline - seams.now();
    if (left <= nanoseconds::zero()) return false;
    pollfd p{fd, events, 0};
    const timespec ts = to_timespec(std::chrono::duration_cast<nanoseconds>(left));
    const int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc > 0) return true;  // ready, or an error the next call reports
  }
}

// Connects the non-blocking socket within `timeout`.
bool connect_within(int fd, const SocketAddress& address, nanoseconds timeout) {
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  if (rc != 0 && errno != EINPROGRESS) return false;
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    const timespec ts = to_timespec(timeout);
    do {
      rc = ::ppoll(&p, 1, &ts, nullptr);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return true;
}

// Head and body leave in one call where the socket takes them whole: one system call, and no
// small head segment left waiting for an acknowledgement before the body may follow.
bool send_all(int fd, std::string_view head, std::string_view body, steady_clock::time_point deadline,
              const ExchangeSeams& seams) {
  while (!head.empty() || !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = head.empty() ? parts + 1 : parts;
    message.msg_iovlen = head.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_until_ready(fd, POLLOUT, deadline, seams)) return false;
      continue;
    }
    if (n <= 0) return false;
    auto sent = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  return true;
}

// Reads until the peer closes, at most `cap` bytes; nothing on an error or once the deadline passes.
std::optional<std::string> receive_until_close(int fd, std::size_t cap, steady_clock::time_point deadline,
                                               const ExchangeSeams& seams) {
  std::string data;
  // An answer is a few hundred bytes; a buffer no deeper than the file reads' keeps the stack
  // within pages the process has already touched (each new one is a page fault at every start).
  char buf[16384];
  // The request has only just left, so the answer cannot be there yet: wait for it first rather
  // than spend a read on finding nothing. After data, read on at once (the rest or the close is
  // usually there already).
  if (!wait_until_ready(fd, POLLIN, deadline, seams)) return std::nullopt;
  while (data.size() < cap) {
    const std::size_t want = std::min(sizeof buf, cap - data.size());
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_until_ready(fd, POLLIN, deadline, seams)) return std::nullopt;
      continue;
    }
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// A number's decimal digits in `buf`.
template <typename Number, std::size_t N>
std::string_view decimal(char (&buf)[N], Number value) {
  return std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + N, value).ptr - buf));
}

bool valid_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return false;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (res.ec != std::errc{} || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

steady_clock::time_point monotonic_now_by_system_call() {
  timespec ts{};
  // steady_clock is CLOCK_MONOTONIC, so these time points compare with steady_clock::now()'s.
  if (::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts) != 0) return steady_clock::now();
  return steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec));
}

std::string hook_request_head(const HookRequest& r) {
  char port[8], length[24];
  const std::string_view host = r.host == "::1" ? std::string_view("[::1]") : std::string_view(r.host);
  // Appended piece by piece into one string: no temporary strings, little code, as it runs cold
  // at every hook event.
  const std::string_view pieces[] = {"POST /v1/hooks/", r.harness, " HTTP/1.1\r\nHost: ", host, ":",
                                     decimal(port, r.port),
                                     "\r\nContent-Type: application/json\r\nX-Tavik-Token: ", r.token,
                                     "\r\nContent-Length: ", decimal(length, r.payload.size()),
                                     "\r\nConnection: close\r\n\r\n"};
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  std::string head;
  head.reserve(size);
  for (const auto piece : pieces) head.append(piece);
  return head;
}

std::expected<std::string, ProxyError> post_hook_event_to_daemon(const std::vector<SocketAddress>& addresses,
                                                                 const HookRequest& request, nanoseconds budget,
                                                                 const ExchangeSeams& seams) {
  const auto start = seams.now();
  auto remaining = [&]() -> std::optional<nanoseconds> {
    const auto elapsed = seams.now() - start;
    if (elapsed > budget) return std::nullopt;
    return budget - std::chrono::duration_cast<nanoseconds>(elapsed);
  };
  for (const SocketAddress& address : addresses) {
    auto left = remaining();
    if (!left) return std::unexpected(failure("budget_exhausted", "The daemon did not answer in time."));
    UniqueFd sock(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0 || left->count() == 0 || !connect_within(sock.get(), address, *left)) continue;

    // Connected: no other address is tried from here on.
    left = remaining();
    if (!left || left->count() == 0) {
      return std::unexpected(failure("budget_exhausted", "The daemon did not answer in time."));
    }
    // One deadline for all writing and reading, not a timeout per call: what was left once
    // connected, which ends where the whole budget does.
    const auto deadline = start + budget;
    const auto owner = seams.peer_owner(sock.get());
    if (!owner || *owner != seams.effective_uid()) {
      return std::unexpected(failure("daemon_peer_untrusted", "The daemon's socket does not belong to this user."));
    }
    if (!send_all(sock.get(), hook_request_head(request), request.payload, deadline, seams)) {
      return std::unexpected(failure("daemon_write", "The hook event could not be sent to the daemon."));
    }
    auto bytes = receive_until_close(sock.get(), kMaxResponseBytes + 1, deadline, seams);
    if (!bytes) return std::unexpected(failure("daemon_read", "The daemon's answer could not be read."));
    if (bytes->size() > kMaxResponseBytes) {
      return std::unexpected(failure("daemon_response_too_large", "The daemon's answer is too large."));
    }
    return parse_daemon_http_response(*bytes);
  }
  return std::unexpected(failure("daemon_unreachable", "The daemon could not be reached."));
}

std::expected<std::string, ProxyError> parse_daemon_http_response(std::string_view bytes) {
  const auto bad = [] { return std::unexpected(failure("daemon_response_invalid", "The daemon's answer is not usable.")); };
  if (bytes.size() < 4) return bad();
  const auto sep = bytes.find("\r\n\r\n");
  if (sep == std::string_view::npos) return bad();
  const std::string_view head = bytes.substr(0, sep);
  const std::string_view body = bytes.substr(sep + 4);
  if (body.size() > kMaxResponseBodyBytes || !is_valid_utf8(head)) return bad();

  std::size_t pos = 0;
  bool first = true;
  std::optional<std::uint64_t> content_length;
  while (pos <= head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (first) {
      if (line != "HTTP/1.1 200 OK" && line != "HTTP/1.0 200 OK") return bad();
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return bad();
    const std::string name = ascii_lower(trim_white_space(line.substr(0, colon)));
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    if (name == "transfer-encoding" || name == "content-encoding") {
      if (!ascii_iequals(value, "identity")) return bad();
    } else if (name == "content-length") {
      if (content_length || !valid_content_length(value)) return bad();
      content_length = parse_u64(value);
      if (!content_length) return bad();
    }
  }
  if (content_length && *content_length != body.size()) return bad();
  return std::string(body);
}

}  // namespace tavik::hook_proxy
