// The release and issue page commands and the diagnostics command's shape checks.
#include <gtest/gtest.h>

#include "bridge/page_commands.h"
#include "records/diagnostics.h"
#include "support/test_support.h"

namespace tavik {
namespace {

const std::string kOrigin = "https://releases.test";

// Stands in for the browser. The function from opener() captures `this`, so the object has to
// outlive it, and it reads `failure` at call time, so a test can switch from success to failure in
// between.
struct OpenedPages {
  std::vector<std::string> urls;
  std::optional<std::string> failure;
  BrowserOpen opener() {
    return [this](const std::string& url) -> std::expected<void, std::string> {
      // Recorded before the failure check, so a refused address is listed too.
      urls.push_back(url);
      if (failure) return std::unexpected(*failure);
      return {};
    };
  }
};

// A version becomes a tag address only if it has 1 to 64 characters, all of them acceptable;
// otherwise the list of releases is used and no error is raised. With 64 digits the tag is built,
// with 65 it is not, and a plus sign or slash also leads to the list. Alpha versions get an extra
// alpha/ step in the path, beta and rc do not.
TEST(ReleasePages, AddressTable) {
  const std::string releases = kOrigin + "/quillbrae/qen-tavik/releases";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"3.0.193", releases + "/tag/v3.0.193"},
      {"3.1.0-beta.2", releases + "/tag/v3.1.0-beta.2"},
      {"3.1.0-rc.1", releases + "/tag/v3.1.0-rc.1"},
      {"3.1.0-alpha.4", releases + "/tag/alpha/v3.1.0-alpha.4"},
      {std::nullopt, releases},
      {"", releases},
      {std::string(65, '1'), releases},
      {"3.0.0+build", releases},
      {"3.0/0", releases},
      {std::string(64, '1'), releases + "/tag/v" + std::string(64, '1')},
  };
  for (const auto& [version, address] : cases) {
    EXPECT_EQ(core_release_notes_address(kOrigin, version), address) << version.value_or("(none)");
  }
}

// There are two refusal texts: one for an address outside the project's HTTPS pages, one for an
// address inside them with a bad remainder.
TEST(ReleasePages, ChecksAndOpening) {
  EXPECT_EQ(check_release_page_address(kOrigin, "https://elsewhere.test/quillbrae/x").error(),
            "Only project release pages can be opened externally.");
  // Origin and address agree here, so it is the plain http scheme that is refused.
  EXPECT_EQ(check_release_page_address("http://releases.test", "http://releases.test/quillbrae/x").error(),
            "Only project release pages can be opened externally.");
  // The prefix alone names no page. The next two add a query and a remainder of 201 characters,
  // which fail in the same way.
  EXPECT_EQ(check_release_page_address(kOrigin, kOrigin + "/quillbrae/").error(), "The release page address is not valid.");
  EXPECT_EQ(check_release_page_address(kOrigin, kOrigin + "/quillbrae/a?b").error(),
            "The release page address is not valid.");
  EXPECT_EQ(check_release_page_address(kOrigin, kOrigin + "/quillbrae/" + std::string(201, 'a')).error(),
            "The release page address is not valid.");

  OpenedPages pages;
  ASSERT_TRUE(desktop_open_core_release_notes(kOrigin, "3.0.193", pages.opener()));
  ASSERT_TRUE(desktop_open_issue_page(kOrigin, pages.opener()));
  EXPECT_EQ(pages.urls, (std::vector<std::string>{kOrigin + "/quillbrae/qen-tavik/releases/tag/v3.0.193",
                                                  kOrigin + "/quillbrae/qen-tavik-desktop/issues/new/choose"}));
  // From here on the opener fails, and its text has to reach the caller unchanged.
  pages.failure = "The operating system rejected opening this link in the default browser.";
  EXPECT_EQ(desktop_open_core_release_notes(kOrigin, std::nullopt, pages.opener()).error(), *pages.failure);
  // The opener would still fail with its own text, so this different text shows that the scheme
  // was checked first.
  EXPECT_EQ(open_fixed_https_page("http://x.test/", pages.opener()).error(),
            "Only fixed HTTPS pages can be opened externally.");
}

// The output must be an object with arrays for tables and adapters and an object for
// package_shims; empty ones are enough. All malformed output gives the same fixed text, so nothing
// the Core printed, such as "doctor says hi", appears in the reply.
TEST(Diagnostics, ShapeTable) {
  tavik::testing::TempDir home;
  AppHandle app;
  app.data_dir = home.path();
  const std::string kFailed =
      "Core did not return a valid diagnostic result. Try again and use support code core_doctor_failed.";
  struct Case {
    const char* name;
    std::expected<CoreCommandOutput, CoreError> result;
    bool ok;
    std::string message;
  };
  // The exit status defaults to 0. The last row pairs status 2 with well-formed text, so the
  // status alone makes it fail.
  auto out = [](std::string text, int status = 0) {
    return std::expected<CoreCommandOutput, CoreError>(CoreCommandOutput{std::move(text), "", status});
  };
  const Case cases[] = {
      {"empty but well formed", out(R"({"tables":[],"adapters":[],"package_shims":{}})"), true,
       "Privacy-safe local diagnostics completed. No diagnostic payload was exposed to the WebView or uploaded."},
      {"shims an array", out(R"({"tables":[],"adapters":[],"package_shims":[]})"), false, kFailed},
      {"tables an object", out(R"({"tables":{},"adapters":[],"package_shims":{}})"), false, kFailed},
      {"no adapters", out(R"({"tables":[],"package_shims":{}})"), false, kFailed},
      {"not JSON", out("doctor says hi"), false, kFailed},
      {"an array", out("[]"), false, kFailed},
      {"no Core", std::unexpected(CoreError::not_found()), false, describe_core_error(CoreError::not_found())},
      {"non-zero exit", out(R"({"tables":[],"adapters":[],"package_shims":{}})", 2), false, kFailed},
  };
  for (const auto& c : cases) {
    // Starts empty for each row, so the final check also proves that the Core was asked, and with
    // exactly these arguments.
    std::vector<std::string> seen;
    auto reply = desktop_run_diagnostics(app, [&](const std::vector<std::string>& args) {
      seen = args;
      return c.result;
    });
    EXPECT_EQ(reply.ok, c.ok) << c.name;
    EXPECT_EQ(reply.message, c.message) << c.name;
    EXPECT_FALSE(reply.snapshot) << c.name;
    EXPECT_EQ(seen, (std::vector<std::string>{"doctor", "--json"}));
  }
  // An exception from the runner is turned into a fixed reply, distinct from the text for bad
  // output, and its own message is not shown.
  auto died = desktop_run_diagnostics(app, [](const std::vector<std::string>&) -> std::expected<CoreCommandOutput, CoreError> {
    throw std::runtime_error("x");
  });
  EXPECT_EQ(died.message, "The local Core action task did not complete.");
}

}  // namespace
}  // namespace tavik
