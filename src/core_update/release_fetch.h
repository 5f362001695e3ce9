// Every request the Core update makes itself: /usr/bin/curl with a fixed argument list, only to
// the three release endpoints (origins are build settings), with the size caps enforced here as
// well as by curl (curl does not enforce --max-filesize on a body without Content-Length). The
// curl child runs in its own process group and is killed as a group when a cap is passed or the
// stop token fires. Blocking; call from worker or background threads. No shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core_update/errors.h"
#include "support/env.h"

namespace tavik {

inline constexpr std::size_t kReleaseListCap = 8'388'608;
inline constexpr std::size_t kManifestCap = 131'072;
inline constexpr std::size_t kSignatureCap = 4'096;
inline constexpr const char* kResponseTooLarge = "response exceeded the configured limit";
inline constexpr const char* kArtifactDownloadFailed = "Core binary download failed";
inline constexpr const char* kInvalidCodeSignature = "Core has an invalid code signature";

// The three origins and the fixed paths under them.
struct ReleaseEndpoints {
  std::string api_origin = TAVIK_RELEASE_API_ORIGIN;
  std::string web_origin = TAVIK_RELEASE_WEB_ORIGIN;
  std::string package_index_origin = TAVIK_PACKAGE_INDEX_ORIGIN;

  std::string release_list_url() const;
  std::string package_index_feed_url() const;
  std::string package_index_project_prefix() const;
  std::string release_download_base() const;
};

// The seams of every fetch: the curl program, the environment it inherits, the stop token that
// ends a running curl, and the endpoints.
struct ReleaseFetchSettings {
  ReleaseEndpoints endpoints;
  std::filesystem::path curl = "/usr/bin/curl";
  const Environment* env = &process_environment();
  std::stop_token stop;
  std::chrono::milliseconds poll_interval{25};
  // curl's --max-time of a lookup fetch and of the artifact download.
  std::chrono::seconds lookup_max_time{30};
  std::chrono::seconds download_max_time{180};
  // How long curl may take to exit once both of its output streams have closed.
  std::chrono::milliseconds exit_wait{30'000};
};

// ---- The curl runner ----

struct CurlRun {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int wait_status = 0;
  bool over_limit = false;  // a cap was passed and the group was killed
  bool stopped = false;     // the stop token ended the run
  // The run ended without curl's own exit status: reading its output failed, waiting for it
  // failed, or it did not exit in time after closing its output. Never a success.
  bool incomplete = false;
};

struct CurlLimits {
  std::size_t stdout_cap = 0;  // standard output is read up to cap + 1 bytes
  // Checked between reads; true ends the run as over the limit (the artifact's growing file).
  std::function<bool()> over_limit;
  // When set, the child may not write files beyond this many bytes (its writes fail past it).
  std::optional<std::uint64_t> file_size_limit;
};

// Runs curl with the arguments (argv[0] excluded), no standard input, the inherited environment.
// Fails with the system error's text when curl cannot be started.
std::expected<CurlRun, std::string> run_curl(const std::vector<std::string>& args, const CurlLimits& limits,
                                             const ReleaseFetchSettings& settings);

// ---- Endpoint rules and fetches ----

std::expected<void, CoreUpdateError> check_release_endpoint(std::string_view url, const ReleaseEndpoints& endpoints);

// The 22 arguments of a lookup fetch.
std::vector<std::string> curl_get_arguments(std::string_view url, std::size_t cap, const ReleaseFetchSettings& settings);
std::expected<std::string, CoreUpdateError> curl_get(std::string_view url, std::size_t cap,
                                                     const ReleaseFetchSettings& settings = {});

// The 18 arguments of the artifact download.
std::vector<std::string> artifact_download_arguments(std::string_view url, const std::filesystem::path& temp,
                                                     std::uint64_t size, const ReleaseFetchSettings& settings = {});
// Downloads to `temp` (which must not exist), then checks the result's length and digest. The
// file never grows past size + 1 bytes; a larger body fails as a failed download.
std::expected<void, CoreUpdateError> download_core_artifact(std::string_view url, const std::filesystem::path& temp,
                                                            std::uint64_t size, std::string_view sha256,
                                                            const ReleaseFetchSettings& settings = {});

// The artifact's signature from url + ".minisig" into temp + ".minisig", under the lookup rules
// with a 4,096-byte cap. A signature the host refuses to serve (an error status) is the
// CandidatePreflight error of an unsigned Core; other failures are ReleaseFeed errors.
std::expected<void, CoreUpdateError> download_core_signature(std::string_view artifact_url,
                                                             const std::filesystem::path& temp,
                                                             const ReleaseFetchSettings& settings = {});
std::filesystem::path signature_path_for(const std::filesystem::path& file);

// Nothing for no error, else the StageFailed error with the system's text.
std::expected<void, CoreUpdateError> stage_error_from_io(const std::error_code& error);

}  // namespace tavik
