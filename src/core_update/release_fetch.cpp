/*
 * Runs curl as a child process and turns its output and exit status into response bytes, files on
 * disk or typed update errors. Each URL is matched against the configured endpoints before an
 * argument list is built, and run_curl then supervises the child until both pipes close, a limit
 * is passed or the stop token fires. Lookup bodies stay in memory, while the artifact goes
 * straight to a file that is watched as it grows and afterwards checked for type, length and
 * digest. Callers read a CurlRun's flags before its wait status, which means something only when
 * curl ended by itself.
 */
#include "core_update/release_fetch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core_update/bundled.h"
#include "platform/net/https_client.h"
#include "platform/posix/child_process.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStderrKeep = 65'536;
constexpr const char* kFeedAccept = "Accept: application/rss+xml, application/xml;q=0.9, */*;q=0.8";
constexpr const char* kApiAccept = "Accept: application/vnd.github+json";
constexpr const char* kCurlIncomplete = "curl did not finish the request";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Reads what is there, keeping at most `keep` bytes; false at end of file or on a read error.
bool drain(int fd, std::string& into, std::size_t keep) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // One successful read ends the call, so run_curl gets back to its stop and size checks after
    // at most 65,536 bytes.
    if (n > 0) {
      // Bytes beyond `keep` are read and dropped, because leaving them in the pipe would block
      // curl once the pipe is full. With a keep of 4,097 and 4,000 bytes held, a read of 500
      // appends 97.
      std::size_t room = into.size() < keep ? keep - into.size() : 0;
      into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // The pipe is non-blocking and merely empty for now, so the stream still counts as open.
    if (errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

// Asks for one page of up to 100 releases. find_core_release requests no second page, so entries
// beyond it play no part in a lookup.
std::string ReleaseEndpoints::release_list_url() const {
  return api_origin + "/repos/quillbrae/qen-tavik/releases?per_page=100";
}
std::string ReleaseEndpoints::package_index_feed_url() const {
  return package_index_origin + "/rss/project/qen-tavik/releases.xml";
}
// The closing slash matters: scrape_package_index_feed takes the text right after this prefix as
// the version.
std::string ReleaseEndpoints::package_index_project_prefix() const {
  return package_index_origin + "/project/qen-tavik/";
}
// Serves both as the prefix that check_release_endpoint accepts and as the start of the asset
// addresses built by the lookup, so the two cannot drift apart.
std::string ReleaseEndpoints::release_download_base() const {
  return web_origin + "/quillbrae/qen-tavik/releases/download/";
}

std::expected<CurlRun, std::string> run_curl(const std::vector<std::string>& args, const CurlLimits& limits,
                                             const ReleaseFetchSettings& settings) {
  std::vector<std::string> argv{settings.curl.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::spawn({settings.curl.string(), std::move(argv), settings.env->entries(), SpawnOutput::Pipes});
  if (!child) return std::unexpected(errno_text(child.error()));

  if (limits.file_size_limit) {
    // Set before curl can have connected, let alone written; no core file when it passes the limit.
    const rlimit fsize{*limits.file_size_limit, *limits.file_size_limit};
    const rlimit none{0, 0};
    if (::prlimit(child->pid(), RLIMIT_FSIZE, &fsize, nullptr) != 0 ||
        ::prlimit(child->pid(), RLIMIT_CORE, &none, nullptr) != 0) {
      // Saved first, because the calls inside kill_group may overwrite errno.
      const int error = errno;
      child->kill_group();
      return std::unexpected(errno_text(error));
    }
  }
  // wait_status starts at 0 and is filled in only when curl exits by itself, so a killed or
  // timed-out run still shows 0 there.
  CurlRun run;
  // One byte more than the cap is enough to know the cap was passed.
  const std::size_t out_keep = limits.stdout_cap + 1;
  const int out_fd = child->stdout_fd();
  const int err_fd = child->stderr_fd();
  bool out_open = true;
  bool err_open = true;
  // A read on a pipe that turns out to be empty must return at once, or the loop could no longer
  // notice a stop or a passed limit.
  for (int fd : {out_fd, err_fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The longest a silent curl can delay the stop and limit checks, 25 ms by default.
  const int timeout_ms = static_cast<int>(settings.poll_interval.count());
  while (out_open || err_open) {
    if (settings.stop.stop_requested()) {
      run.stopped = true;
      break;
    }
    // The artifact download passes a cap of 0, so there a single byte on standard output already
    // ends the run.
    if (run.stdout_bytes.size() > limits.stdout_cap || (limits.over_limit && limits.over_limit())) {
      run.over_limit = true;
      break;
    }
    // poll skips a negative descriptor, so a stream that has closed does not wake the loop again
    // and again.
    pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      run.incomplete = true;
      break;
    }
    // A timeout or an interrupted poll: go round again for the stop and limit checks.
    if (ready <= 0) continue;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      out_open = drain(out_fd, run.stdout_bytes, out_keep);
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      err_open = drain(err_fd, run.stderr_bytes, kStderrKeep);
    }
  }
  // The loop tests the stop token before the size, so a stop can leave it with too many bytes just
  // read. Both flags are then set, and fetch_body reports the size.
  if (run.stdout_bytes.size() > limits.stdout_cap) run.over_limit = true;
  // curl may write its last block and close its pipes between two turns of the loop, so the
  // watched file is looked at once more.
  if (!run.over_limit && !run.stopped && limits.over_limit && limits.over_limit()) run.over_limit = true;
  // A stream still open with neither flag set means that poll failed, which leaves the run
  // incomplete.
  if (run.over_limit || run.stopped || out_open || err_open) {
    if (!run.over_limit && !run.stopped) run.incomplete = true;
    child->kill_group();
  } else {
    // Both pipes are closed: curl is ending; the wait is bounded only for safety.
    auto waited = child->wait(std::chrono::steady_clock::now() + settings.exit_wait, settings.stop);
    if (waited.end == WaitEnd::Exited) {
      run.wait_status = waited.status;
      // Anything curl left behind in its group goes with it.
      ::kill(-child->pid(), SIGKILL);
    } else {
      run.stopped = waited.end == WaitEnd::Stopped;
      run.incomplete = !run.stopped;
      child->kill_group();
    }
  }
  return run;
}

// The list and feed addresses must match as a whole; release assets need only start with the
// download base, since their tag and name vary.
std::expected<void, CoreUpdateError> check_release_endpoint(std::string_view url, const ReleaseEndpoints& e) {
  const std::string base = e.release_download_base();
  if (url == e.release_list_url() || url == e.package_index_feed_url() || url.starts_with(base)) return {};
  return std::unexpected(CoreUpdateError::untrusted_asset_url());
}

std::vector<std::string> curl_get_arguments(std::string_view url, std::size_t cap, const ReleaseFetchSettings& s) {
  // Picks the Accept header by exact address. Every other lookup, manifests and signatures
  // included, sends the API one.
  const bool feed = url == s.endpoints.package_index_feed_url();
  return {"--fail",        "--silent",  "--show-error",
          "--location",    "--proto",   "=https",
          "--proto-redir", "=https",    "--tlsv1.2",
          "--retry",       "3",         "--retry-delay",
          "1",             "--max-time", std::to_string(s.lookup_max_time.count()),
          "--max-filesize", std::to_string(cap), "--header",
          feed ? kFeedAccept : kApiAccept, "--user-agent", "qen-tavik-desktop",
          std::string(url)};
}

namespace {

// curl's exit status under --fail when the server answered with an error status.
constexpr int kCurlHttpError = 22;

// Keeps the HTTP refusal apart from the error itself, because download_core_signature treats it
// differently from other failures while curl_get drops the distinction.
struct FetchFailure {
  CoreUpdateError error;
  bool http_error = false;  // the server answered, with an error status
};

// The cap is given to curl as --max-filesize and to run_curl as the limit on standard output, so a
// body of undeclared length is bounded as well.
std::expected<std::string, FetchFailure> fetch_body(std::string_view url, std::size_t cap,
                                                    const ReleaseFetchSettings& settings) {
  const auto fail = [](CoreUpdateError error, bool http_error = false) {
    return std::unexpected(FetchFailure{std::move(error), http_error});
  };
  if (auto ok = check_release_endpoint(url, settings.endpoints); !ok) return fail(ok.error());
  auto run = run_curl(curl_get_arguments(url, cap, settings), {cap, {}, {}}, settings);
  if (!run) return fail(CoreUpdateError::release_feed(run.error()));
  // The three flags are tested before the status: a killed curl leaves wait_status at 0, and its
  // cut-off body would otherwise pass as complete.
  if (run->over_limit) return fail(CoreUpdateError::release_feed(kResponseTooLarge));
  if (run->stopped) return fail(CoreUpdateError::release_feed("the request was cancelled"));
  if (run->incomplete) return fail(CoreUpdateError::release_feed(kCurlIncomplete));
  if (run->wait_status != 0) {
    // -1 stands for an end by signal, which has no exit code and so cannot be taken for an HTTP
    // refusal.
    const int exit_code = WIFEXITED(run->wait_status) ? WEXITSTATUS(run->wait_status) : -1;
    std::string detail = summarize_command_output(run->stderr_bytes);
    if (curl_code_unreached(exit_code)) return fail(CoreUpdateError::release_host_unreachable(std::move(detail)));
    return fail(CoreUpdateError::release_feed(std::move(detail)), exit_code == kCurlHttpError);
  }
  return std::move(run->stdout_bytes);
}

}  // namespace

std::expected<std::string, CoreUpdateError> curl_get(std::string_view url, std::size_t cap,
                                                     const ReleaseFetchSettings& settings) {
  auto body = fetch_body(url, cap, settings);
  if (!body) return std::unexpected(std::move(body.error().error));
  return std::move(*body);
}

// Unlike a lookup this has no --retry and no Accept header. The body goes to `temp` through
// --output, which leaves standard output empty.
std::vector<std::string> artifact_download_arguments(std::string_view url, const fs::path& temp, std::uint64_t size,
                                                     const ReleaseFetchSettings& s) {
  return {"--fail",      "--silent",     "--show-error", "--location", "--proto",
          "=https",      "--proto-redir", "=https",      "--tlsv1.2",  "--max-time",
          std::to_string(s.download_max_time.count()), "--max-filesize", std::to_string(size), "--user-agent", "qen-tavik-desktop",
          "--output",    temp.string(),  std::string(url)};
}

std::expected<void, CoreUpdateError> download_core_artifact(std::string_view url, const fs::path& temp,
                                                            std::uint64_t size, std::string_view sha256,
                                                            const ReleaseFetchSettings& settings) {
  if (auto ok = check_release_endpoint(url, settings.endpoints); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  // curl would write over an existing file. One that is refused here is left in place, since this
  // call did not create it.
  if (fs::exists(fs::status(temp, ec))) {
    return std::unexpected(CoreUpdateError::stage_failed("temporary update path already exists"));
  }
  // curl 7.88 lets a body without Content-Length pass --max-filesize: the child's file size limit
  // stops its writes one byte past the size, and the file is watched as well.
  const std::string path = temp.string();
  // The extra byte lets the watch see an oversized body. For a size of 1,000 the file may reach
  // 1,001 bytes, which is more than 1,000 and trips the check; a limit of exactly 1,000 would hide
  // the excess.
  CurlLimits limits{0,
                    [&path, size] {
                      struct stat st{};
                      return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > size;
                    },
                    size + 1};
  auto run = run_curl(artifact_download_arguments(url, temp, size, settings), limits, settings);
  if (!run) return std::unexpected(CoreUpdateError::release_feed(run.error()));
  if (run->over_limit || run->stopped || run->incomplete || run->wait_status != 0) {
    // Clears the path, which would otherwise be refused as already existing on the next attempt. A
    // cancelled download is reported with the same text as a failed one.
    fs::remove(temp, ec);
    return std::unexpected(CoreUpdateError::release_feed(kArtifactDownloadFailed));
  }
  // symlink_status looks at the path itself, so a link at `temp` is not a regular file, and
  // removing it leaves its target alone.
  auto st = fs::symlink_status(temp, ec);
  if (ec) return std::unexpected(CoreUpdateError::stage_failed(ec));
  if (!fs::is_regular_file(st)) {
    fs::remove_all(temp, ec);
    return std::unexpected(CoreUpdateError::integrity_failed());
  }
  return verify_file_digest(temp, sha256, size);
}

fs::path signature_path_for(const fs::path& file) { return fs::path(file.string() + ".minisig"); }

std::expected<void, CoreUpdateError> download_core_signature(std::string_view artifact_url, const fs::path& temp,
                                                             const ReleaseFetchSettings& settings) {
  // The longer address passes through the endpoint check again inside fetch_body.
  auto body = fetch_body(std::string(artifact_url) + ".minisig", kSignatureCap, settings);
  if (!body) {
    // A release host that refuses the signature asset has not published one: the artifact is
    // unsigned, which is a failed check of the candidate, not an unreachable service.
    if (body.error().http_error) return std::unexpected(CoreUpdateError::candidate_preflight(kInvalidCodeSignature));
    return std::unexpected(std::move(body.error().error));
  }
  const fs::path target = signature_path_for(temp);
  // Truncates a signature left by an earlier attempt, whereas an existing artifact file is
  // refused.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(body->data(), static_cast<std::streamsize>(body->size()));
  // Closing flushes the buffer, so a write that fails only then, on a full disk for example, still
  // shows in the stream state tested next.
  out.close();
  if (!out) return std::unexpected(CoreUpdateError::stage_failed("the update signature could not be written"));
  return {};
}

std::expected<void, CoreUpdateError> stage_error_from_io(const std::error_code& error) {
  if (!error) return {};
  return std::unexpected(CoreUpdateError::stage_failed(error.message()));
}

}  // namespace tavik
