// The claim hand-off and the first-launch report against a loopback HTTPS stand-in for the
// maker's site (trusted through the environment's CURL_CA_BUNDLE), with a fake opener playing
// the browser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "records/diagnostics.h"
#include "site/claim.h"
#include "site/first_launch.h"
#include "support/loopback_https.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using tavik::testing::exchange_raw_to_end;
using tavik::testing::LoopbackHttpsServer;
using tavik::testing::TempDir;

// Runs the install claim and the first-launch report over real loopback sockets. For a claim,
// run_install_claim_handoff gives the opener an address that contains its own callback port;
// FakeBrowser takes the port from it and sends prepared requests from a second thread. An accepted
// callback leads to one signed POST to the loopback site, and the token slot then shows whether
// the token was used up or put back. The first-launch report needs no browser and remembers
// success in a marker file. A test must call finish() before it reads the browser's answers.
const std::string kKey(64, 'k');
const std::string kToken = "launch-token-0123456789";
const std::string kNonce = "nonce-0123456789abc";
const std::string kTicket = "ticket-0123456789abc";
// The complete answer, compared byte for byte. Content-Length must equal the length of the
// sentence, 48, so a new wording changes both.
constexpr std::string_view kConfirmed =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 48\r\n\r\n"
    "QEN Tavik Desktop confirmed. You can close this.";

unsigned callback_port(const std::string& handoff) {
  auto at = handoff.find("127.0.0.1%3A");
  return static_cast<unsigned>(std::stoul(handoff.substr(at + 12)));
}

// The small request for tests where the size of the head does not matter.
std::string callback_request(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
// The head a desktop browser sends for a top-level navigation: well over one kilobyte.
std::string browser_request(const std::string& target) {
  // The two filler runs alone add 900 bytes, so the head cannot be mistaken for a small one. The
  // last \r\n\r\n both ends the cookie line and adds the blank line that closes the head.
  return "GET " + target +
         " HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Connection: keep-alive\r\n"
         "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
         "sec-ch-ua-mobile: ?0\r\n"
         "sec-ch-ua-platform: \"Linux\"\r\n"
         "Upgrade-Insecure-Requests: 1\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
         "Safari/537.36\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
         "application/signed-exchange;v=b3;q=0.7\r\n"
         "Sec-Fetch-Site: cross-site\r\n"
         "Sec-Fetch-Mode: navigate\r\n"
         "Sec-Fetch-User: ?1\r\n"
         "Sec-Fetch-Dest: document\r\n"
         "Referer: https://site.test/points/claim/desktop?step=handoff&ref=" +
         std::string(300, 'r') +
         "\r\n"
         "Accept-Encoding: gzip, deflate, br\r\n"
         "Accept-Language: en-GB,en;q=0.9,de;q=0.8,fr;q=0.7\r\n"
         "Cookie: pref=" +
         std::string(600, 'c') + "\r\n\r\n";
}
// Carries the token that the tests put in the slot. The refusal cases differ from this target or
// its method in one part, so the refusal can be traced to that part.
std::string good_target() { return "/claim?token=" + kToken + "&nonce=" + kNonce + "&ticket=" + kTicket; }

// The browser: sends each request in turn to the callback address and keeps the answers.
struct FakeBrowser {
  // Must be filled before open is called, because the thread reads it from then on.
  std::vector<std::string> requests;
  // Written by the thread, one entry for each request in the same order, as is orderly_ends;
  // reading either is sound only after finish().
  std::vector<std::string> answers;
  std::vector<bool> orderly_ends;
  std::vector<std::string> opened;
  // Declared last so that it is destroyed first: its destructor joins while the vectors it writes
  // to still exist.
  std::jthread thread;

  // Returns at once, as opening a real browser does, and leaves the requests to the thread, so the
  // caller is free to answer them.
  std::expected<void, std::string> open(const std::string& url) {
    opened.push_back(url);
    unsigned port = callback_port(url);
    thread = std::jthread([this, port] {
      // Each exchange runs to its end before the next connection opens, so the order of the
      // requests is also the order in which the callback sees them.
      for (const auto& request : requests) {
        auto exchange = exchange_raw_to_end(port, request);
        answers.push_back(exchange.answer);
        orderly_ends.push_back(exchange.orderly_end);
      }
    });
    return {};
  }
  void finish() {
    // A claim that ends before the browser is opened leaves no thread to join.
    if (thread.joinable()) thread.join();
  }
};

// Gives each test a fresh home, environment and application handle. The handle points at env_, so
// a test that changes the environment for one case has to give its own copy of the handle another
// one.
class SiteRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_diagnostic_state();
    app_.version = "3.0.96";
    app_.data_dir = home_.path() / "data";
    // Makes the loopback server's certificate acceptable; without it the HTTPS requests fail, as
    // the untrusted certificate case shows.
    env_.set("CURL_CA_BUNDLE", LoopbackHttpsServer::ca_file().string());
    app_.env = &env_;
  }
  void TearDown() override { reset_diagnostic_state(); }

  // The opener keeps a reference to browser, which therefore has to outlive the returned services.
  ClaimServices claim_services(const LoopbackHttpsServer& site, FakeBrowser& browser) {
    ClaimServices services;
    services.site.base_url = site.origin();
    services.site.compiled_key = kKey;
    // Empty device inputs give a fixed device id, which the tests compute again from the same
    // empty inputs.
    services.site.device = {{}, {}};
    services.open_browser = [&browser](const std::string& url) { return browser.open(url); };
    // A claim that gets no valid callback waits this long, so each timed-out case costs about 1.5
    // s. The read timeout is much shorter, so a stray connection that never completes its head
    // still leaves time for the real callback.
    services.timing.deadline = std::chrono::milliseconds(1500);
    services.timing.read_timeout = std::chrono::milliseconds(300);
    services.timing.poll = std::chrono::milliseconds(5);
    return services;
  }

  TempDir home_;
  MapEnvironment env_;
  AppHandle app_;
};

