/*
 * Turns a pending install token into a claim submitted to the site, by way of the user's browser.
 * The run takes the token from its slot, listens on a loopback port, opens the handoff address
 * carrying that port and the token, and waits for a callback that brings the same token back with
 * a nonce and a ticket. It then signs the nonce with the device id and version and posts the
 * result. Success uses the token up; a failure puts it back for a later run, and either way a
 * diagnostic event is recorded.
 */
#include "site/claim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "support/atomic_file.h"
#include "support/json.h"
#include "support/sha256.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace tavik {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kClaimEvent = "points_install_claim";
constexpr std::string_view kTimedOut = "desktop claim handoff timed out";
constexpr std::string_view kStopped = "desktop claim handoff stopped";
// Content-Length is written by hand and must equal the body's byte count, 48 here and 23 in the
// refusal below; change the text and the number together, or the browser cuts the text short or
// waits for more.
constexpr std::string_view kClaimReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 48\r\n\r\n"
    "QEN Tavik Desktop confirmed. You can close this.";
constexpr std::string_view kRefusedReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 23\r\n\r\n"
    "Invalid claim callback.";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters as an unsigned byte in base 16; like the standard parser, a leading "+" with one digit counts.
std::optional<unsigned char> parse_hex_pair(char a, char b) {
  // The second character must be a digit even after a "+": "4F" gives 4 * 16 + 15 = 79 and "+A"
  // gives 10, while "4+" is refused.
  int low = hex_digit(b);
  if (low < 0) return std::nullopt;
  if (a == '+') return static_cast<unsigned char>(low);
  int high = hex_digit(a);
  if (high < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

// Visits the pairs in order, still encoded, as views into the query. "a=1&b" gives ("a", "1") and
// ("b", ""); "a=b=c" splits at the first "=" and gives ("a", "b=c"). An empty query or a trailing
// "&" still causes a visit with an empty name, so visitors must tolerate one.
template <class F>
void for_each_pair(std::string_view query, F&& visit) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = query.find('&', start);
    std::string_view pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    visit(name, value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

DiagnosticEvent claim_event(std::string outcome, std::optional<std::string> code, std::string detail,
                            std::optional<std::string> version = std::nullopt) {
  return diagnostic_event(std::string(kClaimEvent), std::move(outcome),
                          {.code = std::move(code), .core_version = std::move(version), .detail = std::move(detail)});
}

// Owns the listening socket; the port is in host byte order, ready to be written into the callback
// address.
struct Listener {
  UniqueFd fd;
  unsigned port = 0;
};

std::expected<Listener, std::string> open_loopback_listener() {
  // Non-blocking, so that an accept after poll returns at once if the connection has vanished in
  // between.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(describe_os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(describe_os_error(errno));
  }
  if (::listen(fd.get(), 8) != 0) return std::unexpected(describe_os_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(describe_os_error(errno));
  }
  return Listener{std::move(fd), ntohs(addr.sin_port)};
}

// The request line (without its CRLF) of a request head read to its blank line, within 4096
// bytes, the read time-out and the overall deadline. Reading the whole head matters: closing a
// socket with request bytes still unread makes Linux reset the connection, and the browser then
// shows an error instead of the answer it was sent. A head cut short by the cap, the time-out or
// the peer closing still gives its line when that arrived whole; nothing otherwise.
std::optional<std::string> read_request_head(int fd, Clock::time_point deadline, std::chrono::milliseconds timeout,
                                             const std::stop_token& stop) {
  // The earlier limit wins: with 2 s left overall, a longer read time-out still ends after 2 s.
  auto until = std::min(deadline, Clock::now() + timeout);
  std::string bytes;
  while (bytes.size() < kClaimRequestLimit && !stop.stop_requested() &&
         bytes.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Waits at most 50 ms at a time so that a stop request is noticed soon even when the peer
    // sends nothing.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[1024];
    // Keeps the total within the cap: with 4,000 of 4,096 bytes held, at most 96 more are read.
    std::size_t room = std::min(sizeof buf, kClaimRequestLimit - bytes.size());
    ssize_t n = ::recv(fd, buf, room, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  auto end = bytes.find("\r\n");
  if (end == std::string::npos) return std::nullopt;
  return bytes.substr(0, end);
}

// Writes the whole answer, then ends the write side so the browser reads an orderly end after
// it; the caller closes the socket. A failed write is ignored: the claim does not depend on it.
void answer_and_shut_down(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // The socket is non-blocking, so a full send buffer is waited out here. A peer that takes
      // nothing for a second loses the rest of the answer, which keeps a stalled browser from
      // holding up the claim.
      if (::poll(&p, 1, 1000) <= 0) break;
      continue;
    }
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

// The callback when the line is "GET /claim?... HTTP/x" and carries the pending token.
std::optional<ClaimCallback> accept_callback_line(std::string_view line, std::string_view pending) {
  // The views below point into this string, so it has to live until the function returns; the
  // callback holds its own copies.
  std::string text = decode_utf8_lossy(line);
  std::string_view view = text;
  auto first = view.find(' ');
  if (first == std::string_view::npos || view.substr(0, first) != "GET") return std::nullopt;
  auto rest = view.substr(first + 1);
  auto second = rest.find(' ');
  // "GET /claim?a=1 HTTP/1.1" gives "/claim?a=1". Without a second space the whole remainder is
  // taken as the target.
  auto target = rest.substr(0, second);
  auto question = target.find('?');
  if (question == std::string_view::npos || target.substr(0, question) != "/claim") return std::nullopt;
  auto callback = parse_claim_callback_query(target);
  // The token ties the request to the handoff this run opened; one with another token is refused
  // just like a malformed one.
  if (!callback || !constant_time_equal(callback->token, pending)) return std::nullopt;
  return callback;
}

// Waits for the browser's callback: stray or wrong requests are answered with 400 and the wait
// goes on until the deadline or a stop request.
std::expected<ClaimCallback, std::string> wait_for_callback(const Listener& listener, std::string_view pending,
                                                            const ClaimTiming& timing, const std::stop_token& stop) {
  // Fixed once, before the loop, so stray requests cannot prolong the wait.
  auto deadline = Clock::now() + timing.deadline;
  while (true) {
    if (stop.stop_requested()) return std::unexpected(std::string(kStopped));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(std::string(kTimedOut));
    pollfd p{listener.fd.get(), POLLIN, 0};
    // Sleeps no longer than one poll step or the time left, whichever is shorter, so the stop
    // request and the deadline are checked again in between.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, timing.poll.count())));
    if (ready < 0 && errno != EINTR) return std::unexpected(describe_os_error(errno));
    if (ready <= 0) continue;
    UniqueFd conn(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.valid()) {
      // These mean that the connection went away or the call was interrupted; the listener itself
      // still works, so the wait goes on.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(describe_os_error(errno));
    }
    // Connections are served one at a time, and a silent one holds the others back until its read
    // time-out.
    auto line = read_request_head(conn.get(), deadline, timing.read_timeout, stop);
    auto callback = line ? accept_callback_line(*line, pending) : std::nullopt;
    if (!callback) {
      answer_and_shut_down(conn.get(), kRefusedReply);
      continue;
    }
    // The browser is answered before the site is contacted, so its page does not wait on that
    // request; the text confirms the callback, not the site's verdict.
    answer_and_shut_down(conn.get(), kClaimReply);
    return *callback;
  }
}

std::expected<void, std::string> complete_claim(const AppHandle& app, const ClaimCallback& callback,
                                                const ClaimServices& services, const std::stop_token& stop) {
  std::string device_id = compute_device_id(services.site.device);
  const std::string& version = services.site.app_version.empty() ? app.version : services.site.app_version;
  // The signed text and the request body must carry the same nonce, device id and version, so both
  // are built from the same values.
  auto mac = sign_attestation(claim_attestation_text(callback.nonce, device_id, version), services.site.compiled_key);
  if (!mac) return std::unexpected(mac.error());
  std::string url = services.site.base_url + "/api/points/tavik-desktop-install/complete";
  auto reply = post_to_site(app, services.site, url, install_claim_request_body(callback, version, device_id, *mac), stop);
  if (!reply) return std::unexpected(reply.error());
  auto response = read_complete_response(reply->body);
  if (!response) return std::unexpected(response.error());
  // A readable reply can still be a refusal, so a delivered request alone does not count as
  // success.
  if (!response->success) return std::unexpected(std::string("claim rejected"));
  return {};
}

}  // namespace

std::optional<std::string> parse_claim_deep_link(std::string_view argument) {
  auto trimmed = trim_white_space(argument);
  if (trimmed.size() < kClaimLinkPrefix.size() || !trimmed.starts_with(kClaimLinkPrefix)) return std::nullopt;
  auto query = trimmed.substr(kClaimLinkPrefix.size());
  if (query.starts_with('?')) query.remove_prefix(1);
  std::optional<std::string> token;
  for_each_pair(query, [&](std::string_view name, std::string_view value) {
    // The first token that is long enough once decoded wins; a shorter one before it is passed
    // over rather than ending the search.
    if (token || name != "token") return;
    auto decoded = percent_decode_query_value(value);
    if (decoded.size() >= kClaimValueMinBytes) token = std::move(decoded);
  });
  return token;
}

std::string percent_decode_query_value(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Needs two characters after the "%": in "%41" at index 0, 0 + 2 < 3 holds and gives "A". An
    // incomplete or invalid escape such as "%4" or "%zz" stays as literal text.
    if (c == '%' && i + 2 < text.size()) {
      if (auto byte = parse_hex_pair(text[i + 1], text[i + 2])) {
        bytes += static_cast<char>(*byte);
        // Skips the two digits, so decoded output is not decoded again: "%2541" becomes "%41", not
        // "A".
        i += 2;
        continue;
      }
    }
    bytes += c == '+' ? ' ' : c;
  }
  // UTF-8 is decoded after all bytes are gathered, because one character may span several escapes,
  // as "%C3%A9" does for "é".
  return decode_utf8_lossy(bytes);
}

std::string percent_encode_query_value(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would make the shift below index outside the digit
  // table. A colon, 0x3A, becomes "%3A", and a space becomes "%20", not "+".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

std::optional<ClaimCallback> parse_claim_callback_query(std::string_view target) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::optional<std::string> token, nonce, ticket;
  // Unlike in the deep link, the last of several equal names wins, even when it is too short; the
  // whole callback is then refused by the length check.
  for_each_pair(target.substr(question + 1), [&](std::string_view name, std::string_view value) {
    if (name == "token") token = percent_decode_query_value(value);
    if (name == "nonce") nonce = percent_decode_query_value(value);
    if (name == "ticket") ticket = percent_decode_query_value(value);
  });
  // Lengths are measured in bytes after decoding, so escapes do not help a short value pass.
  auto long_enough = [](const std::optional<std::string>& v) { return v && v->size() >= kClaimValueMinBytes; };
  if (!long_enough(token) || !long_enough(nonce) || !long_enough(ticket)) return std::nullopt;
  return ClaimCallback{std::move(*token), std::move(*nonce), std::move(*ticket)};
}

void PendingClaimToken::store(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::optional<std::string> PendingClaimToken::take() {
  std::lock_guard lock(mutex_);
  // Reading and emptying under one lock means that two concurrent runs cannot both get the token.
  return std::exchange(token_, std::nullopt);
}

void PendingClaimToken::restore(std::string token) {
  std::lock_guard lock(mutex_);
  // A token stored while a failed run was under way is newer and stays; the old one is then
  // dropped.
  if (!token_) token_ = std::move(token);
}

std::optional<std::string> PendingClaimToken::peek() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::string claim_callback_address(unsigned port) { return "http://127.0.0.1:" + std::to_string(port) + "/claim"; }

std::string claim_handoff_address(std::string_view base, std::string_view callback, std::string_view token) {
  return std::string(base) + "/api/points/tavik-desktop-install/handoff?callback=" +
         percent_encode_query_value(callback) + "&token=" + percent_encode_query_value(token);
}

std::string install_claim_request_body(const ClaimCallback& callback, std::string_view app_version,
                                       std::string_view device_id, std::string_view mac) {
  // An ordered_json keeps insertion order, so the order of these assignments is the order of the
  // keys in the body.
  nlohmann::ordered_json body;
  body["appVersion"] = app_version;
  body["challengeNonce"] = callback.nonce;
  body["coreReady"] = true;
  body["deviceId"] = device_id;
  body["launchToken"] = callback.token;
  body["mac"] = mac;
  body["platform"] = kSitePlatform;
  body["ticket"] = callback.ticket;
  return write_json_compact(body);
}

DiagnosticEvent run_install_claim_handoff(const AppHandle& app, PendingClaimToken& slot, const ClaimServices& services,
                                          std::stop_token stop) {
  // The slot stays empty while the run lasts, so a second run started meanwhile is recorded as
  // skipped unless a new token has arrived.
  auto token = slot.take();
  DiagnosticEvent event;
  if (!token) {
    event = claim_event("skipped", "no_pending_token",
                        "No install claim token was present, so the browser handoff was not opened.");
    append_diagnostic_event(app, event);
    return event;
  }
  // Gathers the early failures into one result handled below. The listener belongs to this scope,
  // so its socket closes on each way out.
  auto outcome = [&]() -> std::expected<void, std::string> {
    // Must come before the browser is opened: the handoff address needs the port, and the callback
    // needs someone listening.
    auto listener = open_loopback_listener();
    if (!listener) return std::unexpected(listener.error());
    std::string handoff =
        claim_handoff_address(services.site.base_url, claim_callback_address(listener->port), *token);
    if (!services.open_browser) return std::unexpected(std::string("The operating system could not start the default browser."));
    if (auto opened = services.open_browser(handoff); !opened) return std::unexpected(opened.error());
    auto callback = wait_for_callback(*listener, *token, services.timing, stop);
    if (!callback) return std::unexpected(callback.error());
    // The callback is in hand, so the port is released before the request to the site, which may
    // take a while.
    listener->fd.reset();
    return complete_claim(app, *callback, services, stop);
  }();
  if (outcome) {
    const std::string& version = services.site.app_version.empty() ? app.version : services.site.app_version;
    event = claim_event("completed", std::nullopt, "Desktop install claim submitted after Core was ready.", version);
  } else {
    // A stop request or a time-out counts as a failure too, so the token goes back for another
    // attempt.
    slot.restore(*token);
    event = claim_event("failed", "claim_failed", outcome.error());
  }
  append_diagnostic_event(app, event);
  return event;
}

}  // namespace tavik
