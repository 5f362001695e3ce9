// One running instance per user: an exclusive flock on a lock file and a Unix socket, both in a
// private directory (mode 0700, ours) under $XDG_RUNTIME_DIR. The first launch holds the lock and
// listens; a later launch cannot take the lock, so it sends its arguments and working directory
// over the socket and exits. Each side checks the other's uid with SO_PEERCRED. The callback runs
// on the listener's own thread: post window work to the main thread from it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "support/env.h"

namespace tavik {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  // The launch's activation token (platform/activation.h); empty: none. Sent only when there is
  // one, and a running instance of an earlier version passes over it, so either side may be older.
  std::string activation_token;
};

struct SingleInstanceTiming {
  int connect_attempts = 40;                        // the first instance may still be binding
  std::chrono::milliseconds retry_delay{50};
  std::chrono::milliseconds reply_timeout{5000};    // for the first instance's acknowledgement
};

inline constexpr std::size_t kSecondLaunchMaxBytes = 1 << 20;

// The private directory: $XDG_RUNTIME_DIR/org.qen.tavik.desktop, else
// /tmp/org.qen.tavik.desktop-<uid>. Created 0700; refused when it is a link, not ours, or open to others.
PlatformResult<std::filesystem::path> single_instance_dir(const Environment& env);

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Forwarded {};  // another instance runs and took this launch's arguments
  using Acquired = std::variant<std::unique_ptr<SingleInstance>, Forwarded>;

  static PlatformResult<Acquired> acquire(const std::filesystem::path& dir, const SecondLaunch& self,
                                          std::function<void(SecondLaunch)> on_second,
                                          SingleInstanceTiming timing = {});

 private:
  SingleInstance() = default;
  void serve();
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void(SecondLaunch)> on_second_;
  NamedThread listener_;
};

// The wire form of a forwarded launch, and its strict reading.
std::string encode_second_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_second_launch(std::string_view text);

}  // namespace tavik
