// The loopback release host for the Core update tests: the fixture server (HTTPS on 127.0.0.1,
// a CA made at start), the three origins pointing at it, a curl environment that trusts that CA
// and never uses a proxy, and helpers that publish demo Core releases signed by keys of the run.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "core_update/release_fetch.h"
#include "core_update/release_lookup.h"
#include "platform/posix/child_process.h"
#include <optional>
#include "support/minisign_test_key.h"
#include "support/test_support.h"

namespace tavik::testing {

// Digits come out in lower case with the high half of a byte first, so the byte 0xAF gives "af"
// and a digest is 64 characters long. DownloadKeepsOrRemovesTheTemporaryFileAsItShould upper-cases
// this result to check that letter case does not matter.
inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

inline constexpr const char* kTestTarget = "x86_64-unknown-linux-gnu";

class ReleaseHost {
 public:
  // Both directories exist before the spawn because the script gets their paths as arguments. The
  // constructor does not report a failed start: port_ stays empty then, and ready() answers false,
  // which a test must check before it uses origin().
  ReleaseHost() {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(state());
    const std::string script = (source_dir() / "tests/fixtures/release-host/release_host.py").string();
    auto child = ChildProcess::spawn({"/usr/bin/python3",
                                      {"python3", script, "--root", root().string(), "--state", state().string()},
                                      {"PATH=/usr/bin:/bin"},
                                      SpawnOutput::Null});
    if (child) server_.emplace(std::move(*child));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The port file is the sign that the server is up. The loop looks at the file every 20 ms and
    // gives up after 30 seconds, so a server that dies early cannot hang the test run.
    while (!std::filesystem::exists(state() / "port") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::filesystem::exists(state() / "port") ? read_file(state() / "port") : "";
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("HOME", dir_.path().string());
    // The CA file comes from the server's state directory, so curl accepts the certificate of this
    // run without any change to the machine's own trust store.
    env_.set("CURL_CA_BUNDLE", (state() / "ca.pem").string());
    // curl knows both spellings of this variable, and "*" matches all hosts, so a proxy setting
    // cannot pull the loopback requests away.
    env_.set("NO_PROXY", "*");
    env_.set("no_proxy", "*");
  }
  ~ReleaseHost() {
    // The whole process group is ended, so children of the script go with it. server_ is empty
    // when the spawn failed.
    if (server_) server_->kill_group();
  }
  // The destructor kills the server and fetch() hands out a pointer to env_, so there must be one
  // owner that stays in place.
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  bool ready() const { return !port_.empty(); }
  std::string origin() const { return "https://127.0.0.1:" + port_; }
  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path state() const { return dir_ / "state"; }
  const Environment& env() const { return env_; }

  ReleaseEndpoints endpoints() const { return {origin() + "/api", origin() + "/web", origin() + "/index"}; }
  // The settings hold a pointer to env_, not a copy, so they must not be used after this host is
  // gone. The same holds for the result of lookup().
  ReleaseFetchSettings fetch() const {
    ReleaseFetchSettings s;
    s.endpoints = endpoints();
    s.env = &env_;
    return s;
  }
  ReleaseLookupSettings lookup(std::optional<CoreVersion> bundled = std::nullopt) const {
    ReleaseLookupSettings s;
    s.fetch = fetch();
    s.target = kTestTarget;
    s.bundled_version = std::move(bundled);
    // LookupPrefersAConstructedNewerReleaseAndRetriesOnAListing measures this pause, so both
    // numbers have to change together.
    s.retry_pause = std::chrono::milliseconds(750);
    return s;
  }

  // Writes a file at the raw request path ("/web/..." etc.).
  void put(const std::string& raw_path, const std::string& bytes) const {
    // The leading slash has to go: joining a path with an absolute one would drop root(). "/web/x"
    // becomes "web/x" below root().
    write_file(root() / raw_path.substr(1), bytes, 0644);
  }
  // The table is keyed by request path and written whole, so a call replaces the faults set before
  // it, and an empty object clears them.
  void faults(const nlohmann::json& faults) const { put("/faults.json", faults.dump()); }
  void release_list(const nlohmann::json& list) const {
    put("/api/repos/quillbrae/qen-tavik/releases", list.dump());
  }
  void feed(const std::string& xml) const { put("/index/rss/project/qen-tavik/releases.xml", xml); }

  std::string download_path(const std::string& tag, const std::string& name) const {
    return release_download_url(tag, name, endpoints()).substr(origin().size());
  }

  // A demo Core whose --version prints `version`.
  static std::string demo_core(const std::string& version) {
    return "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo \"qen-tavik " + version + "\"; exit 0; fi\nexit 2\n";
  }

  static nlohmann::ordered_json manifest_for(const std::string& version, const std::string& tag, bool stable,
                                             const std::string& artifact_bytes) {
    // Digest and size are taken from the bytes passed in, so the manifest fits the artifact until
    // an edit changes it.
    nlohmann::ordered_json m;
    m["schema"] = "qen-tavik-core-update.v1";
    m["channel"] = stable ? "stable" : "alpha";
    m["version"] = version;
    m["sourceCommit"] = "0123456789abcdef0123456789abcdef01234567";
    m["sourceTag"] = tag;
    m["target"] = kTestTarget;
    m["artifact"] = core_artifact_name(version, kTestTarget);
    m["sha256"] = sha256_hex(artifact_bytes);
    m["size"] = artifact_bytes.size();
    m["bootstrapSchema"] = "tavik-desktop-bootstrap.v1";
    m["minimumDesktopVersion"] = "3.0.0";
    m["publishedAt"] = "2026-12-01T10:00:00Z";
    return m;
  }

  // Publishes the artifact, its signature by `key` and its manifest in the download area; answers
  // the release list entry. `edit` may change the manifest before it is written.
  template <class Edit = void (*)(nlohmann::ordered_json&)>
  nlohmann::json publish(const std::string& version, const TestKey& key, bool stable = true,
                         Edit edit = [](nlohmann::ordered_json&) {}) const {
    const std::string tag = std::string(release_channel_prefix(stable)) + version;
    const std::string artifact = core_artifact_name(version, kTestTarget);
    const std::string bytes = demo_core(version);
    const auto signing = dir_ / ("sign-" + version);
    // Signing works on a file and leaves the signature beside it as ".minisig". This copy lies
    // outside root(), and just the bytes read back are published.
    write_file(signing, bytes, 0755);
    key.sign(signing);
    put(download_path(tag, artifact), bytes);
    put(download_path(tag, artifact) + ".minisig", read_file(signing.string() + ".minisig"));
    auto manifest = manifest_for(version, tag, stable, bytes);
    // The edit comes after digest and size are set, so it can make the manifest contradict the
    // artifact on purpose.
    edit(manifest);
    put(download_path(tag, artifact + ".json"), manifest.dump());
    return release_entry(version, stable, bytes.size(), static_cast<std::uint64_t>(manifest.dump().size()));
  }

  nlohmann::json release_entry(const std::string& version, bool stable, std::uint64_t size,
                               std::uint64_t manifest_size) const {
    const std::string tag = std::string(release_channel_prefix(stable)) + version;
    const std::string artifact = core_artifact_name(version, kTestTarget);
    // Tests rely on the order of the assets: the artifact is at index 0 and the manifest at index
    // 1, so erase(1) drops the manifest. The signature is published but not listed here.
    return {{"tag_name", tag},
            {"draft", false},
            {"prerelease", !stable},
            {"assets",
             {{{"name", artifact}, {"browser_download_url", release_download_url(tag, artifact, endpoints())},
               {"size", size}},
              {{"name", artifact + ".json"},
               {"browser_download_url", release_download_url(tag, artifact + ".json", endpoints())},
               {"size", manifest_size}}}}};
  }

 private:
  // Declared first and therefore destroyed last, after the server's handle, so the directory
  // outlives the process that uses it.
  TempDir dir_;
  std::optional<ChildProcess> server_;
  std::string port_;
  MapEnvironment env_;
};

}  // namespace tavik::testing
