#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <memory>
#include <thread>

#include "core/discovery.h"
#include "platform/posix/spawn.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace tavik {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 16'384;

// What the runner and its two readers share. Held by shared_ptr so a reader left to finish on
// its own after a failure never touches freed memory.
struct SharedCounters {
  std::atomic<std::size_t> total{0};
  std::atomic<bool> overflow{false};
};

enum class ReaderEnd { Running, Done, Failed, Died };

struct Reader {
  int fd = -1;
  std::shared_ptr<SharedCounters> counters;
  std::chrono::milliseconds poll{15};
  std::atomic<bool> stop{false};
  std::atomic<ReaderEnd> end{ReaderEnd::Running};
  std::string buffer;
};

void add_saturating(std::atomic<std::size_t>& total, std::size_t n, std::size_t& now) {
  std::size_t current = total.load(std::memory_order_acquire);
  std::size_t next;
  do {
    next = current > std::numeric_limits<std::size_t>::max() - n ? std::numeric_limits<std::size_t>::max()
                                                                   : current + n;
  } while (!total.compare_exchange_weak(current, next, std::memory_order_acq_rel));
  now = next;
}

ReaderEnd drain_pipe(Reader& r) {
  int flags = ::fcntl(r.fd, F_GETFL);
  if (flags < 0) return ReaderEnd::Failed;
  if (!(flags & O_NONBLOCK) && ::fcntl(r.fd, F_SETFL, flags | O_NONBLOCK) != 0) return ReaderEnd::Failed;
  char chunk[kReadChunk];
  while (!r.stop.load(std::memory_order_acquire)) {
    ssize_t n = ::read(r.fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::this_thread::sleep_for(r.poll);
        continue;
      }
      return ReaderEnd::Failed;
    }
    std::size_t total = 0;
    add_saturating(r.counters->total, static_cast<std::size_t>(n), total);
    if (total > kCoreOutputLimit) {
      r.counters->overflow.store(true, std::memory_order_release);
    } else {
      r.buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return ReaderEnd::Done;
}

void reader_body(std::shared_ptr<Reader> r) {
  ReaderEnd end = ReaderEnd::Died;
  try {
    end = drain_pipe(*r);
  } catch (...) {
    end = ReaderEnd::Died;
  }
  ::close(r->fd);
  r->fd = -1;
  r->end.store(end, std::memory_order_release);
}

struct ReaderPair {
  std::shared_ptr<Reader> out;
  std::shared_ptr<Reader> err;
  std::thread out_thread;
  std::thread err_thread;

  ~ReaderPair() {
    // Every path below has already stopped or collected the readers; this only guards exits.
    stop_and_join();
  }
  void stop_and_join() {
    if (out) out->stop.store(true, std::memory_order_release);
    if (err) err->stop.store(true, std::memory_order_release);
    if (out_thread.joinable()) out_thread.join();
    if (err_thread.joinable()) err_thread.join();
  }
};

bool finished(const Reader& r) { return r.end.load(std::memory_order_acquire) != ReaderEnd::Running; }

std::expected<void, CoreError> reader_outcome(const Reader& r) {
  switch (r.end.load(std::memory_order_acquire)) {
    case ReaderEnd::Done:
      return {};
    case ReaderEnd::Died:
      return std::unexpected(CoreError::command_failed("The local Core output reader stopped."));
    default:
      return std::unexpected(CoreError::command_failed(core_action_failure_text()));
  }
}

// Waits for both readers until `deadline`; on success the buffers are the readers' to take.
std::expected<void, CoreError> collect_readers(ReaderPair& readers, Clock::time_point deadline,
                                               std::chrono::milliseconds poll) {
  while (!(finished(*readers.out) && finished(*readers.err))) {
    if (Clock::now() >= deadline) {
      readers.stop_and_join();
      return std::unexpected(CoreError::timeout());
    }
    std::this_thread::sleep_for(poll);
  }
  readers.out_thread.join();
  if (auto ok = reader_outcome(*readers.out); !ok) {
    readers.err_thread.detach();
    return ok;
  }
  readers.err_thread.join();
  return reader_outcome(*readers.err);
}

void kill_core_process_group(pid_t pid, bool& reaped) {
  ::kill(-pid, SIGKILL);
  if (!reaped) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
}

std::optional<std::filesystem::path> own_executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

void set_entry(std::vector<std::string>& entries, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  for (auto& entry : entries) {
    if (entry.starts_with(prefix)) {
      entry = prefix + value;
      return;
    }
  }
  entries.push_back(prefix + value);
}

bool is_mounted_image_path(const std::string& canonical) {
  std::string folded = decode_utf8_lossy(canonical);
  std::replace(folded.begin(), folded.end(), '\\', '/');
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return folded.find("/tmp/.mount_") != std::string::npos || folded.find("/private/tmp/.mount_") != std::string::npos;
}

std::shared_ptr<Reader> make_reader(int fd, const std::shared_ptr<SharedCounters>& counters,
                                    std::chrono::milliseconds poll) {
  auto r = std::make_shared<Reader>();
  r->fd = fd;
  r->counters = counters;
  r->poll = poll;
  return r;
}

}  // namespace