TEST_F(SiteRequests, ClaimCompletesWithSignedRequest) {
  LoopbackHttpsServer site(200, R"({"success":true})");
  FakeBrowser browser;
  browser.requests = {callback_request(good_target())};
  PendingClaimToken slot;
  slot.store(kToken);
  // Blocks until the claim has completed or failed, while the browser thread sends its request.
  auto event = run_install_claim_handoff(app_, slot, claim_services(site, browser));
  browser.finish();
  EXPECT_EQ(event.outcome, "completed");
  EXPECT_EQ(event.detail, "Desktop install claim submitted after Core was ready.");
  EXPECT_EQ(event.core_version, "3.0.96");
  ASSERT_EQ(browser.answers.size(), 1u);
  EXPECT_EQ(browser.answers[0], kConfirmed);
  // 99 bytes of head and 48 of body.
  EXPECT_EQ(browser.answers[0].size(), 147u);
  EXPECT_TRUE(browser.opened[0].starts_with(site.origin() + "/api/points/tavik-desktop-install/handoff?callback="));
  // A completed claim uses up the token; the failure tests below find it in the slot again.
  EXPECT_FALSE(slot.peek());

  auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/points/tavik-desktop-install/complete");
  auto body = nlohmann::json::parse(requests[0].body);
  std::string device = compute_device_id({{}, {}});
  EXPECT_EQ(body["launchToken"], kToken);
  EXPECT_EQ(body["challengeNonce"], kNonce);
  EXPECT_EQ(body["ticket"], kTicket);
  EXPECT_EQ(body["deviceId"], device);
  EXPECT_EQ(body["platform"], "linux");
  // Computed here from the same nonce, device id, version and key, so a change in the signed text
  // or in the key breaks the match.
  EXPECT_EQ(body["mac"], hmac_sha256(claim_attestation_text(kNonce, device, "3.0.96"), kKey));
}

