// The demo Core's daemon driven through the real runner and daemon control: started by bootstrap,
// reported by status, answering hooks with its token, and stopped with its state file removed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/contract.h"
#include "core/daemon.h"
#include "core/process.h"
#include "shell/navigation.h"
#include "support/test_support.h"
#include "tray/routes.h"
#include "tray/status_summary.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Drives the demo Core's daemon through its life: commands run by the real runner start it, raw
// HTTP requests talk to it on the port its state file names, and the daemon control stops it.
// Tests take the pid and port from that file while the daemon is up, because a stop removes it.
// The fixture ties all this to one temporary home and sweeps that home at the end. The last tests
// do without the fixture, since they check that a daemon ends when its home, or the process that
// made the home, goes away.
std::filesystem::path demo_core() { return testing::source_dir() / "tests/fixtures/demo-core/qen-tavik"; }

// A bare HTTP/1.1 exchange, as the hook proxy performs it.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  // Reads to the end of the stream rather than by Content-Length, so the request has to ask for
  // Connection: close; on a connection kept open the loop would wait for more bytes.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string hook_request(const std::string& harness, const std::string& token, const std::string& body) {
  return "POST /v1/hooks/" + harness + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "X-Tavik-Token: " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string body_of(const std::string& response) {
  // The blank line after the headers is four characters, CR LF CR LF, hence cut + 4. A response
  // without it, such as the empty one of a failed connection, gives an empty body.
  auto cut = response.find("\r\n\r\n");
  return cut == std::string::npos ? std::string() : response.substr(cut + 4);
}

class DemoDaemonTest : public ::testing::Test {
 protected:
  DemoDaemonTest() : env(MapEnvironment::copy_of(process_environment())) {
    env.set("QEN_TAVIK_HOME", home().string());
    // The control and the runner inside it have separate environment pointers; both are set to env
    // so that commands and process lookups work on the same home.
    control.env = &env;
    control.run.env = &env;
    // Leaves a daemon room to end by itself after SIGTERM; the test whose daemon ignores the
    // signal shortens this wait.
    control.timing.term_wait = 10s;
    control.timing.kill_wait = 1s;
    control.timing.poll_interval = 10ms;
    control.run.timing.poll_interval = 5ms;
  }
  ~DemoDaemonTest() override {
    // Whatever a test left running is swept so no daemon outlives it.
    control.timing.term_wait = 200ms;
    terminate_core_processes_of_home(home(), control);
  }
  std::filesystem::path home() const { return dir / "home"; }
  void scenario(const json& value) {
    // A scenario is written before the first Core command, when the home may not exist yet.
    std::filesystem::create_directories(home());
    write_file(home() / "demo-scenario.json", value.dump());
  }
  std::expected<CoreCommandOutput, CoreError> run(const std::vector<std::string>& args) {
    // A returned value means only that the command ran; its exit status may still be nonzero, so
    // callers check both.
    return run_core_command(demo_core(), args, 30s, {}, control.run);
  }
  // Reads the file anew on each call and needs it to exist, so a pid wanted after a stop has to be
  // saved beforehand.
  json state() const { return json::parse(read_file(home() / "daemon-state.json")); }
  std::vector<json> invocations() const {
    std::vector<json> out;
    std::istringstream lines(read_file(home() / "demo-invocations.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

  TempDir dir;
  MapEnvironment env;
  DaemonControl control;
};

TEST_F(DemoDaemonTest, RoundTrip) {
  auto boot = run({"desktop", "bootstrap", "--json"});
  ASSERT_TRUE(boot);
  ASSERT_EQ(boot->status, 0) << boot->stderr_bytes;
  auto record = json::parse(boot->stdout_bytes);
  EXPECT_EQ(record["schema"], "tavik-desktop-bootstrap.v1");
  EXPECT_EQ(record["daemon"]["running"], true);
  std::string url = record["dashboard"]["sessionUrl"];
  auto st = state();
  const auto port = st["port"].get<std::uint16_t>();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(port) + "/?desktop_embed=1#tavik-token=tvs1."));
  EXPECT_TRUE(is_tavik_core_command(*read_process_command(st["pid"].get<std::int64_t>())));
  auto running = find_running_core_daemon(home(), control);
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.pid, st["pid"].get<std::int64_t>());