std::string core_action_failure_text() {
  return "Core could not complete the local action. Open diagnostics and use support code core_command_failed.";
}

std::vector<std::string> core_child_environment(const std::filesystem::path& core, const Environment& base,
                                                const std::optional<std::filesystem::path>& self_executable,
                                                const EnvPairs& extra_env) {
  std::vector<std::string> entries = base.entries();
  set_entry(entries, "QEN_TAVIK_DESKTOP", "1");
  std::error_code ec;
  auto canonical = std::filesystem::canonical(core, ec);
  if (!ec && !is_mounted_image_path(canonical.string())) {
    set_entry(entries, "QEN_TAVIK_DESKTOP_RUNTIME_OWNER", canonical.string());
  }
  auto self = self_executable ? self_executable : own_executable();
  if (self) set_entry(entries, "QEN_TAVIK_DESKTOP_HOOK_PROXY", self->string());
  for (const auto& [name, value] : extra_env) set_entry(entries, name, value);
  return entries;
}

std::expected<CoreCommandOutput, CoreError> run_core_command(const std::filesystem::path& core,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds timeout,
                                                             const EnvPairs& extra_env,
                                                             const CoreRunSettings& settings) {
  std::vector<std::string> argv{core.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto envp = core_child_environment(core, *settings.env, settings.self_executable, extra_env);
  auto child = spawn_in_group(core.string(), argv, envp);
  if (!child) return std::unexpected(CoreError::command_failed(core_action_failure_text()));
  pid_t pid = child->pid;
  bool reaped = false;
  const auto poll = settings.timing.poll_interval;
  const auto grace = settings.timing.reader_grace;

  auto counters = std::make_shared<SharedCounters>();
  ReaderPair readers;
  readers.out = make_reader(child->stdout_fd, counters, poll);
  readers.err = make_reader(child->stderr_fd, counters, poll);
  try {
    readers.out_thread = std::thread(reader_body, readers.out);
    readers.err_thread = std::thread(reader_body, readers.err);
  } catch (...) {
    // Without both readers the run cannot go on.
    if (!readers.out_thread.joinable()) ::close(child->stdout_fd);
    if (!readers.err_thread.joinable()) ::close(child->stderr_fd);
    kill_core_process_group(pid, reaped);
    return std::unexpected(CoreError::command_failed(core_action_failure_text()));
  }
  const auto start = Clock::now();

  for (;;) {
    if (counters->overflow.load(std::memory_order_acquire)) {
      kill_core_process_group(pid, reaped);
      (void)collect_readers(readers, Clock::now() + grace, poll);
      return std::unexpected(CoreError::output_too_large());
    }
    int status = 0;
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      reaped = true;
      if (auto ok = collect_readers(readers, start + timeout, poll); !ok) return std::unexpected(ok.error());
      if (counters->overflow.load(std::memory_order_acquire) ||
          readers.out->buffer.size() + readers.err->buffer.size() > kCoreOutputLimit) {
        return std::unexpected(CoreError::output_too_large());
      }
      return CoreCommandOutput{std::move(readers.out->buffer), std::move(readers.err->buffer), status};
    }
    if (waited < 0 && errno != EINTR) {
      reaped = errno == ECHILD;
      kill_core_process_group(pid, reaped);
      (void)collect_readers(readers, Clock::now() + grace, poll);
      return std::unexpected(CoreError::command_failed(core_action_failure_text()));
    }
    if (Clock::now() - start >= timeout || settings.stop.stop_requested()) {
      kill_core_process_group(pid, reaped);
      (void)collect_readers(readers, Clock::now() + grace, poll);
      return std::unexpected(CoreError::timeout());
    }
    std::this_thread::sleep_for(poll);
  }
}

