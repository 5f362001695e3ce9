/*
 * Exercises the exchange with the daemon, first its text pieces (response parser, request head,
 * lookup in the kernel's socket table) and then whole calls of post_hook_event_to_daemon against a
 * FakeDaemon on the loopback interface. ExchangeSeams lets a test replace the owner lookup and the
 * clock. In a call the order matters: the budget is checked before connecting, and the peer's
 * owner is decided after connecting but before a request byte is written. The error code tells
 * which of these stages ended the call.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_daemon.h"
#include "hook_proxy/daemon_exchange.h"

namespace tavik::hook_proxy {
namespace {

using tavik::testing::DaemonBehaviour;
using tavik::testing::DaemonFamily;
using tavik::testing::FakeDaemon;

// An absent body means the response must be refused; an empty one means it is accepted and carries
// nothing.
struct ResponseCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> body;
};

// The status line must match exactly, down to the case of the reason and a missing trailing space.
// A Content-Length is optional, but if present it must occur once, be decimal with at most one
// plus sign, and equal the number of body bytes. Encodings other than identity are refused, not
// decoded.
TEST(HookDaemonResponse, NarrowResponseRules) {
  // 1048576 bytes is the largest body accepted; the row that appends one more x must fail.
  const std::string mib(1048576, 'x');
  // The first blank line ends the head, so a later one stays in the body. The overflow row uses
  // 18446744073709551616, which is 2 to the power 64 and one more than 64 bits hold; a parser that
  // wrapped would read it as 0.
  const std::vector<ResponseCase> cases = {
      {"no headers", "HTTP/1.1 200 OK\r\n\r\n{}", "{}"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n{}", "{}"},
      {"matching length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"length with plus", "HTTP/1.1 200 OK\r\ncontent-length: +2\r\n\r\n{}", "{}"},
      {"length padded", "HTTP/1.1 200 OK\r\n Content-Length :\t2 \r\n\r\n{}", "{}"},
      {"empty body", "HTTP/1.1 200 OK\r\n\r\n", ""},
      {"identity encodings", "HTTP/1.1 200 OK\r\ntransfer-encoding:  IDENTITY \r\nContent-Encoding: identity\r\n\r\n{}",
       "{}"},
      {"other headers ignored", "HTTP/1.1 200 OK\r\nX-Note: a:b\r\nServer:\r\n\r\n{}", "{}"},
      {"body holds a separator", "HTTP/1.1 200 OK\r\n\r\n{\r\n\r\n}", "{\r\n\r\n}"},
      {"body of the limit", "HTTP/1.1 200 OK\r\n\r\n" + mib, mib},
      {"body over the limit", "HTTP/1.1 200 OK\r\n\r\n" + mib + "x", std::nullopt},
      {"short length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{}", std::nullopt},
      {"length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", std::nullopt},
      {"length empty", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", std::nullopt},
      {"length lone plus", "HTTP/1.1 200 OK\r\nContent-Length: +\r\n\r\n", std::nullopt},
      {"length minus", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\n{}", std::nullopt},
      {"length double plus", "HTTP/1.1 200 OK\r\nContent-Length: ++2\r\n\r\n{}", std::nullopt},
      {"length hex", "HTTP/1.1 200 OK\r\nContent-Length: 0x2\r\n\r\n{}", std::nullopt},
      {"length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n{}", std::nullopt},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", std::nullopt},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n{}", std::nullopt},
      {"created", "HTTP/1.1 201 Created\r\n\r\n{}", std::nullopt},
      {"reason case", "HTTP/1.1 200 Ok\r\n\r\n{}", std::nullopt},
      {"http2", "HTTP/2 200\r\n\r\n{}", std::nullopt},
      {"server error", "HTTP/1.1 500 Internal Server Error\r\n\r\n{}", std::nullopt},
      {"trailing space in status", "HTTP/1.1 200 OK \r\n\r\n{}", std::nullopt},
      {"header without colon", "HTTP/1.1 200 OK\r\nX-Note\r\n\r\n{}", std::nullopt},
      {"head not UTF-8", "HTTP/1.1 200 OK\r\nX: \xFF\r\n\r\n{}", std::nullopt},
      {"no separator", "HTTP/1.1 200 OK\r\n{}", std::nullopt},
      {"bare line feeds", "HTTP/1.1 200 OK\n\n{}", std::nullopt},
      {"too short", "\r\n\r", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = parse_daemon_http_response(c.bytes);
    // This asks whether a body is expected, not whether it has text, so the empty-body row takes
    // this branch too.
    if (c.body) {
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(*body, *c.body);
    } else {
      EXPECT_FALSE(body.has_value());
    }
  }
}

// Content-Length counts bytes, not characters: the single é in the third payload is two bytes in
// UTF-8 and gives 2. An IPv6 host gets brackets in the Host line, since its colons would otherwise
// run into the port. The payload itself is not part of the head.
TEST(HookDaemonRequest, HeadBytesInOrder) {
  // The requests are filled by position: host, port, last path segment, token, payload. Swapping
  // two string members of HookRequest would still compile and put the wrong text in the head.
  const std::vector<std::pair<HookRequest, std::string>> cases = {
      {{"127.0.0.1", 8421, "kimi", "tok en", "ppppppppppppppppp"},
       "POST /v1/hooks/kimi HTTP/1.1\r\nHost: 127.0.0.1:8421\r\nContent-Type: application/json\r\n"
       "X-Tavik-Token: tok en\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"},
      {{"::1", 80, "pi", "t", ""},
       "POST /v1/hooks/pi HTTP/1.1\r\nHost: [::1]:80\r\nContent-Type: application/json\r\n"
       "X-Tavik-Token: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {{"localhost", 0, "zcode", "t", "\xC3\xA9"},
       "POST /v1/hooks/zcode HTTP/1.1\r\nHost: localhost:0\r\nContent-Type: application/json\r\n"
       "X-Tavik-Token: t\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [request, head] : cases) EXPECT_EQ(hook_request_head(request), head);
}

TEST(HookPeerOwner, FindsTheEntryByExactAddressPair) {
  // Addresses are hexadecimal with the port behind the colon: 20E5 is 8421 and C350 is 50000. Rows
  // 0 and 1 share a local address and differ in the remote one, so a lookup by local address alone
  // would return the listener's 1000 instead of the connection's 1001. Row 2 is the same
  // connection seen from its other end.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:20E5 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
      "   1: 0100007F:20E5 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1001        0 2 1 0\n"
      "   2: 0100007F:C350 0100007F:20E5 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0\n"
      "   3: 0100007F:20E6 0100007F:C351 01 00000000:00000000 00:00000000 00000000   abc        0 4 1 0\n";
  struct Case {
    const char* local;
    const char* remote;
    // Owner 0 is a real answer, so "not found" needs a state of its own.
    std::optional<uid_t> uid;
  };
  // Hex digits match in either case, but the whole field has to match: "20E" is a prefix of "20E5"
  // and finds nothing. A matching row with an unreadable owner also counts as not found.
  const std::vector<Case> cases = {
      {"0100007F:20E5", "0100007F:C350", 1001},
      {"0100007f:20e5", "0100007F:c350", 1001},
      {"0100007F:C350", "0100007F:20E5", 0},
      {"0100007F:20E5", "00000000:0000", 1000},
      {"0100007F:20E5", "0100007F:C351", std::nullopt},
      {"0100007F:20E6", "0100007F:C351", std::nullopt},  // an owner that is not a number
      {"0100007F:20E", "0100007F:C350", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " " + c.remote);
    EXPECT_EQ(find_socket_owner(table, c.local, c.remote), c.uid);
  }
}

TEST(HookPeerOwner, AddressTextAsTheKernelWritesIt) {
  const auto v4 = daemon_socket_addrs("127.0.0.1", 8421);
  const auto v6 = daemon_socket_addrs("::1", 8421);
  // Each 32-bit word prints as the machine stores it: byte-reversed on a little-endian one.
  if (htonl(1) == 1) GTEST_SKIP() << "the expected texts below are those of a little-endian machine";
  // The bytes 7F 00 00 01 read as one little-endian word give 0100007F. The port is printed as a
  // plain number, so 8421 is 20E5 without reversal.
  EXPECT_EQ(kernel_address_text(v4[0]), "0100007F:20E5");
  EXPECT_EQ(kernel_address_text(v6[0]), "00000000000000000000000001000000:20E5");
  // With the flag set, the IPv4 address is written in its IPv6-mapped form, ::ffff:127.0.0.1. The
  // third word, 0000FFFF in network order, comes out as FFFF0000.
  EXPECT_EQ(kernel_address_text(v4[0], true), "0000000000000000FFFF00000100007F:20E5");
}

// The exchange against a loopback daemon, with the seams that decide who owns the other end.
class HookExchange : public ::testing::Test {
 protected:
  // The host here only fills the request; the addresses to connect to are passed to the exchange
  // separately. That is why the IPv6 run below can use this helper unchanged.
  HookRequest request(std::uint16_t port) { return {"127.0.0.1", port, "pi", "secret", "{\"a\":1}"}; }
};

// The exchange reads the kernel's clock itself; its time points must still be steady_clock's,
// which the tests' replacement clocks and every caller of the seams use.
TEST(HookExchangeClock, ReadsTheSameClockAsSteadyClock) {
  const auto before = std::chrono::steady_clock::now();
  const auto own = monotonic_now_by_system_call();
  const auto after = std::chrono::steady_clock::now();
  // Equality is allowed on both sides because two neighbouring readings may fall on the same tick.
  EXPECT_LE(before, own);
  EXPECT_LE(own, after);
}

TEST_F(HookExchange, RealPeerCheckAcceptsOurOwnDaemon) {
  auto daemon = FakeDaemon::start(DaemonFamily::IPv4, DaemonBehaviour::Answer, FakeDaemon::ok_response("{\"x\":1}"));
  ASSERT_TRUE(daemon);
  // No seams are passed, so the built-in owner check runs against the kernel. It can succeed
  // because the fake daemon runs under the same user as the test.
  const auto body = post_hook_event_to_daemon(daemon_socket_addrs("127.0.0.1", daemon->port()),
                                              request(daemon->port()), std::chrono::seconds(5));
  ASSERT_TRUE(body.has_value()) << body.error().code;
  EXPECT_EQ(*body, "{\"x\":1}");
}

TEST_F(HookExchange, KernelTablesNameTheOwnerOfARealConnection) {
  std::vector<DaemonFamily> families = {DaemonFamily::IPv4};
  if (tavik::testing::ipv6_loopback_available()) families.push_back(DaemonFamily::IPv6);
  for (const auto family : families) {
    SCOPED_TRACE(family == DaemonFamily::IPv4 ? "IPv4" : "IPv6");
    auto daemon = FakeDaemon::start(family);
    ASSERT_TRUE(daemon);
    const auto addresses = daemon_socket_addrs(family == DaemonFamily::IPv4 ? "127.0.0.1" : "::1", daemon->port());
    ExchangeSeams seams;
    // Both start empty, so if the exchange never called the seam the comparisons below would fail
    // instead of passing unnoticed.
    std::optional<uid_t> from_tables, from_both;
    // The lookups run inside the seam because there the descriptor is connected and still open.
    // Returning the table's answer lets the exchange go on as usual.
    seams.peer_owner = [&](int fd) {
      from_tables = table_socket_owner(fd, proc_tcp_table_reader());
      // This table reader yields nothing, so an owner found here must come from the diagnostics
      // lookup and not from a fallback to the tables.
      from_both = peer_socket_owner(fd, [](std::string_view) { return std::optional<std::string>(); });
      return from_tables;
    };
    (void)post_hook_event_to_daemon(addresses, request(daemon->port()), std::chrono::seconds(5), seams);
    EXPECT_EQ(from_tables, ::geteuid()) << "tables";
    EXPECT_EQ(from_both, ::geteuid()) << "diagnostics lookup";
  }
}

TEST_F(HookExchange, PeerOfAnotherOwnerOrUnknownGetsNoToken) {
  struct Case {
    const char* name;
    std::function<std::optional<uid_t>(int)> owner;
  };
  // An owner that cannot be found is treated exactly like a foreign one: same error code, nothing
  // sent. Adding 1 to our own id gives an id that differs from it whoever runs the test.
  const std::vector<Case> cases = {
      {"another owner", [](int) { return std::optional<uid_t>(::geteuid() + 1); }},
      {"owner unknown", [](int) { return std::optional<uid_t>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = FakeDaemon::start(DaemonFamily::IPv4);
    ASSERT_TRUE(daemon);
    ExchangeSeams seams;
    seams.peer_owner = c.owner;
    // The name expands to two addresses with IPv4 first, so the daemon's listener is the first one
    // tried.
    const auto body = post_hook_event_to_daemon(daemon_socket_addrs("localhost", daemon->port()),
                                                request(daemon->port()), std::chrono::seconds(5), seams);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().code, "daemon_peer_untrusted");
    daemon->stop();  // joins the server, so the recorded requests are complete
    EXPECT_EQ(daemon->connections(), 1u) << "no second address after a connection";
    for (const auto& bytes : daemon->requests()) EXPECT_EQ(bytes, "") << "nothing is written to that peer";
  }
}

TEST_F(HookExchange, SpentBudgetTriesNoAddress) {
  auto daemon = FakeDaemon::start(DaemonFamily::IPv4);
  ASSERT_TRUE(daemon);
  // A clock that jumps past the budget between the start and the first address.
  auto t = std::chrono::steady_clock::now();
  ExchangeSeams seams;
  // The clock hands out its current value and then moves on by 10 s. The first reading sets the
  // start, and the next one already lies 10 s later, beyond the 5 s budget. The state lives in t,
  // captured by reference, so successive calls see it advance.
  seams.now = [&t] {
    const auto now = t;
    t += std::chrono::seconds(10);
    return now;
  };
  const auto body = post_hook_event_to_daemon(daemon_socket_addrs("127.0.0.1", daemon->port()),
                                              request(daemon->port()), std::chrono::seconds(5), seams);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().code, "budget_exhausted");
  EXPECT_EQ(daemon->connections(), 0u);
}

// Answered a byte at a time: an answer that fits the budget still arrives whole, and one that
// does not is cut off at the budget, not a read timeout after each byte.
TEST_F(HookExchange, DribbledAnswerIsBoundedByOneDeadline) {
  struct Case {
    const char* name;
    std::string response;
    std::chrono::milliseconds budget;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"fits the budget", "HTTP/1.1 200 OK\r\n\r\n{}", std::chrono::seconds(5), "{}"},
      // 200 and more bytes at 20 ms each would take over 4 s.
      {"longer than the budget", FakeDaemon::ok_response(std::string(200, ' ') + "{}"),
       std::chrono::milliseconds(150), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = FakeDaemon::start(DaemonFamily::IPv4, DaemonBehaviour::Dribble, c.response);
    ASSERT_TRUE(daemon);
    const auto started = std::chrono::steady_clock::now();
    const auto body = post_hook_event_to_daemon(daemon_socket_addrs("127.0.0.1", daemon->port()),
                                                request(daemon->port()), c.budget);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.body) {
      ASSERT_TRUE(body.has_value()) << body.error().code;
      EXPECT_EQ(*body, *c.body);
    } else {
      ASSERT_FALSE(body.has_value());
      // Connecting and sending have succeeded by then, so the budget running out is reported as a
      // failure of the read stage.
      EXPECT_EQ(body.error().code, "daemon_read");
      // The bound of 2 s lies between the 150 ms budget and the 4 s the full answer would take. A
      // timeout restarted by each byte would not expire at 20 ms intervals and would overrun it.
      EXPECT_LT(took, std::chrono::seconds(2)) << "the budget bounds the whole answer";
    }
  }
}

TEST_F(HookExchange, OversizedResponseIsRefused) {
  // The head "HTTP/1.1 200 OK" with its four line-end bytes is 19 bytes long, so head and body
  // together make 1114113 bytes, one more than 1114112. This limit covers the whole response and
  // has its own error code, unlike the limit of 1048576 for the body in the parser.
  auto daemon = FakeDaemon::start(DaemonFamily::IPv4, DaemonBehaviour::Answer,
                                  "HTTP/1.1 200 OK\r\n\r\n" + std::string(1114112 - 19 + 1, 'x'));
  ASSERT_TRUE(daemon);
  const auto body = post_hook_event_to_daemon(daemon_socket_addrs("127.0.0.1", daemon->port()),
                                              request(daemon->port()), std::chrono::seconds(5));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().code, "daemon_response_too_large");
}

}  // namespace
}  // namespace tavik::hook_proxy
