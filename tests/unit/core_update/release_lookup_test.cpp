/*
 * Checks how a Core release is found and accepted, from raw version text to a manifest that fits
 * the chosen release. Version texts and tags are filtered by channel, addresses are compared with
 * fixed endpoints, release lists and index feeds are read into candidates, and the manifest is
 * read first and then held against its release. Most tests run a table of literal inputs with the
 * expected answer, so a rule changes by changing its row. The manifest tests share one manifest
 * text and one matching candidate, and both must keep describing version 3.0.182.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_update/release_lookup.h"
#include "core_update/staging.h"

namespace tavik {
namespace {

const ReleaseEndpoints kEndpoints{"https://api.example", "https://web.example", "https://index.example"};

// The bundled version limits a release to its own major and minor but sets no lower bound: with
// 3.0.193 bundled, 3.0.181 passes and 3.1.0 does not. The channels exclude each other: the alpha
// channel refuses plain 3.0.200 as well as beta. The alpha label has to be the whole word, with or
// without a number, so "alphabet" fails.
TEST(ReleaseChannels, VersionFilterByChannelAndBundledMinor) {
  const auto bundled = parse_core_version("3.0.193");
  struct Case {
    const char* text;
    bool stable;
    bool with_bundled;
    bool passes;
  };
  const Case cases[] = {
      {"3.0.181", true, true, true},          {"3.0.200-alpha.1", true, true, false},
      {"3.0.200-alpha.1", false, true, true}, {"3.0.200-alpha", false, true, true},
      {"3.0.200-beta.1", false, true, false}, {"3.0.200", false, true, false},
      {"3.0.200-alphabet", false, true, false}, {"4.0.1", true, true, false},
      {"3.1.0", true, true, false},           {"3.1.0", true, false, true},
      {"not a version", true, false, false},
  };
  for (const auto& c : cases) {
    // Passing nullopt lifts the limit to the bundled minor, which is why 3.1.0 has two rows with
    // opposite results.
    EXPECT_EQ(filter_release_version(c.text, c.stable, c.with_bundled ? bundled : std::nullopt).has_value(), c.passes)
        << c.text << " stable=" << c.stable;
  }
}

// A tag is read only when its prefix, its flags and its version all agree with the channel. Stable
// takes "v" with the pre-release flag off, alpha takes "alpha/v" with the flag on. An alpha prefix
// around a plain version, as in "alpha/v3.0.200", is still refused.
TEST(ReleaseChannels, TagNeedsPrefixAndMatchingFlags) {
  struct Case {
    // The initialisers run tag, draft, pre-release, assets; the two flags are easy to swap.
    GitHubRelease release;
    bool stable;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {{"v3.0.181", false, false, {}}, true, "3.0.181"},
      {{"v3.0.181", false, true, {}}, true, std::nullopt},   // pre-release flag on the stable channel
      {{"v3.0.181", true, false, {}}, true, std::nullopt},   // draft
      {{"3.0.181", false, false, {}}, true, std::nullopt},   // no "v"
      {{"alpha/v3.0.200-alpha.1", false, true, {}}, true, std::nullopt},
      {{"alpha/v3.0.200-alpha.1", false, true, {}}, false, "3.0.200-alpha.1"},
      {{"alpha/v3.0.200-alpha.1", false, false, {}}, false, std::nullopt},
      {{"alpha/v3.0.200", false, true, {}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto tag = parse_release_tag(c.release, c.stable, std::nullopt);
    // Only the version text is compared, which shows that the prefix has been stripped from it.
    EXPECT_EQ(tag ? std::optional(tag->first) : std::nullopt, c.version) << c.release.tag_name;
  }
}

// The two listing addresses must match in full, so an appended "&x" is refused, while the download
// area matches by prefix. That prefix includes its final slash. The comparison is on plain text:
// another scheme or an upper-case host fails, although hosts are case-insensitive in URLs.
TEST(ReleaseEndpointsRule, ExactTextsAndTheDownloadArea) {
  const std::pair<std::string, bool> cases[] = {
      {"https://api.example/repos/quillbrae/qen-tavik/releases?per_page=100", true},
      {"https://api.example/repos/quillbrae/qen-tavik/releases?per_page=100&x", false},
      {"https://index.example/rss/project/qen-tavik/releases.xml", true},
      {"https://web.example/quillbrae/qen-tavik/releases/download/", true},
      {"https://web.example/quillbrae/qen-tavik/releases/download/v3.0.1/x", true},
      {"http://web.example/quillbrae/qen-tavik/releases/download/v3.0.1/x", false},
      {"https://WEB.example/quillbrae/qen-tavik/releases/download/v3.0.1/x", false},
      {"https://web.example/quillbrae/other/releases/download/v3.0.1/x", false},
      {"https://web.example/quillbrae/qen-tavik/releases/download", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(check_release_endpoint(url, kEndpoints).has_value(), ok) << url;
  EXPECT_EQ(check_release_endpoint("https://evil.example/", kEndpoints).error().kind(),
            CoreUpdateError::Kind::UntrustedAssetUrl);
}

// An alpha tag contains a slash, which the built address encodes as %2F so that the tag stays one
// path segment. The check accepts the raw slash too, but not the lower-case "%2f", because the
// texts are compared exactly. The last segment must be the asset's own name, so "/b" fails for
// asset "a".
TEST(ReleaseEndpointsRule, AssetAddressesAsWrittenOrEncoded) {
  const std::string base = "https://web.example/quillbrae/qen-tavik/releases/download/";
  EXPECT_EQ(release_download_url("alpha/v3.0.200-alpha.1", "a", kEndpoints), base + "alpha%2Fv3.0.200-alpha.1/a");
  const std::pair<std::string, bool> cases[] = {
      {base + "alpha/v3.0.200-alpha.1/a", true},
      {base + "alpha%2Fv3.0.200-alpha.1/a", true},
      {base + "alpha%2fv3.0.200-alpha.1/a", false},
      {"https://web.example/other/qen-tavik/releases/download/alpha/v3.0.200-alpha.1/a", false},
      {base + "alpha/v3.0.200-alpha.1/b", false},
  };
  for (const auto& [url, ok] : cases) {
    EXPECT_EQ(check_release_asset_url("alpha/v3.0.200-alpha.1", {"a", url, 1}, kEndpoints).has_value(), ok) << url;
  }
}

// Each release and each asset may be an object or an array of its values in field order. In
// objects the two flags may be left out and unknown members such as "x" are skipped. White space
// after the list is accepted, other text is not.
TEST(ReleaseList, ObjectsArraysDuplicatesAndTrailingText) {
  auto ok = read_release_list(R"([{"tag_name":"v3.0.1","assets":[{"name":"a","browser_download_url":"u","size":3}],"x":1},
                                 ["v3.0.2", true, false, [["b","v",0]]]] )");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].assets[0], (GitHubAsset{"a", "u", 3}));
  EXPECT_TRUE((*ok)[1].draft);
  EXPECT_EQ((*ok)[1].assets[0].name, "b");
  // One bad entry refuses the whole list rather than being dropped. The rows cover a missing tag,
  // a repeated key, trailing text, an asset without a size, a negative size and a top level that
  // is no array.
  const char* refused[] = {
      R"([{"draft":false}])",
      R"([{"tag_name":"v1","tag_name":"v2"}])",
      R"([{"tag_name":"v1"}] x)",
      R"([{"tag_name":"v1","assets":[{"name":"a","browser_download_url":"u"}]}])",
      R"([{"tag_name":"v1","assets":[{"name":"a","browser_download_url":"u","size":-1}]}])",
      R"({"tag_name":"v1"})",
  };
  for (const char* text : refused) EXPECT_FALSE(read_release_list(text).has_value()) << text;
}

// The feed is searched as text for the prefix instead of being parsed as XML. A version ends at a
// slash, quote, angle bracket, "?" or "#", and surrounding spaces are trimmed. 3.0.182 appears in
// both link and guid yet comes back once, and an empty version is skipped. 4.0.0 is dropped even
// with no bundled version given.
TEST(PackageIndexFeed, ScrapesVersionsOncePerText) {
  const std::string prefix = "https://index.example/project/qen-tavik/";
  const std::string feed = "<rss><item><link>" + prefix + "3.0.182/</link><guid>" + prefix +
                           "3.0.182/</guid></item><item><a href=\"" + prefix + "3.0.183\">x</a>" + prefix +
                           " 3.0.184 <" + prefix + "3.0.185?x" + prefix + "3.0.186#y" + prefix + "4.0.0/" + prefix +
                           "3.0.187-alpha.1/" + prefix + "/" + prefix + "3.0.188'" + "</item></rss>";
  auto got = scrape_package_index_feed(feed, prefix, true, std::nullopt);
  std::vector<std::string> texts;
  for (const auto& [t, v] : got) texts.push_back(t);
  EXPECT_EQ(texts, (std::vector<std::string>{"3.0.182", "3.0.183", "3.0.184", "3.0.185", "3.0.186", "3.0.188"}));
  // The same feed on the alpha channel gives only the entry that the stable pass left out.
  auto alpha = scrape_package_index_feed(feed, prefix, false, std::nullopt);
  ASSERT_EQ(alpha.size(), 1u);
  EXPECT_EQ(alpha[0].first, "3.0.187-alpha.1");
}

// The 3.0.185 alpha carries a plain "v" tag and no pre-release flag, so its version text alone
// keeps it off the stable channel and 3.0.184 is the highest in the list.
TEST(NewerListing, HighestAboveTheAnswerFromListThenFeed) {
  std::vector<GitHubRelease> list{{"v3.0.183", false, false, {}}, {"v3.0.185-alpha.1", false, false, {}},
                                  {"v3.0.184", false, false, {}}};
  CoreReleaseCandidate feed_entry;
  feed_entry.version = "3.0.186";
  feed_entry.parsed_version = *parse_core_version("3.0.186");
  const auto answer = *parse_core_version("3.0.182");
  EXPECT_EQ(find_newer_listing(list, {}, true, answer, std::nullopt), "3.0.184");
  EXPECT_EQ(find_newer_listing(list, {feed_entry}, true, answer, std::nullopt), "3.0.186");
  EXPECT_EQ(find_newer_listing(std::nullopt, {}, true, answer, std::nullopt), std::nullopt);
  // A listing equal to the answer is not newer: the comparison is strict.
  EXPECT_EQ(find_newer_listing(list, {}, true, *parse_core_version("3.0.184"), std::nullopt), std::nullopt);
}

// ---- The release manifest ----

const char* kManifest = R"({"schema":"qen-tavik-core-update.v1","channel":"stable","version":"3.0.182",)"
                        R"("sourceCommit":"0123456789abcdef0123456789ABCDEF01234567","sourceTag":"v3.0.182",)"
                        R"("target":"x86_64-unknown-linux-gnu","artifact":"qen-tavik-core-3.0.182-x86_64-unknown-linux-gnu",)"
                        R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","size":10,)"
                        R"("bootstrapSchema":"tavik-desktop-bootstrap.v1","minimumDesktopVersion":"3.0.90",)"
                        R"("publishedAt":"2026-01-01T10:00:00Z","extra":1})";

// Builds the candidate that kManifest describes. A listed size of 0 means the listing gave none,
// so the manifest's 10 is then accepted unchecked; any other value has to equal it.
CoreReleaseCandidate release_182(std::uint64_t listed_size = 0) {
  CoreReleaseCandidate r;
  r.version = "3.0.182";
  r.tag = "v3.0.182";
  r.artifact = {"qen-tavik-core-3.0.182-x86_64-unknown-linux-gnu", "u", listed_size};
  r.parsed_version = *parse_core_version(r.version);
  return r;
}

TEST(CoreUpdateManifestReader, ObjectArrayDuplicatesAndTrailingText) {
  auto m = read_core_update_manifest(kManifest);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->size, 10u);
  EXPECT_EQ(m->published_at, "2026-01-01T10:00:00Z");
  // The array form carries the twelve values in the object's order. Its artifact "a" does not fit
  // the version, yet it reads well: matching against a release is left to
  // manifest_matches_release.
  auto array = read_core_update_manifest(
      R"(["qen-tavik-core-update.v1","stable","3.0.182","0123456789abcdef0123456789ABCDEF01234567","v3.0.182",)"
      R"("x86_64-unknown-linux-gnu","a","e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",10,)"
      R"("tavik-desktop-bootstrap.v1","3.0.90","2026-01-01 10:00:00+02:00"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->artifact, "a");
  std::string text = kManifest;
  // The last entry changes text in place, so it must stay last. Braced initialisers are evaluated
  // left to right, and the entries before it need the unchanged text. The second one cuts off the
  // closing brace to append a duplicate size.
  const std::string refused[] = {
      text + " x",
      text.substr(0, text.size() - 1) + R"(,"size":11})",
      std::string(R"({"schema":"qen-tavik-core-update.v1"})"),
      text.replace(text.find("\"size\":10"), 9, "\"size\":\"10\""),
  };
  for (const auto& r : refused) EXPECT_FALSE(read_core_update_manifest(r).has_value()) << r;
}

TEST(CoreUpdateManifestRules, EachFieldAgainstTheRelease) {
  using Edit = void (*)(CoreUpdateManifest&);
  struct Case {
    const char* name;
    Edit edit;
    std::uint64_t listed;
    bool ok;
  };
  // The first row is the control: unedited, the manifest matches, so each refusal comes from its
  // own edit or listed size. The size must lie between 1 and 300 * 1024 * 1024 = 314572800 bytes,
  // the upper bound included.
  const Case cases[] = {
      {"as found", [](CoreUpdateManifest&) {}, 0, true},
      {"listed size equal", [](CoreUpdateManifest&) {}, 10, true},
      {"listed size differs", [](CoreUpdateManifest&) {}, 11, false},
      {"alpha on stable", [](CoreUpdateManifest& m) { m.channel = "alpha"; }, 0, false},
      {"target upper case", [](CoreUpdateManifest& m) { m.target = "X86_64-UNKNOWN-LINUX-GNU"; }, 0, false},
      {"63-digit sha", [](CoreUpdateManifest& m) { m.sha256.pop_back(); }, 0, false},
      {"commit with g", [](CoreUpdateManifest& m) { m.source_commit[0] = 'g'; }, 0, false},
      {"size 0", [](CoreUpdateManifest& m) { m.size = 0; }, 0, false},
      {"size 300 MiB + 1", [](CoreUpdateManifest& m) { m.size = 314'572'801; }, 0, false},
      {"size 300 MiB", [](CoreUpdateManifest& m) { m.size = 314'572'800; }, 0, true},
      {"date without time", [](CoreUpdateManifest& m) { m.published_at = "2026-01-01"; }, 0, false},
      {"other version", [](CoreUpdateManifest& m) { m.version = "3.0.183"; }, 0, false},
      {"other tag", [](CoreUpdateManifest& m) { m.source_tag = "3.0.182"; }, 0, false},
      {"other artifact", [](CoreUpdateManifest& m) { m.artifact += "x"; }, 0, false},
      {"other schema", [](CoreUpdateManifest& m) { m.bootstrap_schema = "v2"; }, 0, false},
  };
  for (const auto& c : cases) {
    // Read afresh for each case, so that one edit does not carry over into the next.
    auto m = *read_core_update_manifest(kManifest);
    c.edit(m);
    EXPECT_EQ(manifest_matches_release(m, release_182(c.listed), true, "x86_64-unknown-linux-gnu"), c.ok) << c.name;
  }
}

// An empty detail means accepted. A beta sorts below its release, so Desktop 3.0.96 satisfies a
// minimum of 3.0.96-beta.1. Neither a "v" prefix nor a two-part version is accepted as a version.
TEST(CoreUpdateManifestRules, MinimumDesktopVersion) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"v3.0.90", "3.0.96", "invalid minimum Desktop version"},
      {"3.0.97", "3.0.96", "Desktop 3.0.97 or newer is required"},
      {"3.0.96-beta.1", "3.0.96", ""},
      {"3.0.96", "3.0.96", ""},
      {"3.0.90", "3.0", "invalid Desktop version"},
  };
  for (const auto& [minimum, app, detail] : cases) {
    auto m = *read_core_update_manifest(kManifest);
    m.minimum_desktop_version = minimum;
    auto r = check_minimum_desktop_version(m, app);
    EXPECT_EQ(r ? std::string() : r.error().detail(), detail) << minimum;
  }
}

}  // namespace
}  // namespace tavik
