// Shared set-up of the hook-proxy end-to-end tests: a private Core home with the daemon's two
// files, the configuration argument for it, and one run of the real executable.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavik::testing {

class CoreHome {
 public:
  CoreHome() : home_(dir_ / "core") {
    std::filesystem::create_directory(home_);
    ::chmod(home_.c_str(), 0700);
  }
  const std::filesystem::path& path() const { return home_; }
  void write_token(const std::string& token = "tok-123\n", int mode = 0600) const {
    write_file(home_ / "daemon-auth-token", token, mode);
  }
  void write_state(const std::string& host, std::uint16_t port, int mode = 0600) const {
    write_state_text(R"({"host":")" + host + R"(","port":)" + std::to_string(port) + R"(,"pid":4242})", mode);
  }
  // Both daemon files, pointing at a daemon on `host` and `port`.
  void serve(const std::string& host, std::uint16_t port) const {
    write_token();
    write_state(host, port);
  }
  void write_state_text(const std::string& text, int mode = 0600) const {
    write_file(home_ / "daemon-state.json", text, mode);
  }
  std::string config(const std::string& harness = "pi", const std::string& timeout = "4") const {
    const std::string h = home_.string();
    return R"({"python_executable":"/usr/bin/python3","package_root":"/opt/tavik","tavik_home":")" + h +
           R"(","cli_args":["tavik","hook","--tavik-home",")" + h + R"(","--harness",")" + harness +
           R"(","--json"],"harness":")" + harness + R"(","timeout_seconds":)" + timeout +
           R"(,"frozen_launcher":true})";
  }

 private:
  TempDir dir_;
  std::filesystem::path home_;
};

inline ProcessResult run_proxy(const std::string& config, const std::string& payload) {
  return run_process({executable_path().string(), "__tavik-hook-proxy", config}, payload);
}

inline std::string event(const std::string& name) { return R"({"hook_event_name":")" + name + R"("})"; }

inline const std::string kPausedPreToolUse =
    R"({"decision":"deny","reason":"QEN Tavik paused this action because native review was unavailable."})";

}  // namespace tavik::testing
