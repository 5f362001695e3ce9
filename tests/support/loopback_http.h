// A plain HTTP/1.1 server on 127.0.0.1 for tests that stand in for the maker's site: it records
// each request (method, target, body) and answers every one with the configured status and body.
// One connection at a time, on a thread owned by the server and joined on destruction.
#pragma once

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

class LoopbackHttpServer {
 public:
  LoopbackHttpServer(int status, std::string body);
  ~LoopbackHttpServer();
  std::string origin() const;  // "http://127.0.0.1:<port>"
  std::vector<RecordedRequest> requests() const;

 private:
  void serve(std::stop_token stop);
  int fd_ = -1;
  unsigned port_ = 0;
  int status_;
  std::string body_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::jthread thread_;
};

// Sends raw bytes to 127.0.0.1:port and returns what the peer answered before closing (at most 5 s).
std::string exchange_raw(unsigned port, const std::string& bytes);

}  // namespace tavik::testing
