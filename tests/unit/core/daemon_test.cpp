/*
 * Exercises finding, identifying and stopping a Core daemon. The first tests check the pure parts:
 * recognising a command line, deciding which home it serves, and reading the pid and version out
 * of the state text. The DaemonStopTest cases then run stop_core_daemon against FakeTable, which
 * records signals in place of real processes, while the state file and the stop command are real
 * files in a temporary folder. The last test asks the system's own process table about the test
 * process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "core/daemon.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using testing::TempDir;
using testing::write_file;

// A wrong true here could get an unrelated process signalled, so the table has more near misses
// than matches.
TEST(CoreDaemonCommand, RecognisesDaemonCommandLines) {
  struct Case {
    const char* line;
    bool daemon;
  };
  // The program is judged by its file name, after either kind of slash, ignoring case and an .exe
  // ending. It may also be a script run by python, or the module form, where the module name must
  // match in exact case and the interpreter must really be python: node and pythonx fail. A
  // trailing "stop" makes the line a stop request, not a daemon.
  const Case cases[] = {
      {"qen-tavik daemon --tavik-home /h", true},
      {"/usr/local/bin/qen-tavik daemon", true},
      {"QEN-TAVIK daemon", true},
      {"C:\\Tools\\qen-tavik.exe daemon --json", true},
      {"python3 /opt/demo/qen-tavik daemon --tavik-home /h", true},
      {"/usr/bin/python3.12 -m marlowvane.cli tavik daemon", true},
      {"python -m marlowvane.cli tavik daemon --port 1", true},
      {"qen-tavik daemon stop", false},
      {"qen-tavikd daemon", false},
      {"daemon", false},
      {"qen-tavik", false},
      {"/bin/sh -c sleep", false},
      {"/usr/bin/python3 -m MARLOWVANE.CLI tavik daemon", false},
      {"node -m marlowvane.cli tavik daemon", false},
      {"/usr/bin/python3.12 -m marlowvane.cli tavik daemon stop", false},
      {"pythonx -m marlowvane.cli tavik daemon", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tavik_core_command(c.line), c.daemon) << c.line;
}

// A daemon that names a home serves only that one. A daemon that names none serves the default
// home, so the answer then depends on the third argument.
TEST(CoreDaemonCommand, HomeOwnership) {
  struct Case {
    const char* line;
    const char* home;
    bool serves;
  };
  const char* kDefault = "/home/a/.qen-tavik";
  const Case cases[] = {
      {"qen-tavik daemon --tavik-home /srv/h", "/srv/h", true},
      {"qen-tavik daemon --tavik-home=/srv/h", "/srv/h", true},
      {"qen-tavik daemon --tavik-home /other", "/srv/h", false},
      {"qen-tavik daemon --tavik-home /other", kDefault, false},
      {"qen-tavik daemon", kDefault, true},
      {"qen-tavik daemon", "/srv/h", false},
      {"qen-tavik daemon --tavik-home", kDefault, true},  // an option with no value names no home
      {"qen-tavik daemon --tavik-home /srv/h/", "/srv/h", false},  // compared without normalising
  };
  for (const auto& c : cases) EXPECT_EQ(core_command_serves_home(c.line, c.home, kDefault), c.serves) << c.line;
}

// The pid must be a JSON integer from 2 to 2147483647, the largest signed 32-bit value, so
// 2147483648 gives nothing. Pid 1 is refused as well. The array form holds exactly one element, so
// [77] is read and [1,2] is not.
TEST(DaemonStateReaders, Pid) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> pid;
  };
  const Case cases[] = {
      {R"({"host":"127.0.0.1","port":1,"pid":4242,"package_version":"3.1.0"})", 4242},
      {"[77]", 77},
      {R"({"pid":1})", std::nullopt},
      {R"({"pid":2})", 2},
      {R"({"pid":2147483647})", 2147483647},
      {R"({"pid":2147483648})", std::nullopt},
      {R"({"pid":-5})", std::nullopt},
      {R"({"pid":12.0})", std::nullopt},
      {R"({"pid":"12"})", std::nullopt},
      {R"({"pid":null})", std::nullopt},
      {R"({})", std::nullopt},
      {"[1,2]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_daemon_pid(c.text), c.pid) << c.text;
}

// Separates three outcomes: a version, a valid record without one (absent or null), and a text
// that is refused. Only a top-level package_version counts, so the one inside "nested" is neither
// used nor treated as a duplicate.
TEST(DaemonStateReaders, PackageVersion) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {R"({"package_version":"3.1.0","pid":5})", true, "3.1.0"},
      {R"(  {"package_version":null} )", true, std::nullopt},
      {R"({"pid":5})", true, std::nullopt},
      {R"(["3.0.9"])", true, "3.0.9"},
      {R"({"package_version":"3.1.0","package_version":"3.1.0"})", false, std::nullopt},
      {R"({"nested":{"package_version":"x"},"package_version":"3"})", true, "3"},
      {R"({"package_version":3})", false, std::nullopt},
      {R"(["a","b"])", false, std::nullopt},
      {R"({"package_version":"3"} x)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = deserialize_daemon_version_record(c.text);
    ASSERT_EQ(result.has_value(), c.ok) << c.text;
    // The value may be read only on success, as dereferencing an std::expected that holds an error
    // is undefined.
    if (c.ok) { EXPECT_EQ(*result, c.version) << c.text; }
  }
}

TEST(ReadSmallFile, RegularFilesUpToTheLimitOnly) {
  TempDir dir;
  // Exactly kDaemonStateLimit bytes is still accepted, and one byte more is refused rather than
  // cut short.
  write_file(dir / "ok", std::string(kDaemonStateLimit, 'a'));
  write_file(dir / "big", std::string(kDaemonStateLimit + 1, 'a'));
  ::mkfifo((dir / "fifo").c_str(), 0600);  // nobody writes: opening it for a blocking read would hang
  std::filesystem::create_directories(dir / "dir");
  EXPECT_EQ(read_small_file(dir / "ok")->size(), kDaemonStateLimit);
  EXPECT_FALSE(read_small_file(dir / "big"));
  EXPECT_FALSE(read_small_file(dir / "fifo"));
  EXPECT_FALSE(read_small_file(dir / "dir"));
  EXPECT_FALSE(read_small_file(dir / "missing"));
}

// A process table whose processes and their reactions to signals are scripted.
class FakeTable final : public ProcessTable {
 public:
  struct Proc {
    std::string command;
    bool ignores_term = false;
    bool alive = true;
  };
  std::int64_t own_pid() const override { return 1000; }
  // Returns 0 or an errno value, as the interface's callers see it. Signal 0 only probes for
  // existence, so it is not recorded and tests can take an entry in signals as a real attempt to
  // stop something. SIGKILL ends any live process; SIGTERM ends one unless ignores_term is set.
  int send_signal(std::int64_t pid, int signal) const override {
    auto it = procs.find(pid);
    if (it == procs.end() || !it->second.alive) return ESRCH;
    if (signal != 0) signals.push_back({pid, signal});
    if (signal == SIGKILL || (signal == SIGTERM && !it->second.ignores_term)) it->second.alive = false;
    return 0;
  }
  // A live process reports 'S', sleeping, and a dead or unknown one reports nothing.
  std::optional<char> state(std::int64_t pid) const override {
    auto it = procs.find(pid);
    if (it == procs.end() || !it->second.alive) return std::nullopt;
    return 'S';
  }
  std::optional<std::string> command_line(std::int64_t pid) const override {
    auto it = procs.find(pid);
    if (it == procs.end() || !it->second.alive) return std::nullopt;
    return it->second.command;
  }
  // Nothing at all means the table could not be read, which differs from an empty list, meaning no
  // processes.
  std::optional<std::vector<ProcessEntry>> list() const override {
    if (unreadable) return std::nullopt;
    std::vector<ProcessEntry> out;
    for (const auto& [pid, p] : procs) {
      if (p.alive) out.push_back({pid, p.command});
    }
    return out;
  }

  // Mutable because send_signal is const in the interface yet has to change the scripted processes
  // and log the signal.
  mutable std::map<std::int64_t, Proc> procs;
  mutable std::vector<std::pair<std::int64_t, int>> signals;
  bool unreadable = false;
};

// Wires a DaemonControl to the fake table and a private home, so a stop runs its real logic
// without touching the machine's processes.
class DaemonStopTest : public ::testing::Test {
 protected:
  // The initialiser calls home(), which reads dir, so dir must stay declared before env.
  // QEN_TAVIK_HOME makes this home the default one.
  DaemonStopTest() : env(MapEnvironment::Vars{{"QEN_TAVIK_HOME", home().string()}}) {
    control.env = &env;
    control.table = &table;
    // Waits of a few milliseconds keep the test that must outlast an ignored SIGTERM quick.
    control.timing = {std::chrono::milliseconds(50), std::chrono::milliseconds(30), std::chrono::milliseconds(10),
                      std::chrono::milliseconds(1)};
    control.run.env = &env;
    // The Core's own stop command does nothing here: the fallbacks are what is being tested.
    core = dir / "core";
    write_file(core, "#!/bin/sh\nexit 1\n", 0700);
  }
  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path state() const { return home() / "daemon-state.json"; }
  void record(const std::string& text) { write_file(state(), text); }
  bool signalled(std::int64_t pid) const {
    for (auto [p, s] : table.signals) {
      if (p == pid) return true;
    }
    return false;
  }

  // Members are built in this order, and control keeps pointers to env and table, so all three
  // must live equally long.
  TempDir dir;
  MapEnvironment env;
  FakeTable table;
  DaemonControl control;
  std::filesystem::path core;
};

TEST_F(DaemonStopTest, StaleStateFilesAreRemovedAndNothingIsSignalled) {
  table.procs[77] = {"/bin/sh -c x"};
  table.procs[78] = {"qen-tavik daemon stop"};
  // Pid 1000 is the table's own pid, 55 is not in the table, 77 runs a shell and 78 is a stop
  // command. None is a daemon to stop, so the file is merely removed.
  for (std::string text : {"{}", "  \n", R"({"pid":1000})", R"({"pid":55})", R"({"pid":77})", R"({"pid":78})"}) {
    record(text);
    EXPECT_TRUE(stop_core_daemon(core, {}, home(), control)) << text;
    EXPECT_FALSE(std::filesystem::exists(state())) << text;
  }
  EXPECT_TRUE(table.signals.empty());
}

TEST_F(DaemonStopTest, StateWithoutPidStays) {
  // A record with content but no pid cannot be tied to a process, so it is left in place, unlike
  // the bare {} above.
  record(R"({"host":"127.0.0.1","port":1})");
  EXPECT_TRUE(stop_core_daemon(core, {}, home(), control));
  EXPECT_TRUE(std::filesystem::exists(state()));
}

TEST_F(DaemonStopTest, DaemonIgnoringTermIsKilled) {
  // The second initialiser sets ignores_term, so only SIGKILL can end this process.
  table.procs[200] = {"qen-tavik daemon --tavik-home " + home().string(), true};
  record(R"({"pid":200})");
  EXPECT_TRUE(stop_core_daemon(core, {}, home(), control));
  EXPECT_FALSE(table.procs[200].alive);
  // The last signal has to be SIGKILL, showing that the stop escalated after waiting.
  EXPECT_EQ(table.signals.back(), (std::pair<std::int64_t, int>{200, SIGKILL}));
  EXPECT_FALSE(std::filesystem::exists(state()));
}

// No state file is written here, so the daemons can be found only by going through the process
// list.
TEST_F(DaemonStopTest, SweepTakesOnlyDaemonsOfThisHome) {
  table.procs[300] = {"qen-tavik daemon --tavik-home " + home().string()};
  table.procs[301] = {"qen-tavik daemon --tavik-home /elsewhere"};
  table.procs[302] = {"qen-tavik daemon"};  // no home named: the default home here is ours
  EXPECT_TRUE(stop_core_daemon(core, {}, home(), control));
  EXPECT_TRUE(signalled(300));
  EXPECT_FALSE(signalled(301));
  EXPECT_TRUE(signalled(302));

  // Forgets the first stop's signals. Process 302 is dead by now, so 303 takes its place as the
  // daemon that names no home. The default home is still home(), so a stop for another-home must
  // leave it alone.
  table.signals.clear();
  table.procs[303] = {"qen-tavik daemon"};
  EXPECT_TRUE(stop_core_daemon(core, {}, dir / "another-home", control));
  EXPECT_FALSE(signalled(303));
}

TEST_F(DaemonStopTest, FailuresAreReported) {
  // With the process list unavailable, the stop cannot tell whether a daemon is left, so it
  // reports failure rather than success.
  table.unreadable = true;
  EXPECT_FALSE(stop_core_daemon(core, {}, home(), control));
  EXPECT_EQ(describe_daemon_stop_error({}), "The running Core daemon could not be stopped safely");
}

TEST(ProcessIsAlive, SystemTable) {
  EXPECT_TRUE(process_is_alive(::getpid()));
  // The expression is 0. To kill(), pid 0 means the caller's own process group, so a plain probe
  // would succeed; the function has to refuse it first. Pid 1 is refused too, although it exists.
  EXPECT_FALSE(process_is_alive(1 - 1));
  EXPECT_FALSE(process_is_alive(1));
  auto command = read_process_command(::getpid());
  ASSERT_TRUE(command);
  // Depends on the test binary having unit_tests in its name or path.
  EXPECT_NE(command->find("unit_tests"), std::string::npos);
}

}  // namespace
}  // namespace tavik
