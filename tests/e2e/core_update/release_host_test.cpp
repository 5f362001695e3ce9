/*
 * Runs release lookup, download, staging and discovery against a real HTTPS server on loopback,
 * with curl as the client. A test first publishes files through the host, then sets the faults the
 * server should show, calls the code under test, and checks the result, the error kind and what is
 * left on disk. Faults, published files and the request log are files below the host's root, so
 * they carry over from one step of a test to the next until they are replaced or removed. The
 * staging tests add a data directory with a signed Core in use, whose team the candidate must
 * match.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "core_update/discovery.h"
#include "core_update/release_fetch.h"
#include "core_update/state_file.h"
#include "core_update/release_lookup.h"
#include "core_update/staging.h"
#include "e2e/core_update/release_host.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ReleaseHost;
using testing::TempDir;
using testing::TestKey;
using testing::write_file;
using Kind = CoreUpdateError::Kind;

class ReleaseHostTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with an origin that
  // has no port.
  void SetUp() override { ASSERT_TRUE(host.ready()) << "the release host did not start"; }
  // Counts log lines, so a line that holds the text twice counts once. A missing log counts as 0,
  // which lets a test delete the log to start counting afresh.
  int requests_for(const std::string& needle) const {
    if (!fs::exists(host.root() / "requests.log")) return 0;
    std::ifstream in(host.root() / "requests.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
  ReleaseHost host;
  TempDir work;
};

// This is the path without the query string. It serves both as the file to publish and as the key
// in the fault table.
std::string list_path() { return "/api/repos/quillbrae/qen-tavik/releases"; }

TEST_F(ReleaseHostTest, FetchCapsAndFaults) {
  const auto fetch = host.fetch();
  const std::string list_url = host.endpoints().release_list_url();
  host.put(list_path(), std::string(1000, 'a'));
  EXPECT_EQ(curl_get(list_url, 1000, fetch).value().size(), 1000u);  // exactly the cap
  auto over = curl_get(list_url, 999, fetch);  // announced length: curl itself refuses
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), Kind::ReleaseFeed);

  struct Case {
    nlohmann::json fault;
    std::string detail;  // empty: any curl summary
  };
  // An endless body has no announced length, so it is stopped while it is being read, at the cap
  // of 8192, and gives a detail of its own. The other three end in curl's own failure, whose text
  // may differ between curl versions, so the test asks just for a text that is not empty.
  const Case cases[] = {
      {{{"endless", true}}, kResponseTooLarge},
      {{{"status", 500}}, ""},
      {{{"truncate", 10}}, ""},
      {{{"redirect", "http://127.0.0.1:1/x"}}, ""},
  };
  for (const auto& c : cases) {
    host.faults({{list_path(), c.fault}});
    const auto start = std::chrono::steady_clock::now();
    auto r = curl_get(list_url, 8192, fetch);
    ASSERT_FALSE(r.has_value()) << c.fault.dump();
    EXPECT_EQ(r.error().kind(), Kind::ReleaseFeed);
    if (!c.detail.empty()) { EXPECT_EQ(r.error().detail(), c.detail); }
    else EXPECT_FALSE(r.error().detail().empty()) << c.fault.dump();
    // The endless body would hold the test for ever if the cap did not end the transfer, so the
    // time is checked as well as the error.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.fault.dump();
  }
  // The port is part of the origin: the address is the host's own, but port 1 is not among its
  // endpoints. The kind differs from ReleaseFeed, which stands for a fetch that was tried and
  // failed.
  EXPECT_EQ(curl_get("https://127.0.0.1:1/elsewhere", 10, fetch).error().kind(), Kind::UntrustedAssetUrl);
}

// Only a host that gave no answer at all is one that could not be reached: a name that does not
// resolve, a port that refuses; a host that answered with an error was reached.
TEST_F(ReleaseHostTest, AHostThatDoesNotAnswerIsToldApartFromOneThatAnswered) {
  const int port = testing::closed_loopback_port();
  // A result of 0 means that no port was found, and the first case would then prove nothing.
  ASSERT_NE(port, 0);
  struct Case {
    std::string origin;
    bool answered;
  };
  host.put(list_path(), "[]");
  host.faults({{list_path(), {{"status", 500}}}});
  // The top-level name "invalid" is reserved, so the second case cannot resolve on any correctly
  // set up network. The third case reaches the running host and gets the status 500 set above.
  const Case cases[] = {
      {"https://127.0.0.1:" + std::to_string(port), false},
      {"https://tavik-release-host.invalid", false},
      {host.endpoints().api_origin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto fetch = host.fetch();
    // The origin is changed in the settings and the URL is built from them, so the two agree. A
    // foreign URL with unchanged settings would end as UntrustedAssetUrl before any connection, as
    // FetchCapsAndFaults shows.
    fetch.endpoints.api_origin = c.origin;
    auto r = curl_get(fetch.endpoints.release_list_url(), 100, fetch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::ReleaseFeed);
    EXPECT_EQ(r.error().host_unreachable(), !c.answered) << r.error().detail();
  }
}

TEST_F(ReleaseHostTest, SlowBodyEndsAtTheTimeLimit) {
  auto fetch = host.fetch();
  // The limit is cut to one second so that the slow answer outlasts it. The body "[]" is well
  // within the cap of 100, so time is what ends this fetch.
  fetch.lookup_max_time = std::chrono::seconds(1);
  host.put(list_path(), "[]");
  host.faults({{list_path(), {{"slow", 3}}}});
  auto r = curl_get(host.endpoints().release_list_url(), 100, fetch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::ReleaseFeed);
}

// A curl that prints a body, closes its output and then does not exit: the run ends at the exit
// wait without curl's exit status, which is a failed fetch, never the body as a success.
TEST_F(ReleaseHostTest, ACurlThatDoesNotExitAfterItsOutputFails) {
  const fs::path fake = work / "curl";
  // Closing both streams gives the reader the end of the output while the process sleeps on for 30
  // seconds. This splits "output finished" from "process finished", and the exit wait of 300 ms
  // below applies to the second.
  write_file(fake, "#!/bin/sh\nprintf body\nexec >&- 2>&-\nsleep 30\n", 0755);
  auto fetch = host.fetch();
  fetch.curl = fake;
  fetch.exit_wait = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto got = curl_get(host.endpoints().release_list_url(), 100, fetch);
  ASSERT_FALSE(got.has_value()) << "the body counted as a success: " << *got;
  EXPECT_EQ(got.error().kind(), Kind::ReleaseFeed);

  const fs::path temp = work / "c.partial";
  // The URL has to lie below the download base to get past the origin check. The file "x" need not
  // exist, because the fake curl asks no server.
  const std::string url = host.endpoints().release_download_base() + "v3.0.182/x";
  // The fake writes to its 17th argument, which is where the download passes the output path. A
  // change to the order or number of curl's arguments there must be followed here. The braces are
  // needed, since the shell reads $17 as $1 followed by a 7.
  write_file(fake, "#!/bin/sh\nprintf body > \"${17}\"\nexec >&- 2>&-\nsleep 30\n", 0755);
  // Size 4 and the digest both fit "body", so the file itself is right and the missing exit status
  // is the one reason left for the failure.
  auto downloaded = download_core_artifact(url, temp, 4, testing::sha256_hex("body"), fetch);
  ASSERT_FALSE(downloaded.has_value()) << "the download counted as a success";
  EXPECT_EQ(downloaded.error().detail(), kArtifactDownloadFailed);
  EXPECT_FALSE(fs::exists(temp));
  // The clock started before the first fetch, so the limit covers both runs. Waiting for even one
  // of the 30-second sleeps would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ReleaseHostTest, LookupPrefersAConstructedNewerReleaseAndRetriesOnAListing) {
  TestKey key(1);
  auto complete = host.publish("3.0.181", key);
  auto partial = host.publish("3.0.182", key);
  partial["assets"].erase(1);  // the list shows 3.0.182 without its manifest
  // Two entries must not win although their versions are higher: 3.0.190 is marked as a
  // prerelease, and 3.1.0 has an empty asset list. Neither may show up as a newer listing either.
  host.release_list({partial, complete, {{"tag_name", "v3.0.190"}, {"prerelease", true}},
                     {{"tag_name", "v3.1.0"}, {"assets", nlohmann::json::array()}}});
  auto found = find_core_release_with_retry(true, host.lookup(parse_core_version("3.0.193")));
  ASSERT_TRUE(found.has_value()) << describe_core_update_error(found.error());
  EXPECT_EQ(found->release.version, "3.0.182");
  // The list entry carries the real size of the artifact, so a size of 0 shows that this release
  // was put together from its version and not read from the list.
  EXPECT_EQ(found->release.artifact.size, 0u);
  EXPECT_EQ(found->release.newer_listing, std::nullopt);

  // Without the constructed manifest the complete release wins, with 3.0.182 as a newer listing,
  // and the lookup asks once more after its pause.
  fs::remove(host.root() / host.download_path("v3.0.182", core_manifest_name("3.0.182", testing::kTestTarget)).substr(1));
  // The first lookup has already been logged. Without this the count at the end would include its
  // requests.
  fs::remove(host.root() / "requests.log");
  const auto start = std::chrono::steady_clock::now();
  found = find_core_release_with_retry(true, host.lookup(parse_core_version("3.0.193")));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->release.version, "3.0.181");
  EXPECT_EQ(found->release.newer_listing, "3.0.182");
  // The lower bound is the retry pause that lookup() sets. A lookup that did not repeat, or
  // repeated at once, would finish sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(750));
  // One request for the list comes from the first attempt and one from the repeat. The query
  // string in the text keeps other requests out of the count.
  EXPECT_EQ(requests_for("/releases?per_page=100"), 2);
}

TEST_F(ReleaseHostTest, LookupFallsBackToTheFeedAndReportsWhatIsMissing) {
  TestKey key(1);
  // The list entry is dropped on purpose: the list answers 503 here, so the version can be learnt
  // from the feed alone.
  host.publish("3.0.184", key);
  host.faults({{list_path(), {{"status", 503}}}});
  const std::string prefix = host.endpoints().package_index_project_prefix();
  // The same version stands in the link and in the guid, so the feed reader meets it twice and
  // must still settle on one release.
  host.feed("<rss><link>" + prefix + "3.0.184/</link><guid>" + prefix + "3.0.184/</guid></rss>");
  auto found = find_core_release(true, host.lookup());
  ASSERT_TRUE(found.has_value()) << describe_core_update_error(found.error());
  EXPECT_EQ(found->release.version, "3.0.184");

  // The list still answers 503, so now both sources fail and the lookup reports the feed as the
  // error.
  host.feed("");
  auto failed = find_core_release(true, host.lookup());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Kind::ReleaseFeed);

  // With the faults cleared, the empty list is a proper answer that names no release. That gives
  // MissingAssets, unlike the failed sources above.
  host.faults(nlohmann::json::object());
  host.release_list(nlohmann::json::array());
  EXPECT_EQ(find_core_release(true, host.lookup()).error().kind(), Kind::MissingAssets);

  // A manifest over 128 KiB does not count as published.
  auto entry = host.publish("3.0.185", key, true, [](nlohmann::ordered_json& m) { m["pad"] = std::string(131072, 'p'); });
  // The padding alone is 128 * 1024 = 131072 characters, so the remaining fields push the manifest
  // over the limit. The list does name a release this time, and the error is ReleaseFeed, not
  // MissingAssets.
  host.release_list(nlohmann::json::array({entry}));
  EXPECT_EQ(find_core_release(true, host.lookup()).error().kind(), Kind::ReleaseFeed);
}

TEST_F(ReleaseHostTest, DownloadKeepsOrRemovesTheTemporaryFileAsItShould) {
  TestKey key(1);
  host.publish("3.0.182", key);
  const std::string name = core_artifact_name("3.0.182", testing::kTestTarget);
  const std::string url = host.origin() + host.download_path("v3.0.182", name);
  const std::string bytes = ReleaseHost::demo_core("3.0.182");
  const std::string digest = testing::sha256_hex(bytes);
  const auto temp = work / "a.partial";

  ASSERT_TRUE(download_core_artifact(url, temp, bytes.size(), digest, host.fetch()).has_value());
  EXPECT_EQ(read_file(temp), bytes);
  // The download refuses a path that is taken, even by a file with the right content. This is why
  // the test removes the file before it goes on.
  EXPECT_EQ(download_core_artifact(url, temp, bytes.size(), digest, host.fetch()).error().detail(),
            "temporary update path already exists");
  fs::remove(temp);

  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(download_core_artifact(url, temp, bytes.size(), upper, host.fetch()).has_value());
  fs::remove(temp);

  // Wrong digest or a short file: the file stays for the caller.
  EXPECT_EQ(download_core_artifact(url, temp, bytes.size(), std::string(64, '0'), host.fetch()).error().kind(),
            Kind::IntegrityFailed);
  EXPECT_TRUE(fs::exists(temp));
  fs::remove(temp);
  // The digest is correct here, so the length decides: the server sends one byte fewer than the
  // caller asked for.
  EXPECT_EQ(download_core_artifact(url, temp, bytes.size() + 1, digest, host.fetch()).error().kind(),
            Kind::IntegrityFailed);
  fs::remove(temp);

  // Failed transfers: removed, and an endless body never grows the file past size + 1.
  const nlohmann::json faults[] = {{{"status", 404}}, {{"endless", true}}, {{"redirect", "http://127.0.0.1:1/"}}};
  // No removal is needed between the passes, because a failed transfer leaves no file. If one did
  // stay behind, the next pass would fail on the taken path and not on its fault.
  for (const auto& fault : faults) {
    host.faults({{host.download_path("v3.0.182", name), fault}});
    auto r = download_core_artifact(url, temp, bytes.size(), digest, host.fetch());
    ASSERT_FALSE(r.has_value()) << fault.dump();
    EXPECT_EQ(r.error().kind(), Kind::ReleaseFeed);
    EXPECT_EQ(r.error().detail(), kArtifactDownloadFailed);
    EXPECT_FALSE(fs::exists(temp)) << fault.dump();
  }
  EXPECT_EQ(download_core_artifact("https://127.0.0.1:1/x", temp, 1, digest, host.fetch()).error().kind(),
            Kind::UntrustedAssetUrl);
}

TEST_F(ReleaseHostTest, EndlessDownloadStopsAtTheSizeLimit) {
  TestKey key(1);
  host.publish("3.0.182", key);
  const std::string path = host.download_path("v3.0.182", core_artifact_name("3.0.182", testing::kTestTarget));
  host.faults({{path, {{"endless", true}}}});
  const auto temp = work / "b.partial";
  // The watcher writes this and the test reads it after join(), so the two threads do not touch it
  // at the same time.
  std::uint64_t largest = 0;
  // The file is measured while it grows, because a failed download removes it and its size cannot
  // be read afterwards. A stat that fails, before the file exists or after it is gone, leaves the
  // largest value as it was.
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      struct stat st{};
      if (::stat(temp.c_str(), &st) == 0) largest = std::max<std::uint64_t>(largest, st.st_size);
    }
  });
  // The digest plays no part, since an endless body cannot finish. The size of 4096 is what stops
  // it.
  auto r = download_core_artifact(host.origin() + path, temp, 4096, std::string(64, '0'), host.fetch());
  watcher.request_stop();
  watcher.join();
  ASSERT_FALSE(r.has_value());
  // 4097 is the size plus one: a single byte too many is enough to tell that the body is too long.
  EXPECT_LE(largest, 4097u);
}

// ---- Staging against the host ----

// The verifier of the run, counting how often each file's signature is read.
class CountingVerifier final : public SignatureVerifier {
 public:
  // The real verifier is held by reference and must outlive this one.
  explicit CountingVerifier(const SignatureVerifier& real) : real_(real) {}
  bool verify(const fs::path& file) const override {
    // Counts are kept by file name without the directory, so equal names in two directories share
    // one count. The count goes up before the check, so a failed check is counted too.
    ++reads_[file.filename()];
    return real_.verify(file);
  }
  std::expected<std::optional<std::string>, SignatureFailure> signing_team(const fs::path& file) const override {
    ++reads_[file.filename()];
    return real_.signing_team(file);
  }
  std::expected<std::string, SignatureFailure> verified_team(const fs::path& file) const override {
    ++reads_[file.filename()];
    return real_.verified_team(file);
  }
  std::map<std::string, int> reads() const { return reads_; }

 private:
  const SignatureVerifier& real_;
  // Mutable because the interface's methods are const. There is no lock, so the calls must not
  // overlap between threads.
  mutable std::map<std::string, int> reads_;
};

// Sets up one data directory with a Core in use and the services that staging needs. The verifier
// knows two teams, TEAMA and TEAMB, while the third key is left out, so its signatures fail. The
// services point to the verifier inside this object and to the host's environment, so the object
// must not be copied or moved, and the host must outlive it.
struct StageFixture {
  explicit StageFixture(const ReleaseHost& host, const TestKey& team_key, const TestKey& other_team,
                        const TestKey& untrusted)
      : verifier({team_key.trusted("TEAMA"), other_team.trusted("TEAMB")}) {
    (void)untrusted;
    layout = *managed_runtime_layout_at(data.path());
    EXPECT_TRUE(ensure_managed_runtime_dirs(layout).has_value());
    trusted_core = data / "current-core";
    write_file(trusted_core, ReleaseHost::demo_core("3.0.181"), 0755);
    // The signature ties the Core in use to TEAMA, and a candidate is compared with that team.
    team_key.sign(trusted_core);
    // The demo manifest asks for Desktop 3.0.0, so 3.0.96 passes. The case "needs newer Desktop"
    // asks for 3.0.97, one step above.
    services.app_version = "3.0.96";
    services.lookup = host.lookup();
    services.checks.verifier = &verifier;
    // Answers the warm-up with an empty bootstrap, so these tests do not depend on what the demo
    // Core, a small shell script, would reply.
    services.warmup_bootstrap = [] { return std::optional<CoreBootstrap>(CoreBootstrap{}); };
  }
  TempDir data;
  MinisignVerifier verifier;
  ManagedRuntimeLayout layout;
  fs::path trusted_core;
  StageServices services;
};

TEST_F(ReleaseHostTest, StagingVerifiesAndPlacesTheNewVersion) {
  TestKey team(1), other(20), stranger(40);
  StageFixture f(host, team, other, stranger);
  host.release_list(nlohmann::json::array({host.publish("3.0.182", team)}));

  UpdateSessionController sessions;
  UpdateSession preparing = empty_update_session();
  // The session is stored with a running phase before staging starts, so that the version and
  // percentage checked below have a session to go into.
  preparing.phase = "preparing";
  sessions.store(preparing);
  CoreUpdateController updates;
  f.services.sessions = {sessions, {}};
  f.services.updates = &updates;
  CountingVerifier counting(f.verifier);
  // Replaces the fixture's verifier after it was built. The counter passes the calls on, so the
  // results stay real.
  f.services.checks.verifier = &counting;

  auto staged = stage_core_release(f.layout, f.trusted_core, "3.0.181", true, f.services);
  ASSERT_TRUE(staged.has_value()) << describe_core_update_error(staged.error());
  // One signature check of the Core in use and one of the download, each a single pass.
  EXPECT_EQ(counting.reads().size(), 2u);
  // Two names in total and this one among them leave exactly one other file whose signature was
  // read, the download.
  EXPECT_TRUE(counting.reads().contains("current-core"));
  for (const auto& [file, reads] : counting.reads()) EXPECT_EQ(reads, 1) << file;
  const auto& release = std::get<StagedCoreRelease>(*staged);
  const fs::path final_path = f.layout.versions_dir / "3.0.182" / "qen-tavik";
  EXPECT_EQ(release.executable, final_path);
  // The mask keeps the permission bits for owner, group and others, so the file must have exactly
  // 0755 whatever the umask is.
  EXPECT_EQ(fs::status(final_path).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(fs::exists(final_path.string() + ".minisig"));
  // Nothing may stay in the cache after a success: the Core and its signature now lie in the
  // version directory.
  EXPECT_TRUE(fs::is_empty(f.layout.cache_dir));
  EXPECT_EQ(sessions.current().latest_version, "3.0.182");
  EXPECT_EQ(sessions.current().percent, 68);
  EXPECT_EQ(core_update_status(updates).latest_version, "3.0.182");

  // Up to date: nothing is read beyond the lookup.
  auto same = stage_core_release(f.layout, f.trusted_core, "3.0.182", true, f.services);
  // The running version passed in equals the listed one, 3.0.182, so the result holds the other
  // alternative of the variant. std::get would throw if a staged release came back.
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(std::get<StageUpToDate>(*same).version, "3.0.182");
}

TEST_F(ReleaseHostTest, StagingReusesAnInstalledCopyThatStillVerifies) {
  TestKey team(1), other(20), stranger(40);
  StageFixture f(host, team, other, stranger);
  host.release_list(nlohmann::json::array({host.publish("3.0.182", team)}));
  // The first staging is the real one and puts 3.0.182 in place, which the second can then reuse.
  ASSERT_TRUE(stage_core_release(f.layout, f.trusted_core, "3.0.181", true, f.services).has_value());
  ManagedCorePointer pointer{std::string(kManagedPointerSchema), "3.0.182", std::string(40, 'a'),
                             testing::kTestTarget, managed_core_relative_path("3.0.182"),
                             testing::sha256_hex(ReleaseHost::demo_core("3.0.182")), "2026-12-01T00:00:00Z"};
  // The pointer names the installed version with the digest of the same demo bytes that were
  // published, so record and file agree.
  write_file(f.layout.pointer_path, serialize_managed_pointer(pointer));
  fs::remove(host.root() / "requests.log");
  UpdateSessionController sessions;
  UpdateSession updating = empty_update_session();
  updating.phase = "updating";
  sessions.store(updating);
  // The session is attached after the first staging, so the title checked below can come from the
  // second run alone.
  f.services.sessions = {sessions, {}};
  // The running version is still given as 3.0.181. With 3.0.182 the call would end as up to date
  // and would not get to the installed copy.
  auto again = stage_core_release(f.layout, f.trusted_core, "3.0.181", true, f.services);
  ASSERT_TRUE(again.has_value()) << describe_core_update_error(again.error());
  EXPECT_EQ(sessions.current().title, "Using the version already downloaded");
  EXPECT_EQ(requests_for("qen-tavik-core-3.0.182-" + std::string(testing::kTestTarget) + "\n"), 0);
}

TEST_F(ReleaseHostTest, StagingRefusesUntrustedOrForeignSignaturesAndBadManifests) {
  TestKey team(1), other(20), stranger(40);
  struct Case {
    const char* name;
    const TestKey* signer;
    // A plain function pointer, which the lambdas below can turn into because they capture
    // nothing. It is passed to publish() as its edit.
    void (*edit)(nlohmann::ordered_json&);
    Kind kind;
    std::string detail;
    bool unsigned_release = false;  // the release publishes no .minisig
  };
  // The first three cases fail on the signature and the last three on the manifest or the digest.
  // In "other team" the signature itself is valid, but it belongs to TEAMB while the Core in use
  // belongs to TEAMA. In "wrong digest" the value has the right length and form, so it fails when
  // compared with the file. "other channel" says alpha in a release that is staged as stable.
  const Case cases[] = {
      {"untrusted key", &stranger, [](nlohmann::ordered_json&) {}, Kind::CandidatePreflight,
       "Core has an invalid code signature"},
      // Not an unreachable release service: the candidate has no signature to check.
      {"no signature asset", &team, [](nlohmann::ordered_json&) {}, Kind::CandidatePreflight,
       "Core has an invalid code signature", true},
      {"other team", &other, [](nlohmann::ordered_json&) {}, Kind::CandidatePreflight,
       "candidate signing team does not match the trusted Core"},
      {"wrong digest", &team, [](nlohmann::ordered_json& m) { m["sha256"] = std::string(64, 'b'); },
       Kind::IntegrityFailed, ""},
      {"needs newer Desktop", &team, [](nlohmann::ordered_json& m) { m["minimumDesktopVersion"] = "3.0.97"; },
       Kind::InvalidManifest, "Desktop 3.0.97 or newer is required"},
      {"other channel", &team, [](nlohmann::ordered_json& m) { m["channel"] = "alpha"; }, Kind::InvalidManifest,
       kManifestFieldsMismatch},
  };
  for (const auto& c : cases) {
    // A new data directory for each case keeps one case from passing on files of another. The host
    // is shared, and publishing 3.0.182 again overwrites its artifact, signature and manifest.
    StageFixture f(host, team, other, stranger);
    host.release_list(nlohmann::json::array({host.publish("3.0.182", *c.signer, true, c.edit)}));
    if (c.unsigned_release) {
      const std::string artifact = core_artifact_name("3.0.182", testing::kTestTarget);
      // Done after publishing, which writes the signature. The next case publishes again and so
      // gets its own signature back.
      fs::remove(host.root() / (host.download_path("v3.0.182", artifact) + ".minisig").substr(1));
    }
    auto r = stage_core_release(f.layout, f.trusted_core, "3.0.181", true, f.services);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().detail(), c.detail) << c.name;
    // A refused candidate must leave no trace: neither an executable in the version directory nor
    // a pointer that would select it.
    EXPECT_FALSE(fs::exists(f.layout.versions_dir / "3.0.182" / "qen-tavik")) << c.name;
    EXPECT_FALSE(fs::exists(f.layout.pointer_path)) << c.name;
  }
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

TEST_F(ReleaseHostTest, DiscoveryRecordsTheAnswerInStatusAndStateFile) {
  TestKey key(1);
  MapEnvironment env;
  // PATH and HOME point into the empty work directory, so a Core installed on the machine that
  // runs the tests is not found. The missing current version checked below depends on this.
  env.set("PATH", (work / "empty-path").string());
  env.set("HOME", work.path().string());
  AppHandle app;
  app.version = "3.0.96";
  app.data_dir = work / "data";
  app.env = &env;
  app.executable = work / "bin" / "qen-tavik-desktop";
  DiscoveryServices services;
  // The lookup carries the host's own environment with the CA and the real PATH, so curl works
  // although the app's environment is bare.
  services.lookup = host.lookup();

  auto complete = host.publish("3.0.181", key);
  host.release_list(nlohmann::json::array({complete}));
  CoreUpdateController controller;
  auto status = discover_core_update(app, controller, services);
  EXPECT_EQ(status.status, "current");
  EXPECT_EQ(status.message, "Tavik CLI 3.0.181 is available. Use Install update to apply it.");
  EXPECT_EQ(status.current_version, std::nullopt);
  EXPECT_EQ(status.latest_version, "3.0.181");
  ASSERT_TRUE(status.last_checked_at.has_value());
  auto layout = *managed_runtime_layout(app);
  // The time in the state file must equal the one in the answer, so both come from the same check.
  EXPECT_EQ(load_core_update_state_or_empty(layout.update_state_path).last_checked_at, status.last_checked_at);

  // The Core in use is 3.0.181 and 3.0.182 is listed without a usable manifest: still publishing.
  auto partial = host.publish("3.0.182", key);
  partial["assets"].erase(1);
  // Dropping the manifest from the list is not enough, because the lookup also tries the
  // constructed address. The file itself has to go too.
  fs::remove(host.root() / host.download_path("v3.0.182", core_manifest_name("3.0.182", testing::kTestTarget)).substr(1));
  host.release_list(nlohmann::json::array({partial, complete}));
  CoreUpdateStatus base = core_update_status(controller);
  // The current version is set by hand, since discovery finds no installed Core in this
  // environment. The rest of the status is kept as the last check left it.
  base.current_version = "3.0.181";
  set_core_update_status(controller, base);
  status = discover_core_update(app, controller, services);
  EXPECT_EQ(status.status, "publishing");
  EXPECT_EQ(status.message,
            "Tavik CLI 3.0.182 is still publishing. Check for updates again in a minute. This computer stays on "
            "3.0.181 until that release is installable.");
  // The latest version stays at the newest release that can be installed. 3.0.182 appears in the
  // message alone.
  EXPECT_EQ(status.latest_version, "3.0.181");

  // A failed lookup.
  host.faults({{"/api/repos/quillbrae/qen-tavik/releases", {{"status", 500}}}});
  // The feed is the fallback for the list, so it has to fail as well before the check counts as
  // failed.
  host.feed("");
  status = discover_core_update(app, controller, services);
  EXPECT_EQ(status.status, "failed");
  EXPECT_EQ(status.message, "The Core update check did not finish. The installed runtime was not changed. "
                            "The Core release service did not send a usable answer.");
  // The entry point for the Desktop returns the status as a keyed value, and a failed check has to
  // come through there in the same way.
  EXPECT_EQ(desktop_discover_core_update(app, controller, services)["status"], "failed");

  // A release host that cannot be reached is named as the cause.
  DiscoveryServices offline = services;
  offline.lookup.fetch.endpoints.api_origin = "https://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  // Both sources are moved to the closed port. If the feed still pointed at the running host, that
  // host would have answered and the cause would be a different one.
  offline.lookup.fetch.endpoints.package_index_origin = offline.lookup.fetch.endpoints.api_origin;
  status = discover_core_update(app, controller, offline);
  EXPECT_EQ(status.status, "failed");
  EXPECT_EQ(status.message, "The Core update check did not finish. The installed runtime was not changed. "
                            "The Core release service could not be reached.");

  // Cancelled by Quit: no check finished, so neither the status nor the state file changes.
  const CoreUpdateStatus before_quit = core_update_status(controller);
  const std::string state_before = read_file(layout.update_state_path);
  std::stop_source quit;
  // The stop is requested before the check begins, so the outcome does not depend on timing.
  quit.request_stop();
  DiscoveryServices quitting = services;
  quitting.lookup.fetch.stop = quit.get_token();
  // The comparison has force because the stored message says the service could not be reached,
  // while a check that ran here would meet the 500 and store the message about an unusable answer.
  EXPECT_EQ(discover_core_update(app, controller, quitting), before_quit);
  EXPECT_EQ(core_update_status(controller), before_quit);
  EXPECT_EQ(read_file(layout.update_state_path), state_before);

  // Managed externally: answered unchanged.
  CoreUpdateStatus external = default_core_update_status();
  external.status = "managed_externally";
  set_core_update_status(controller, external);
  // The list still answers 500, so a check that ran after all would come back as "failed" and not
  // as the status stored above.
  EXPECT_EQ(discover_core_update(app, controller, services), external);
}

}  // namespace
}  // namespace tavik