std::expected<CoreCommandOutput, CoreError> run_discovered_core_command(const std::vector<std::string>& args,
                                                                        const AppHandle& app,
                                                                        const CoreRunSettings& settings) {
  auto found = discover_core(app);
  if (!found) return std::unexpected(found.error());
  return run_core_command(found->path, args, settings.timing.discovered_timeout, {}, settings);
}

}  // namespace tavik

namespace tavik {
namespace {

bool is_desktop_refusal(const std::string& stderr_bytes) {
  std::string text(trim_white_space(decode_utf8_lossy(stderr_bytes)));
  if (text.empty()) return false;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (text.find("desktop") == std::string::npos) return false;
  for (const char* refusal : {"invalid choice", "unrecognized arguments", "unrecognized command", "unknown command"}) {
    if (text.find(refusal) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string now_rfc3339(const WallClock& clock) { return format_rfc3339(clock.now(), Rfc3339Precision::Seconds); }

std::expected<void, CoreError> check_supported_core_version(std::string_view version) {
  auto parsed = parse_core_version(version);
  if (!parsed) return std::unexpected(CoreError::unsupported_version("unknown"));
  if (parsed->major != 3) {
    return std::unexpected(CoreError::unsupported_version(std::to_string(parsed->major) + "." +
                                                          std::to_string(parsed->minor) + "." +
                                                          std::to_string(parsed->patch)));
  }
  return {};
}

std::expected<std::string, CoreError> probe_core_version(const std::filesystem::path& core,
                                                         const CoreReadSettings& settings) {
  auto run = run_core_command(core, {"--version"}, settings.version_timeout, {}, settings.run);
  if (!run) return std::unexpected(run.error());
  const auto failed = CoreError::command_failed("Unable to read Core version");
  if (run->status != 0) return std::unexpected(failed);
  std::string text = decode_utf8_lossy(run->stdout_bytes);
  std::string_view rest = trim_white_space(text);
  // The last word: the text after the final run of white space.
  std::size_t cut = rest.size();
  while (cut > 0) {
    auto step = utf8_step(rest, cut - 1);
    // Only single-byte white space can end a word here; wider Unicode spaces stay inside it.
    if (step.length == 1 && is_unicode_white_space(step.scalar)) break;
    --cut;
  }
  std::string word(rest.substr(cut));
  if (word.empty() || !parse_core_version(word)) return std::unexpected(failed);
  return word;
}

std::expected<CoreBootstrap, CoreError> read_core_bootstrap(const std::filesystem::path& core,
                                                            std::chrono::milliseconds timeout,
                                                            const CoreReadSettings& settings) {
  auto run = run_core_command(core, {"desktop", "bootstrap", "--json"}, timeout, {}, settings.run);
  if (!run) return std::unexpected(run.error());
  if (run->status != 0) {
    if (!is_desktop_refusal(run->stderr_bytes)) {
      return std::unexpected(CoreError::command_failed(core_action_failure_text()));
    }
    auto version = probe_core_version(core, settings);
    if (!version) return std::unexpected(CoreError::unsupported_contract());
    return std::unexpected(CoreError::unsupported_version(*version));
  }
  auto record = parse_core_bootstrap(run->stdout_bytes);
  if (!record) return std::unexpected(CoreError::invalid_json("The response did not match the Desktop contract."));
  if (record->schema != kBootstrapSchema) return std::unexpected(CoreError::unsupported_contract());
  if (auto supported = check_supported_core_version(record->core_version); !supported) {
    return std::unexpected(supported.error());
  }
  if (!record->observed_at) record->observed_at = now_rfc3339(*settings.clock);
  return std::move(*record);
}

std::expected<DiscoveredBootstrap, CoreError> bootstrap_discovered_core(const AppHandle& app,
                                                                        std::chrono::milliseconds timeout,
                                                                        const CoreReadSettings& settings) {
  auto found = discover_core(app);
  if (!found) return std::unexpected(found.error());
  auto record = read_core_bootstrap(found->path, timeout, settings);
  if (!record) return std::unexpected(record.error());
  return DiscoveredBootstrap{std::move(*record), std::move(*found)};
}

}  // namespace tavik