  // The daemon's files are private to the user.
  namespace fs = std::filesystem;
  // perms::all covers the set-id and sticky bits as well as the rwx ones, so the home must be
  // exactly 0700 and the token file exactly 0600.
  EXPECT_EQ(fs::status(home()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(home() / "daemon-auth-token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Hooks need the token; a review verdict becomes a pending approval.
  write_file(home() / "demo-rules.json", R"([{"match":"rm -rf","action":"review","reason":"Needs a look"}])");
  auto token = read_file(home() / "daemon-auth-token");
  // Drops trailing newlines, which would otherwise break the request's header line. For a token of
  // nothing but newlines, npos + 1 wraps to 0 and erases it all.
  token.erase(token.find_last_not_of("\n") + 1);
  EXPECT_NE(http_exchange(port, hook_request("cursor", "wrong", "{}")).find(" 401 "), std::string::npos);
  auto allowed = http_exchange(port, hook_request("cursor", token, R"({"cmd":"ls"})"));
  EXPECT_TRUE(allowed.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(json::parse(body_of(allowed))["policy_action"], "allow");
  auto review = json::parse(body_of(http_exchange(port, hook_request("cursor", token, R"({"cmd":"rm -rf /"})"))));
  EXPECT_EQ(review["policy_action"], "review");
  EXPECT_EQ(review["reason"], "Needs a look");

  auto status = run({"desktop", "status", "--json"});
  ASSERT_TRUE(status);
  auto live = json::parse(status->stdout_bytes);
  EXPECT_EQ(live["approvals"]["pending"], 1);
  EXPECT_EQ(live["pendingApprovals"][0]["harness"], "cursor");
  // One receipt for the allowed ls and one for the reviewed rm -rf; the request refused with 401
  // left none.
  EXPECT_EQ(live["recentReceipts"].size(), 2u);

  // The dashboard data answers only the session of its own address.
  auto session = url.substr(url.find("tavik-token=") + 12);
  auto get = [&](const std::string& value) {
    return http_exchange(port, "GET /v1/desktop/state HTTP/1.1\r\nHost: x\r\nX-Tavik-Session: " + value +
                                   "\r\nConnection: close\r\n\r\n");
  };
  EXPECT_TRUE(get(session).starts_with("HTTP/1.1 200 OK"));
  EXPECT_NE(get("tvs1.a.b").find(" 401 "), std::string::npos);

  ASSERT_TRUE(stop_core_daemon(demo_core(), {}, home(), control));
  EXPECT_FALSE(fs::exists(home() / "daemon-state.json"));
  EXPECT_FALSE(process_is_alive(st["pid"].get<std::int64_t>()));

  // Every command carried the Desktop's variables.
  auto log = invocations();
  ASSERT_GE(log.size(), 3u);
  for (const auto& entry : log) {
    // Entries of the form daemon --tavik-home with one value are exempt; daemon ensure and daemon
    // stop have another second word and stay checked. The size test comes before argv[1] because
    // indexing a const array out of range is undefined.
    if (entry["argv"][0] == "daemon" && entry["argv"].size() == 3 && entry["argv"][1] == "--tavik-home") continue;
    EXPECT_EQ(entry["env"]["QEN_TAVIK_DESKTOP"], "1") << entry.dump();
    EXPECT_EQ(entry["env"]["QEN_TAVIK_DESKTOP_RUNTIME_OWNER"], std::filesystem::canonical(demo_core()).string());
  }
}

TEST_F(DemoDaemonTest, DaemonIgnoringTermAndFailingStopIsStillStopped) {
  scenario({{"daemon_ignores_term", true}, {"stop_fails", true}});
  auto ensure = run({"daemon", "ensure"});
  ASSERT_TRUE(ensure);
  ASSERT_EQ(ensure->status, 0);
  auto pid = state()["pid"].get<std::int64_t>();
  // This daemon would sit out the fixture's full 10 s, so the wait is cut to 300 ms. With the stop
  // command failing and SIGTERM ignored, stop_core_daemon has to get past both and still leave no
  // state file.
  control.timing.term_wait = 300ms;
  ASSERT_TRUE(stop_core_daemon(demo_core(), {}, home(), control));
  EXPECT_FALSE(process_is_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(home() / "daemon-state.json"));
}

TEST_F(DemoDaemonTest, DaemonWithoutStateFileIsSweptByItsHome) {
  ASSERT_TRUE(run({"daemon", "ensure"}));
  auto pid = state()["pid"].get<std::int64_t>();
  // With the state file gone, the daemon has to be found among the running processes by its home.
  // The empty list for another home shows that the search keeps homes apart.
  std::filesystem::remove(home() / "daemon-state.json");
  EXPECT_EQ(list_core_processes_of_home(home(), control), std::vector<std::int64_t>{pid});
  EXPECT_EQ(list_core_processes_of_home(dir / "other", control), std::vector<std::int64_t>{});
  ASSERT_TRUE(stop_core_daemon(demo_core(), {}, home(), control));
  EXPECT_FALSE(process_is_alive(pid));
}

TEST_F(DemoDaemonTest, ApprovalVariablesReachTheStopCommand) {
  ASSERT_TRUE(run({"daemon", "ensure"}));
  ASSERT_TRUE(stop_core_daemon(demo_core(), {{"QEN_TAVIK_APPROVAL_PASSWORD", "pw"}}, home(), control));
  // Without this flag a log holding no stop command would pass, since the loop would compare
  // nothing.
  bool seen = false;
  for (const auto& entry : invocations()) {
    if (entry["argv"] == json::array({"daemon", "stop", "--json"})) {
      seen = true;
      EXPECT_EQ(entry["approval_vars"], json::array({"QEN_TAVIK_APPROVAL_PASSWORD"}));
    }
  }
  EXPECT_TRUE(seen);
}

// Every dashboard page the Desktop leads its window to (the tray's routes, a review notice's inbox)
// answers a page of the demo Core that says what serves it, at the address the Desktop builds from
// the bootstrap's session; a page the Desktop never opens says there is none, and the API keeps
// its JSON answer.
TEST_F(DemoDaemonTest, AnswersAPageAtEveryRouteTheDesktopOpens) {
  auto boot = run({"desktop", "bootstrap", "--json"});
  ASSERT_TRUE(boot);
  ASSERT_EQ(boot->status, 0) << boot->stderr_bytes;
  auto session = validate_dashboard_handoff(json::parse(boot->stdout_bytes)["dashboard"]["sessionUrl"].get<std::string>());
  ASSERT_TRUE(session) << session.error();
  const auto port = state()["port"].get<std::uint16_t>();
  const auto get = [&](const std::string& target) {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nConnection: close\r\n\r\n");
  };
  const std::string notice = "This page is served by the demo Core";
  for (const auto& route : kTrayRoutes) {
    SCOPED_TRACE(std::string(route.word));
    // Only the path is replaced, so the session's query stays: a route is requested as its path
    // plus ?desktop_embed=1. The fragment with the token is left out of the request, as a browser
    // leaves it out.
    Url target = *session;
    target.path = std::string(route.path);
    const auto reply = get(target.path + "?" + target.query.value_or(""));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(body_of(reply).find(notice), std::string::npos);
  }
  struct Other {
    std::string target;
    std::string content_type;
    std::string says;
  };
  // Both answers are 404, so content type and body tell them apart: an HTML page with the demo
  // notice outside the API, a JSON error under /v1/.
  const Other others[] = {
      {"/settings?desktop_embed=1", "text/html", notice},
      {"/v1/unknown", "application/json", R"({"error": "not_found"})"},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.target);
    const auto reply = get(other.target);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Content-Type: " + other.content_type), std::string::npos);
    EXPECT_NE(body_of(reply).find(other.says), std::string::npos);
  }
}

// The status follows the daemon: once it is killed (its state file left behind, as a crash leaves
// it), the status read says the daemon is down and claims no protected agent, also with approvals
// waiting, so the tray counts no tool as protected.
TEST_F(DemoDaemonTest, StatusAfterItsDaemonIsKilledClaimsNoProtection) {
  const json scenarios[] = {json::object(), {{"pending_approvals", 2}}};
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.dump());
    scenario(s);
    auto boot = run({"desktop", "bootstrap", "--json"});
    ASSERT_TRUE(boot);
    ASSERT_EQ(boot->status, 0) << boot->stderr_bytes;
    // gtest's ASSERT macros need a function returning void, so this lambda uses EXPECT and falls
    // back to a default record, which keeps a failed read from being dereferenced.
    const auto read_status = [&]() -> CoreBootstrap {
      auto out = run({"desktop", "status", "--json"});
      EXPECT_TRUE(out && out->status == 0);
      auto parsed = parse_core_bootstrap(out ? out->stdout_bytes : std::string());
      EXPECT_TRUE(parsed);
      return parsed ? *parsed : CoreBootstrap{};
    };
    const CoreBootstrap alive = read_status();
    EXPECT_TRUE(alive.daemon.running);
    EXPECT_EQ(alive.protection.state, ProtectionState::Protected);

    const auto pid = state()["pid"].get<std::int64_t>();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    // kill returns before the process is gone, so the status is read only once its end has been
    // seen; an earlier read could still find the daemon up.
    ASSERT_TRUE(testing::eventually([&] { return !process_is_alive(pid); }));
    ASSERT_TRUE(std::filesystem::exists(home() / "daemon-state.json"));

    const CoreBootstrap dead = read_status();
    EXPECT_FALSE(dead.daemon.running);
    EXPECT_EQ(dead.status, SnapshotStatus::RuntimeUnavailable);
    EXPECT_NE(dead.protection.state, ProtectionState::Protected);
    // With no apps the loop below would check nothing and the tray's count would be 0/0. With
    // three, the summary must contain "0/3 tools protected".
    ASSERT_FALSE(dead.apps.empty());
    for (const auto& app : dead.apps) EXPECT_NE(app.protection, "protected") << app.id;
    const auto tray = build_tray_status_summary(dead);
    EXPECT_EQ(tray.headline, "Local protection is unavailable");
    EXPECT_NE(tray.summary.find("0/" + std::to_string(dead.apps.size()) + " tools protected"), std::string::npos)
        << tray.summary;
    // Clears the stale file so the second scenario's bootstrap starts from a home with no recorded
    // daemon.
    std::filesystem::remove(home() / "daemon-state.json");
  }
}

// The suite's own hygiene: a daemon started for a temporary home ends with that home.
TEST(TemporaryHomeGuard, DaemonOfATemporaryHomeEndsWithIt) {
  // Declared outside the block so the pid can be checked after TempDir is destroyed. That check
  // does not wait, so the daemon must be gone by the time the destructor returns.
  pid_t pid = -1;
  {
    TempDir dir;
    auto env = MapEnvironment::copy_of(process_environment());
    env.set("QEN_TAVIK_HOME", (dir / "home").string());
    CoreRunSettings settings;
    settings.env = &env;
    auto ensure = run_core_command(demo_core(), {"daemon", "ensure"}, 20s, {}, settings);
    ASSERT_TRUE(ensure);
    ASSERT_EQ(ensure->status, 0);
    pid = static_cast<pid_t>(json::parse(read_file(dir / "home" / "daemon-state.json"))["pid"].get<std::int64_t>());
    ASSERT_TRUE(process_is_alive(pid));
  }
  EXPECT_FALSE(process_is_alive(pid));
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Liveness is tested before the clock, so a process found dead counts as ended even when the
  // last 20 ms sleep ran past the limit.
  while (process_is_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Starts a demo daemon for a home inside `dir` and returns its pid (-1 when it did not start).
pid_t start_demo_daemon(const std::filesystem::path& dir) {
  auto env = MapEnvironment::copy_of(process_environment());
  env.set("QEN_TAVIK_HOME", (dir / "home").string());
  CoreRunSettings settings;
  settings.env = &env;
  auto ensure = run_core_command(demo_core(), {"daemon", "ensure"}, 20s, {}, settings);
  if (!ensure || ensure->status != 0) return -1;
  return static_cast<pid_t>(json::parse(read_file(dir / "home" / "daemon-state.json"))["pid"].get<std::int64_t>());
}

// A test that dies before its destructors run, or a home removed without the sweep, still leaves
// no daemon behind: the daemon watches both.
TEST(TemporaryHomeGuard, DaemonEndsWhenItsTestDiesOrItsHomeGoes) {
  {
    TempDir dir;
    const pid_t daemon = start_demo_daemon(dir.path());
    ASSERT_GT(daemon, 0);
    // Only home is removed, and the check stays inside the block: destroying the TempDir ends such
    // a daemon too and would hide whether it noticed by itself.
    std::filesystem::remove_all(dir / "home");
    EXPECT_TRUE(ends_within(daemon, 5s)) << "the daemon outlived its home";
  }

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child plays the test that dies: it starts the daemon, reports through the pipe and leaves
  // with _exit, which runs no destructors or exit handlers. A daemon that did not start is
  // reported as -1, which the parent's ASSERT_GT catches.
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto* dir = new TempDir();  // never destroyed: the process ends as a crash would end it
    const std::string line = std::to_string(start_demo_daemon(dir->path())) + " " + dir->path().string();
    (void)!::write(pipe_fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string line;
  char buf[512];
  // read returns 0 only when no write end is open, so the parent has to close its own copy before
  // this loop or it would wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The first space ends the pid, so a path that itself contains spaces is kept whole.
  const auto cut = line.find(' ');
  ASSERT_NE(cut, std::string::npos) << line;
  const pid_t daemon = static_cast<pid_t>(std::stol(line.substr(0, cut)));
  const std::filesystem::path left = line.substr(cut + 1);
  ASSERT_GT(daemon, 0);
  // The child has been reaped by now, so the 5 s begin after its death. EXPECT rather than ASSERT
  // lets the cleanup below run after a failure.
  EXPECT_TRUE(ends_within(daemon, 5s)) << "the daemon outlived the process that made its home";
  // No destructor ran in the child, so its leftovers are cleared by hand: remaining daemons first,
  // then the directory, then the .owner file beside it.
  testing::stop_daemons_of_homes_under(left);
  std::filesystem::remove_all(left);
  std::filesystem::remove(left.string() + ".owner");
}

}  // namespace
}  // namespace tavik
