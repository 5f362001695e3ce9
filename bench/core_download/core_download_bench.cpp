// Downloads and verifies a 256 MiB artifact with download_core_artifact, then runs
// `curl -o` and `sha256sum` on the same address, three times each, and prints the best times and
// their ratio (target: at most 1.2). Each of our rounds also fetches the artifact's prehashed
// signature and checks it and its signing team, as staging does; the growth of this process's
// peak resident memory over the whole download-and-verify is printed (target: at most 16 MiB).
// The artifact streams to disk and is hashed from it, never held.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core_update/release_fetch.h"
#include "core_update/staging.h"
#include "e2e/core_update/release_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace tavik;
  tavik::testing::ReleaseHost host;
  if (!host.ready()) {
    std::fprintf(stderr, "the release host did not start\n");
    return 1;
  }
  constexpr std::uint64_t kSize = 256ull << 20;
  const std::string tag = "v3.0.182";
  const std::string name = core_artifact_name("3.0.182", tavik::testing::kTestTarget);
  const fs::path artifact = host.root() / host.download_path(tag, name).substr(1);
  fs::create_directories(artifact.parent_path());
  {
    std::ofstream out(artifact, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t i = 0; i < kSize >> 20; ++i) {
      for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Signed in blocks, as a release is: nothing here holds the artifact.
  const tavik::testing::TestKey key(3);
  key.sign(artifact, true);
  const MinisignVerifier verifier({key.trusted("BENCHTEAM")});
  CandidateCheckServices checks;
  checks.verifier = &verifier;
  const auto sum = tavik::testing::run_process({"/usr/bin/sha256sum", artifact.string()});
  const std::string digest = sum.out.substr(0, 64);
  const std::string url = host.origin() + host.download_path(tag, name);
  const fs::path temp = host.state() / "bench.partial";
  std::vector<std::string> env;
  for (const auto& e : host.env().entries()) env.push_back(e);

  double ours = 1e9, theirs = 1e9, verify = 1e9;
  const long rss_before = peak_rss_kib();
  for (int round = 0; round < 3; ++round) {
    fs::remove(temp);
    auto start = Clock::now();
    auto ok = download_core_artifact(url, temp, kSize, digest, host.fetch());
    ours = std::min(ours, seconds_since(start));
    if (!ok) {
      std::fprintf(stderr, "download failed: %s\n", describe_core_update_error(ok.error()).c_str());
      return 1;
    }
    start = Clock::now();
    auto verified = download_core_signature(url, temp, host.fetch());
    if (verified) verified = check_candidate_signing_team(temp, "BENCHTEAM", checks);
    verify = std::min(verify, seconds_since(start));
    if (!verified) {
      std::fprintf(stderr, "verification failed: %s\n", describe_core_update_error(verified.error()).c_str());
      return 1;
    }
    fs::remove(temp);
    fs::remove(signature_path_for(temp));
    start = Clock::now();
    auto curl = tavik::testing::run_process({"/usr/bin/curl", "--silent", "--fail", "-o", temp.string(), url}, "", env, 300000);
    auto check = tavik::testing::run_process({"/usr/bin/sha256sum", temp.string()}, "", std::nullopt, 300000);
    theirs = std::min(theirs, seconds_since(start));
    if (curl.exit_code != 0 || check.out.substr(0, 64) != digest) {
      std::fprintf(stderr, "reference download failed\n");
      return 1;
    }
  }
  const long rss_growth = peak_rss_kib() - rss_before;
  fs::remove(temp);
  std::printf("download_core_artifact 256 MiB: %.3f s\n", ours);
  std::printf("curl -o + sha256sum 256 MiB:    %.3f s\n", theirs);
  std::printf("ratio: %.2f (target <= 1.20)\n", ours / theirs);
  std::printf("signature fetch + check of 256 MiB (prehashed): %.3f s\n", verify);
  std::printf("peak resident memory growth, download and verify: %ld KiB (target <= 16384 KiB)\n", rss_growth);
  return 0;
}
