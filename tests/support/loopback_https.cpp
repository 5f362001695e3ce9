/*
 * Serves canned replies over TLS on a loopback port, and offers a raw TCP client that can probe
 * how a peer ends a connection. The constructor prepares the TLS context, then the listening
 * socket, then the port number, and starts the thread last because the loop uses all three. Each
 * connection goes through handshake, read, record, reply and shutdown before the next is accepted.
 * The recorded requests are shared with the test's threads under the mutex.
 */
#include "support/loopback_https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <stdexcept>

#include "support/test_ca.h"

namespace tavik::testing {
namespace {

constexpr int kIoTimeoutSeconds = 5;

// SSL_free leaves a descriptor attached with SSL_set_fd open, so serve() closes the connection
// itself.
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Reads until the head and Content-Length bytes of body are in, or until a read fails, and then
// returns what it has. There is no poll before SSL_read because decrypted bytes may already wait
// inside the SSL object while the socket is silent.
std::string read_request(SSL* ssl) {
  std::string data;
  char buf[4096];
  while (true) {
    auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      auto pos = data.find("Content-Length:");
      if (pos == std::string::npos) pos = data.find("content-length:");
      if (pos != std::string::npos && pos < head_end) length = std::stoul(data.substr(pos + 15));
      if (data.size() >= head_end + 4 + length) return data;
    }
    // The socket's receive timeout bounds each read.
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// Continues from the last accepted byte until all is written. A timeout or a client that hung up
// ends it quietly, so callers cannot tell that the reply was cut short.
void write_all(SSL* ssl, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Tolerates incomplete input: an empty string gives three empty fields, and a line without spaces
// becomes the method alone.
RecordedRequest parse_request(const std::string& raw) {
  RecordedRequest request;
  auto line = raw.substr(0, raw.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  request.method = line.substr(0, sp1);
  // Without the check, a missing space would wrap sp1 + 1 round to 0 and copy the whole line into
  // the target. If only the second space is missing, the count is clamped and the target runs to
  // the end of the line.
  if (sp1 != std::string::npos) request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end != std::string::npos) request.body = raw.substr(head_end + 4);
  return request;
}

const TestCertificates& certificates() {
  const auto& made = shared_test_certificates();
  if (!made) throw std::runtime_error("loopback server: the test certificates could not be made");
  return *made;
}

}  // namespace

// Defined here so that the header needs no OpenSSL. The server's destructor must stay below this
// definition, since unique_ptr needs the complete type to delete it. SSL_CTX_free accepts null,
// which covers a context that was never made.
struct LoopbackHttpsServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

LoopbackHttpsServer::LoopbackHttpsServer(int status, std::string body)
    : status_(status), body_(std::move(body)), tls_(std::make_unique<Tls>()) {
  const auto& files = certificates();
  tls_->context = SSL_CTX_new(TLS_server_method());
  // The certificate is loaded before the key, so OpenSSL can refuse a key that does not belong to
  // it.
  if (tls_->context == nullptr ||
      SSL_CTX_use_certificate_chain_file(tls_->context, files.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->context, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("loopback server: the TLS context could not be made");
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when a constructor throws, so the socket is closed by hand here;
  // the context is freed by tls_, which is already a complete member.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
    ::close(fd_);
    throw std::runtime_error("loopback server: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started after port_ is set, because the loop calls origin() to build redirects.
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  // Stop is checked only between connections, so the join may wait for a client still being
  // served.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string LoopbackHttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::filesystem::path LoopbackHttpsServer::ca_file() { return certificates().ca; }

std::vector<RecordedRequest> LoopbackHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpsServer::serve(std::stop_token stop) {
  // OpenSSL writes with write(2): a client that hung up must give EPIPE here, not end the test.
  sigset_t pipe_signal;
  // The mask applies to this thread alone; other threads of the test keep their own handling of
  // SIGPIPE.
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Set before the handshake, so a client that connects and stays silent cannot block
    // SSL_accept, and with it the destructor's join, for good.
    const timeval timeout{kIoTimeoutSeconds, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(tls_->context));
    // A connection whose handshake fails is neither recorded nor answered, so requests() shows
    // only clients that completed TLS.
    if (ssl && SSL_set_fd(ssl.get(), conn) == 1 && SSL_accept(ssl.get()) == 1) {
      RecordedRequest request = parse_request(read_request(ssl.get()));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      // A 3xx points back here, so a client that followed it would be seen asking again.
      const std::string redirect = status_ / 100 == 3 ? "Location: " + origin() + "/elsewhere\r\n" : "";
      write_all(ssl.get(), "HTTP/1.1 " + std::to_string(status_) +
                               " X\r\nContent-Type: application/json\r\n" + redirect + "Content-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
      // Sends the close_notify that marks the end of the TLS stream; the single call does not wait
      // for the client's own.
      SSL_shutdown(ssl.get());
    }
    // The SSL object goes first, while the descriptor it refers to is still open.
    ssl.reset();
    ::close(conn);
  }
}

// Only a recv of 0 sets orderly_end. A reset, five seconds of silence or a failed connect leaves
// it false, and the answer keeps whatever came before.
RawExchange exchange_raw_to_end(unsigned port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  RawExchange result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[1024];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) result.orderly_end = true;
      if (n <= 0) break;
      result.answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

std::string exchange_raw(unsigned port, const std::string& bytes) { return exchange_raw_to_end(port, bytes).answer; }

}  // namespace tavik::testing
