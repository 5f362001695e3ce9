/*
 * Runs the proxy against a fake daemon on the loopback interface and checks both sides of the
 * exchange: the bytes the daemon received, and the exit code and output handed back to the
 * harness. A typical test starts the daemon, passes its port to serve() on a CoreHome, runs the
 * proxy with a configuration from that home, and calls stop() before it looks at requests() or
 * connections(). The daemon has to start first because its port goes into the state file. Where no
 * usable reply comes, the tests expect the fail-safe answer, whose form depends on harness and
 * event.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "e2e/hook_proxy/hook_proxy_fixture.h"

namespace tavik::testing {
namespace {

namespace fs = std::filesystem;

// Builds the whole expected request, so a test that compares against it also fixes the order of
// the headers and their spelling. Content-Length counts bytes, not characters, and host_line must
// already include the port.
std::string request_for(const std::string& harness, const std::string& host_line, const std::string& payload) {
  return "POST /v1/hooks/" + harness + " HTTP/1.1\r\nHost: " + host_line +
         "\r\nContent-Type: application/json\r\nX-Tavik-Token: tok-123\r\nContent-Length: " +
         std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
}

TEST(HookProxyExchange, SendsTheExactRequestAndMapsTheReply) {
  auto daemon = FakeDaemon::start(DaemonFamily::IPv4, DaemonBehaviour::Answer,
                                  FakeDaemon::ok_response(R"({"policy_action":"block","reason":"Blocked by policy"})"));
  ASSERT_TRUE(daemon);
  CoreHome home;
  home.serve("127.0.0.1", daemon->port());
  // The space after the comma is deliberate input: a proxy that parsed and rewrote the JSON would
  // lose it, and the comparison of the request would fail.
  const std::string payload = R"({"hook_event_name":"PreToolUse", "tool":"bash"})";
  const auto r = run_proxy(home.config("kimi"), payload);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Blocked by policy"}})");
  // For this harness a block is reported twice, as JSON on standard output and as the bare reason
  // on standard error, together with exit 2.
  EXPECT_EQ(r.err, "Blocked by policy");
  daemon->stop();
  ASSERT_EQ(daemon->requests().size(), 1u);
  EXPECT_EQ(daemon->requests()[0], request_for("kimi", "127.0.0.1:" + std::to_string(daemon->port()), payload));
}

TEST(HookProxyExchange, PayloadIsPostedUnchangedEvenWhenNotJson) {
  auto daemon = FakeDaemon::start(DaemonFamily::IPv4, DaemonBehaviour::Answer,
                                  FakeDaemon::ok_response(R"({"z":1e2,"a":"é/"} )"));
  ASSERT_TRUE(daemon);
  CoreHome home;
  home.serve("127.0.0.1", daemon->port());
  // The byte 0xFF is not valid UTF-8 and arrives as the replacement character EF BF BD; the rest
  // passes as it is. The 11 bytes given here are therefore posted as 13, and Content-Length has to
  // state 13.
  const auto r = run_proxy(home.config("omp"), std::string("not json \xFF\n"));
  EXPECT_EQ(r.exit_code, 0);
  // No verdict in the reply counts as "block"; the event name of a non-JSON payload is empty.
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"","permissionDecision":"deny","permissionDecisionReason":"QEN Tavik block this action"}})");
  daemon->stop();
  ASSERT_EQ(daemon->requests().size(), 1u);
  EXPECT_EQ(daemon->requests()[0],
            request_for("omp", "127.0.0.1:" + std::to_string(daemon->port()), "not json \xEF\xBF\xBD\n"));
}

// Larger than one socket write takes: the head and body must still arrive whole and in order.
TEST(HookProxyExchange, PayloadOfTheInputLimitArrivesWhole) {
  auto daemon = FakeDaemon::start(DaemonFamily::IPv4, DaemonBehaviour::Answer,
                                  FakeDaemon::ok_response(R"({"policy_action":"allow"})"));
  ASSERT_TRUE(daemon);
  CoreHome home;
  home.serve("127.0.0.1", daemon->port());
  const std::string prefix = R"({"hook_event_name":"Stop","pad":")";
  // The prefix has 33 characters and the closing quote and brace take 2, so 1048541 letters fill
  // the payload up to exactly 1048576 bytes, the largest accepted input.
  const std::string payload = prefix + std::string(1048576 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(payload.size(), 1048576u);
  const auto r = run_proxy(home.config("pi"), payload);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"hookEventName":"Stop","permissionDecision":"allow"}})");
  daemon->stop();
  ASSERT_EQ(daemon->requests().size(), 1u);
  // Compared with == inside EXPECT_TRUE because a failing EXPECT_EQ would print both strings of a
  // megabyte each.
  EXPECT_TRUE(daemon->requests()[0] == request_for("pi", "127.0.0.1:" + std::to_string(daemon->port()), payload));
}

TEST(HookProxyExchange, PassThroughReplyIsRenderedSorted) {
  // This reply already has a hookSpecificOutput object, so it is passed on instead of being mapped
  // from a policy_action. It is still parsed and written anew: white space goes, keys come out
  // sorted at both levels, and 1e2 becomes 100.0.
  auto daemon = FakeDaemon::start(
      DaemonFamily::IPv4, DaemonBehaviour::Answer,
      FakeDaemon::ok_response(R"({ "hookSpecificOutput" : {"permissionDecision":"ask","hookEventName":"PreToolUse"}, "n": 1e2 })"));
  ASSERT_TRUE(daemon);
  CoreHome home;
  home.serve("127.0.0.1", daemon->port());
  const auto r = run_proxy(home.config("omp"), event("PreToolUse"));
  // An "ask" on PreToolUse gives exit 2 just as a block does, but here nothing is written to
  // standard error.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask"},"n":100.0})");
  EXPECT_EQ(r.err, "");
}

TEST(HookProxyExchange, Ipv6AndLocalhostAddresses) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  struct Case {
    const char* name;
    const char* host;
    bool ipv4_listens;
    std::string host_line_prefix;
  };
  const std::vector<Case> cases = {
      {"::1 only", "::1", false, "[::1]:"},
      {"localhost, IPv4 refused, IPv6 answers", "localhost", false, "localhost:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = FakeDaemon::start(DaemonFamily::IPv6, DaemonBehaviour::Answer,
                                    FakeDaemon::ok_response(R"({"policy_action":"allow"})"));
    ASSERT_TRUE(daemon);
    CoreHome home;
    home.serve(c.host, daemon->port());
    const auto r = run_proxy(home.config("pi"), event("Stop"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"hookEventName":"Stop","permissionDecision":"allow"}})");
    daemon->stop();
    ASSERT_EQ(daemon->requests().size(), 1u);
    // The Host line follows the host in the state file, not the address that was reached:
    // localhost stays localhost even over ::1.
    EXPECT_EQ(daemon->requests()[0], request_for("pi", c.host_line_prefix + std::to_string(daemon->port()), event("Stop")));
  }
}

TEST(HookProxyExchange, LocalhostPrefersIpv4WithTheSameHostLine) {
  auto v4 = FakeDaemon::start(DaemonFamily::IPv4, DaemonBehaviour::Answer, FakeDaemon::ok_response("{}"));
  ASSERT_TRUE(v4);
  CoreHome home;
  home.serve("localhost", v4->port());
  const auto r = run_proxy(home.config("pi"), event("Stop"));
  EXPECT_EQ(r.exit_code, 0);
  v4->stop();
  ASSERT_EQ(v4->requests().size(), 1u);
  // The same Host line as in the IPv6 case above, though this connection went to 127.0.0.1.
  EXPECT_EQ(v4->requests()[0], request_for("pi", "localhost:" + std::to_string(v4->port()), event("Stop")));
}

TEST(HookProxyExchange, ConnectedIpv4ThatClosesIsNotFollowedByIpv6) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto v4 = FakeDaemon::start(DaemonFamily::IPv4, DaemonBehaviour::CloseWithoutAnswer);
  ASSERT_TRUE(v4);
  // Both daemons need the same port because the state file holds a single one for localhost. Only
  // then could a wrong second attempt reach the IPv6 daemon and be counted.
  auto v6 = FakeDaemon::start(DaemonFamily::IPv6, DaemonBehaviour::Answer, FakeDaemon::ok_response("{}"), v4->port());
  if (!v6) GTEST_SKIP() << "the same port is taken on ::1";
  CoreHome home;
  home.serve("localhost", v4->port());
  const auto r = run_proxy(home.config("pi"), event("PreToolUse"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, kPausedPreToolUse);
  v4->stop();
  v6->stop();
  // Falling back to IPv6 is meant for a refused connection. Once IPv4 has connected, a close
  // without an answer ends the exchange, so the hook event is not delivered a second time.
  EXPECT_EQ(v4->connections(), 1u);
  EXPECT_EQ(v6->connections(), 0u);
}

TEST(HookProxyExchange, UnusableAnswersGiveTheFailSafeAnswer) {
  // Each answer departs from what the proxy accepts: the status line must read exactly "200 OK", a
  // Content-Length must match the body and appear once even if both values agree, and the body
  // must be a single JSON object.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}"},
      {"created", "HTTP/1.1 201 Created\r\n\r\n{}"},
      {"reason case", "HTTP/1.1 200 Ok\r\n\r\n{}"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n{}"},
      {"length mismatch", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{}"},
      {"length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
      {"header without colon", "HTTP/1.1 200 OK\r\nX-Note\r\n\r\n{}"},
      {"no head end", "HTTP/1.1 200 OK\r\n{}"},
      {"body an array", FakeDaemon::ok_response("[]")},
      {"body a string", FakeDaemon::ok_response(R"("allow")")},
      {"body not JSON", FakeDaemon::ok_response("{allow}")},
      {"body with trailing text", FakeDaemon::ok_response("{} {}")},
      {"empty answer", ""},
  };
  for (const auto& [name, response] : cases) {
    SCOPED_TRACE(name);
    auto daemon = FakeDaemon::start(DaemonFamily::IPv4, DaemonBehaviour::Answer, response);
    ASSERT_TRUE(daemon);
    CoreHome home;
    home.serve("127.0.0.1", daemon->port());
    const auto r = run_proxy(home.config("pi"), event("PreToolUse"));
    EXPECT_EQ(r.exit_code, 2);
    // Many cases carry the body "{}", which in an accepted answer would count as a block with the
    // text "QEN Tavik block this action". The pause text therefore proves that the answer was
    // refused, not read as one without a verdict.
    EXPECT_EQ(r.out, kPausedPreToolUse);
    EXPECT_EQ(r.err, "");
  }
}

TEST(HookProxyExchange, DaemonThatNeverAnswersEndsWithinTheBudget) {
  struct Case {
    const char* name;
    DaemonBehaviour behaviour;
  };
  // The dribbled answer would take over 4 s at a byte per 20 ms.
  const std::vector<Case> cases = {{"hangs", DaemonBehaviour::Hang}, {"answers a byte at a time", DaemonBehaviour::Dribble}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 200 trailing spaces keep the JSON valid and only make it longer: at 20 ms a byte they
    // alone take 4 s. Read to its end, this answer would allow the action, so the deny below can
    // only come from the budget.
    auto daemon = FakeDaemon::start(DaemonFamily::IPv4, c.behaviour,
                                    FakeDaemon::ok_response(R"({"policy_action":"allow"})" + std::string(200, ' ')));
    ASSERT_TRUE(daemon);
    CoreHome home;
    home.serve("127.0.0.1", daemon->port());
    // Timeout 0.2 s gives a 100 ms budget; the run must end by itself, long before the harness limit.
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_process({executable_path().string(), "__tavik-hook-proxy", home.config("kimi", "0.2")},
                               event("PreToolUse"), std::nullopt, 60000);
    // The bound of 3 s lies below the time the whole dribbled answer needs, so passing shows that
    // reading was cut off, and it leaves a slow machine ample room above the 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // Zero means that the proxy ended by itself and was not killed by a signal.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "QEN Tavik paused this action because native review was unavailable.");
  }
}

TEST(HookProxyExchange, NothingListeningGivesTheFailSafeAnswer) {
  CoreHome home;
  home.serve("127.0.0.1", unused_ipv4_port());
  const auto r = run_proxy(home.config("hermes"), event("PreToolUse"));
  // This harness gets the block in the JSON alone, with exit 0, where pi and kimi get exit 2 for
  // the same event.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, R"({"decision":"block","reason":"QEN Tavik paused this action because native review was unavailable."})");
}

// Each case spoils one thing about the daemon's files; the daemon must then never be contacted.
TEST(HookProxyExchange, DaemonFilesThatAreNotPrivateOrValid) {
  struct Case {
    const char* name;
    // Runs after serve(), on files that are valid until then. It gets the port so that a rewritten
    // state file still names the running daemon, which leaves the spoiled detail as the only
    // reason not to connect.
    std::function<void(const CoreHome&, std::uint16_t port)> spoil;
  };
  // Modes 0640, 0644 and 0750 each give group or others access that a private file or directory
  // must not have. The host is compared with its letter case, so LOCALHOST is refused although
  // localhost works in other tests.
  const std::vector<Case> cases = {
      {"no token file", [](const CoreHome& h, std::uint16_t) { fs::remove(h.path() / "daemon-auth-token"); }},
      {"no state file", [](const CoreHome& h, std::uint16_t) { fs::remove(h.path() / "daemon-state.json"); }},
      {"token group-readable", [](const CoreHome& h, std::uint16_t) { h.write_token("tok-123", 0640); }},
      {"state world-readable", [](const CoreHome& h, std::uint16_t p) { h.write_state("127.0.0.1", p, 0644); }},
      {"home group-readable", [](const CoreHome& h, std::uint16_t) { ::chmod(h.path().c_str(), 0750); }},
      {"token a symbolic link",
       [](const CoreHome& h, std::uint16_t) {
         // The link leads to the untouched original with its right content and mode, so it is the
         // link itself that gets refused.
         fs::rename(h.path() / "daemon-auth-token", h.path() / "real-token");
         fs::create_symlink(h.path() / "real-token", h.path() / "daemon-auth-token");
       }},
      {"state a symbolic link",
       [](const CoreHome& h, std::uint16_t) {
         // As with the token, only the way to the file changes, not the file.
         fs::rename(h.path() / "daemon-state.json", h.path() / "real-state");
         fs::create_symlink(h.path() / "real-state", h.path() / "daemon-state.json");
       }},
      {"token too large", [](const CoreHome& h, std::uint16_t) { h.write_token(std::string(4096, 'a') + "\n"); }},
      {"state too large",
       [](const CoreHome& h, std::uint16_t p) {
         // White space after the object keeps the JSON valid, so size is the only fault.
         h.write_state_text(R"({"host":"127.0.0.1","port":)" + std::to_string(p) + "}" + std::string(65536, ' '));
       }},
      {"token with inner line feed", [](const CoreHome& h, std::uint16_t) { h.write_token("tok\n123"); }},
      {"token not ASCII", [](const CoreHome& h, std::uint16_t) { h.write_token("tök"); }},
      {"token blank", [](const CoreHome& h, std::uint16_t) { h.write_token(" \n"); }},
      {"state host not loopback", [](const CoreHome& h, std::uint16_t p) { h.write_state("LOCALHOST", p); }},
      {"state port a fraction",
       [](const CoreHome& h, std::uint16_t p) {
         // A port such as 8080.0 equals a whole number but is written as a fraction, and that is
         // enough to refuse it.
         h.write_state_text(R"({"host":"127.0.0.1","port":)" + std::to_string(p) + ".0}");
       }},
      {"state host twice",
       [](const CoreHome& h, std::uint16_t p) {
         // Both hosts are equal, so a parser that kept either one would connect; the repeated key
         // alone must cause the refusal.
         h.write_state_text(R"({"host":"127.0.0.1","host":"127.0.0.1","port":)" + std::to_string(p) + "}");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = FakeDaemon::start(DaemonFamily::IPv4);
    ASSERT_TRUE(daemon);
    CoreHome home;
    home.serve("127.0.0.1", daemon->port());
    c.spoil(home, daemon->port());
    const auto r = run_proxy(home.config("pi"), event("PreToolUse"));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, kPausedPreToolUse);
    daemon->stop();
    // Counts connections, not requests, because even a connection on which nothing is sent would
    // be a contact.
    EXPECT_EQ(daemon->connections(), 0u);
  }
}

TEST(HookProxyExchange, CoreHomeThatIsASymbolicLinkIsRefused) {
  auto daemon = FakeDaemon::start(DaemonFamily::IPv4);
  ASSERT_TRUE(daemon);
  CoreHome home;
  home.serve("127.0.0.1", daemon->port());
  TempDir other;
  const fs::path link = other / "core-link";
  // The link sits in a second directory and points at a home that is valid in every other way, so
  // the same files would be accepted through their real path.
  fs::create_directory_symlink(home.path(), link);
  const std::string config = home.config("pi");
  std::string linked = config;
  // Rewrites every mention of the home in the configuration. The search resumes behind the
  // inserted text: with /tmp/a replaced by /tmp/b/core-link it goes on 16 characters after the
  // match, so inserted text is never searched again and the loop ends.
  for (auto at = linked.find(home.path().string()); at != std::string::npos;
       at = linked.find(home.path().string(), at + link.string().size())) {
    linked.replace(at, home.path().string().size(), link.string());
  }
  const auto r = run_proxy(linked, event("PreToolUse"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, kPausedPreToolUse);
  daemon->stop();
  // Also guards the rewriting above: had the configuration kept the real path, the proxy would
  // have reached the daemon and the count would not be zero.
  EXPECT_EQ(daemon->connections(), 0u);
}

}  // namespace
}  // namespace tavik::testing