TEST_F(SiteRequests, ClaimCallbackReadsABrowserHeadAndEndsTheConnectionInOrder) {
  const std::string wrong_token = "/claim?token=other-token-0123456&nonce=" + kNonce + "&ticket=" + kTicket;
  // Guards the premise of the test: if the head were cut down, the long read would no longer be
  // exercised.
  ASSERT_GT(browser_request(good_target()).size(), 1500u);
  LoopbackHttpsServer site(200, R"({"success":true})");
  FakeBrowser browser;
  // The refused request goes first, because an accepted callback ends the waiting and nothing
  // would answer a second one.
  browser.requests = {browser_request(wrong_token), browser_request(good_target())};
  PendingClaimToken slot;
  slot.store(kToken);
  auto event = run_install_claim_handoff(app_, slot, claim_services(site, browser));
  browser.finish();
  EXPECT_EQ(event.outcome, "completed") << event.detail.value_or("");
  // Must hold before both answers are indexed below.
  ASSERT_EQ(browser.answers.size(), 2u);
  EXPECT_TRUE(browser.answers[0].starts_with("HTTP/1.1 400 "));
  EXPECT_EQ(browser.answers[1], kConfirmed);
  // A reset instead of an orderly end is what makes a browser drop the page it was sent.
  EXPECT_EQ(browser.orderly_ends, (std::vector<bool>{true, true}));
}

// A bad request is answered and then forgotten; it neither ends the claim nor uses up the token.
// Only the deadline turns a row of refusals into a failure.
TEST_F(SiteRequests, ClaimCallbackRefusesStrangersAndKeepsWaiting) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    std::string outcome;
  };
  const std::string wrong_token = "/claim?token=other-token-0123456&nonce=" + kNonce + "&ticket=" + kTicket;
  const std::string wrong_path = "/other?token=" + kToken + "&nonce=" + kNonce + "&ticket=" + kTicket;
  // The first case sends a connection without bytes and one with an incomplete head before the
  // good callback, and still completes. The others change a single thing: the token, the path, the
  // method, or the nonce, which is cut to five characters.
  const Case cases[] = {
      {"stray connection first", {"", "garbage\r\n", callback_request(good_target())}, "completed"},
      {"wrong token", {callback_request(wrong_token)}, "failed"},
      {"wrong path", {callback_request(wrong_path)}, "failed"},
      {"wrong method", {"POST " + good_target() + " HTTP/1.1\r\n\r\n"}, "failed"},
      {"short value", {callback_request("/claim?token=" + kToken + "&nonce=short&ticket=" + kTicket)}, "failed"},
      {"no callback at all", {}, "failed"},
  };
  for (const auto& c : cases) {
    LoopbackHttpsServer site(200, R"({"success":true})");
    FakeBrowser browser;
    browser.requests = c.requests;
    PendingClaimToken slot;
    slot.store(kToken);
    auto event = run_install_claim_handoff(app_, slot, claim_services(site, browser));
    browser.finish();
    EXPECT_EQ(event.outcome, c.outcome) << c.name;
    if (c.outcome == "failed") {
      EXPECT_EQ(event.code, "claim_failed") << c.name;
      // The same text for each failed case: the reason for a refusal does not reach the event.
      EXPECT_EQ(event.detail, "desktop claim handoff timed out") << c.name;
      EXPECT_EQ(slot.peek(), kToken) << c.name;  // back for the next launch
      // Nothing is sent to the site before a valid callback has arrived.
      EXPECT_TRUE(site.requests().empty()) << c.name;
      // With no callback at all there are no answers, and this loop checks nothing.
      for (const auto& answer : browser.answers) EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << c.name;
    } else {
      // Only the last answer is compared, as the two stray connections come before it.
      EXPECT_EQ(browser.answers.back(), kConfirmed) << c.name;
    }
  }
}

