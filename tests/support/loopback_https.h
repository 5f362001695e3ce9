// An HTTPS/1.1 server on 127.0.0.1 for tests that stand in for the maker's site: TLS with the
// test run's certificate (support/test_ca.h; clients trust ca_file() through CURL_CA_BUNDLE). It
// records each request (method, target, body) and answers every one with the configured status
// and body (a 3xx with a Location back to the server). One connection at a time, on a thread owned by the server and joined on destruction.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string body;
};

class LoopbackHttpsServer {
 public:
  LoopbackHttpsServer(int status, std::string body);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  std::string origin() const;  // "https://127.0.0.1:<port>"
  std::vector<RecordedRequest> requests() const;
  // The CA that signed the server's certificate (the same for every server of the run).
  static std::filesystem::path ca_file();

 private:
  struct Tls;
  void serve(std::stop_token stop);
  int fd_ = -1;
  unsigned port_ = 0;
  int status_;
  std::string body_;
  std::unique_ptr<Tls> tls_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::jthread thread_;  // last: joined before the members it reads go
};

// Sends raw bytes over plain TCP to 127.0.0.1:port and returns what the peer answered before
// closing (at most 5 s).
std::string exchange_raw(unsigned port, const std::string& bytes);

// The same exchange, telling also whether the peer ended the connection in order (a FIN after
// its answer) rather than resetting it or leaving it open.
struct RawExchange {
  std::string answer;
  bool orderly_end = false;
};
RawExchange exchange_raw_to_end(unsigned port, const std::string& bytes);

}  // namespace tavik::testing
