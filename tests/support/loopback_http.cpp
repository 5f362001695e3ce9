/*
 * Serves canned HTTP replies from a background thread on a loopback port that the kernel picks.
 * The constructor has the socket listening before it starts the thread, so a client may connect as
 * soon as it returns. The serve loop takes one connection through accept, read, record, reply and
 * close before it looks at the next. The recorded requests are shared with the test's threads
 * under the mutex, while the status and body are not changed after construction.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tavik::testing {
namespace {

// A request is complete once the blank line and Content-Length further bytes are in: with the
// blank line at offset 60 and a length of 12, that is 60 + 4 + 12 = 76 bytes. Five seconds of
// silence, an end of stream or an error returns whatever has arrived.
std::string read_request(int fd) {
  std::string data;
  char buf[4096];
  while (true) {
    auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      auto pos = data.find("Content-Length:");
      if (pos == std::string::npos) pos = data.find("content-length:");
      // 15 is the length of "Content-Length:", and stoul skips the space after it. A match beyond
      // the head belongs to the body and is ignored.
      if (pos != std::string::npos && pos < head_end) length = std::stoul(data.substr(pos + 15));
      if (data.size() >= head_end + 4 + length) return data;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return data;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(int status, std::string body) : status_(status), body_(std::move(body)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so bind picks a free one and getsockname below reads it back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
    throw std::runtime_error("loopback server: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The loop sees the stop within one 20 ms poll when idle, otherwise after the current
  // connection. The listening socket is closed only after the join because the loop still polls
  // it.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string LoopbackHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string raw = read_request(conn);
    RecordedRequest request;
    auto line_end = raw.find("\r\n");
    auto line = raw.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    request.method = line.substr(0, sp1);
    // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so this takes 2 characters from offset 5:
    // "/a".
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) request.body = raw.substr(head_end + 4);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply goes out, so a client that has its answer will find its request
      // in requests().
      requests_.push_back(request);
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(conn);
  }
}

// Empty input sends nothing and just listens; a failed connect gives an empty answer. The
// five-second wait starts anew for each read.
std::string exchange_raw(unsigned port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[1024];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace tavik::testing