// The callback is good in each case, so the failure comes afterwards, from the site's reply or
// from the signing key. The token goes back into the slot either way, ready for another try.
TEST_F(SiteRequests, ClaimFailuresOfTheSite) {
  struct Case {
    int status;
    std::string body;
    std::string key;
    std::string detail_start;
  };
  // The 500 reply says success in its body and still fails, so the status counts before the
  // content. A key of blanks is treated as missing.
  const Case cases[] = {
      {200, R"({"success":false})", kKey, "claim rejected"},
      {500, R"({"success":true})", kKey, "HTTP status server error (500)"},
      {200, "not json", kKey, "Failed to read JSON: "},
      {200, R"({"success":true})", "  ", "missing QEN_TAVIK_DESKTOP_ATTESTATION_SECRET"},
  };
  for (const auto& c : cases) {
    LoopbackHttpsServer site(c.status, c.body);
    FakeBrowser browser;
    browser.requests = {callback_request(good_target())};
    PendingClaimToken slot;
    slot.store(kToken);
    auto services = claim_services(site, browser);
    services.site.compiled_key = c.key;
    auto event = run_install_claim_handoff(app_, slot, services);
    browser.finish();
    EXPECT_EQ(event.outcome, "failed") << c.detail_start;
    // Only the start is compared, because the JSON error goes on with details after the colon.
    EXPECT_TRUE(event.detail->starts_with(c.detail_start)) << *event.detail;
    EXPECT_EQ(slot.peek(), kToken);
    EXPECT_EQ(browser.answers.at(0), kConfirmed);  // the browser saw the confirmation all the same
  }
}

// Three early endings that share one slot: it is empty at first, is filled once before the
// refusing opener, and has to keep its token through the refusal for the stop part to have one.
TEST_F(SiteRequests, ClaimWithoutTokenOrBrowserOrWhenStopped) {
  LoopbackHttpsServer site(200, R"({"success":true})");
  FakeBrowser browser;
  PendingClaimToken slot;
  auto skipped = run_install_claim_handoff(app_, slot, claim_services(site, browser));
  EXPECT_EQ(skipped.outcome, "skipped");
  EXPECT_EQ(skipped.code, "no_pending_token");
  EXPECT_TRUE(browser.opened.empty());

  auto services = claim_services(site, browser);
  // The opener's own error text becomes the detail of the event, unchanged.
  services.open_browser = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("The operating system rejected opening this link in the default browser."));
  };
  slot.store(kToken);
  auto refused = run_install_claim_handoff(app_, slot, services);
  EXPECT_EQ(refused.detail, "The operating system rejected opening this link in the default browser.");
  EXPECT_EQ(slot.peek(), kToken);

  // Brings back the working opener. The browser has no requests prepared, so no callback will
  // come.
  services = claim_services(site, browser);
  // Far longer than the test may take, so only the stop request can end the wait.
  services.timing.deadline = std::chrono::minutes(10);
  std::stop_source stop;
  std::jthread quit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto stopped = run_install_claim_handoff(app_, slot, services, stop.get_token());
  browser.finish();
  EXPECT_EQ(stopped.detail, "desktop claim handoff stopped");
  EXPECT_EQ(slot.peek(), kToken);
}

TEST_F(SiteRequests, FirstLaunchReportAndMarker) {
  LoopbackHttpsServer site(200, R"({"success":true})");
  FirstLaunchServices services;
  services.site.base_url = site.origin();
  services.site.compiled_key = kKey;
  services.site.device = {{}, {}};
  // A fixed clock makes both the reported time and its signature predictable.
  services.now_seconds = [] { return std::expected<std::uint64_t, std::string>(1700000000); };

  auto event = report_first_launch(app_, services);
  EXPECT_EQ(event.outcome, "completed");
  EXPECT_EQ(event.detail, "Desktop first launch was reported after Core was ready.");
  auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/tavik/desktop/first-launch");
  auto body = nlohmann::json::parse(requests[0].body);
  std::string device = compute_device_id({{}, {}});
  EXPECT_EQ(body["launchedAt"], 1700000000);
  EXPECT_EQ(body["mac"], hmac_sha256(first_launch_attestation_text(device, "3.0.96", 1700000000), kKey));
  // Written once the site has accepted the report; the next call finds it and skips.
  EXPECT_EQ(tavik::testing::read_file(*app_.data_dir / kFirstLaunchMarker), "1");

  auto again = report_first_launch(app_, services);
  EXPECT_EQ(again.outcome, "skipped");
  EXPECT_EQ(again.code, "already_reported");
  // Still the one request from the first call: the marker is checked before anything is sent.
  EXPECT_EQ(site.requests().size(), 1u);
}

TEST_F(SiteRequests, FirstLaunchRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string detail_start;
  };
  // Acceptance needs status 200 and success in the body together: 201 with success is rejected,
  // and so is 200 without it. An error status such as 404 gets a message of its own.
  const Case cases[] = {
      {201, R"({"success":true})", "first launch rejected (201)"},
      {200, R"({"success":false})", "first launch rejected (200)"},
      {404, R"({"success":true})", "HTTP status client error (404)"},
  };
  for (const auto& c : cases) {
    LoopbackHttpsServer site(c.status, c.body);
    FirstLaunchServices services;
    services.site.base_url = site.origin();
    services.site.compiled_key = kKey;
    auto event = report_first_launch(app_, services);
    EXPECT_EQ(event.code, "first_launch_failed");
    EXPECT_TRUE(event.detail->starts_with(c.detail_start)) << *event.detail;
    // A refused report leaves no marker, so a later launch tries again.
    EXPECT_FALSE(std::filesystem::exists(*app_.data_dir / kFirstLaunchMarker));
  }

  // Something else at the marker path: refused every time, nothing sent.
  LoopbackHttpsServer site(200, R"({"success":true})");
  FirstLaunchServices services;
  services.site.base_url = site.origin();
  services.site.compiled_key = kKey;
  // The refusals above do not promise that the data directory exists, and the link below needs it.
  std::filesystem::create_directories(*app_.data_dir);
  tavik::testing::write_file(home_.path() / "target", "1");
  // The link's target holds "1", just as a real marker does, and is still refused, so the check
  // looks at the link itself and does not follow it.
  std::filesystem::create_symlink(home_.path() / "target", *app_.data_dir / kFirstLaunchMarker);
  EXPECT_EQ(report_first_launch(app_, services).detail, "The first-launch marker must be a regular file.");
  // Removes the link and not its target, which frees the name for the directory case.
  std::filesystem::remove(*app_.data_dir / kFirstLaunchMarker);
  std::filesystem::create_directory(*app_.data_dir / kFirstLaunchMarker);
  EXPECT_EQ(report_first_launch(app_, services).detail, "The first-launch marker must be a regular file.");
  EXPECT_TRUE(site.requests().empty());

  // A copy, so the fixture's own handle keeps its data directory.
  AppHandle no_dir = app_;
  no_dir.data_dir.reset();
  EXPECT_EQ(report_first_launch(no_dir, services).detail, "The Desktop application data directory is unavailable.");
}

// The site is reached over verified HTTPS only; a redirect is the answer, not followed; the
// reply is capped.
TEST_F(SiteRequests, FirstLaunchTransportRefusals) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool plain_http;
    bool trust_ca;
    std::string detail_start;
    // Zero when the connection is refused before a request gets through, one when the site was
    // asked and its reply was turned down.
    std::size_t requests_seen;
  };
  // The large reply is one byte over the limit, the smallest that must fail.
  const Case cases[] = {
      {"plain http", 200, R"({"success":true})", true, true, "error sending request for url (http://127.0.0.1:", 0},
      {"untrusted certificate", 200, R"({"success":true})", false, false, "error sending request for url (https://", 0},
      {"redirect", 302, R"({"success":true})", false, true, "first launch rejected (302)", 1},
      {"reply too large", 200, std::string(kSiteReplyLimit + 1, ' '), false, true, "The reply from the site is too large.", 1},
  };
  for (const auto& c : cases) {
    LoopbackHttpsServer site(c.status, c.body);
    // A new environment for each case, so the certificate file is known only where trust_ca asks
    // for it.
    MapEnvironment env;
    if (c.trust_ca) env.set("CURL_CA_BUNDLE", LoopbackHttpsServer::ca_file().string());
    AppHandle app = app_;
    app.env = &env;
    FirstLaunchServices services;
    services.site.base_url = c.plain_http ? "http" + site.origin().substr(5) : site.origin();
    services.site.compiled_key = kKey;
    auto event = report_first_launch(app, services);
    EXPECT_EQ(event.code, "first_launch_failed") << c.name;
    EXPECT_TRUE(event.detail->starts_with(c.detail_start)) << c.name << ": " << *event.detail;
    EXPECT_EQ(site.requests().size(), c.requests_seen) << c.name;
    EXPECT_FALSE(std::filesystem::exists(*app.data_dir / kFirstLaunchMarker)) << c.name;
  }
}

}  // namespace
}  // namespace tavik
