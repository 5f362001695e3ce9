/*
 * Sends commands through dispatch_desktop_command, using the real command table or small ones made
 * here, and checks which arm runs, on which thread, and how its outcome reaches the page as a
 * resolve or a reject. The helper call() ties an invocation to a Call, whose resolver collects the
 * answers, possibly from a worker thread. A test then blocks in wait() for the first answer, or
 * uses now() to look without blocking. Tests of navigation and the shell view place a controller
 * in app.services before their calls, because the command bodies work on it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <condition_variable>

#include "bridge/dispatcher.h"
#include "shell/navigation.h"
#include "support/fake_platform.h"
#include "shell/shell_view.h"
#include "support/json.h"
#include "support/test_support.h"
#include "unit/shell/navigation_fakes.h"

namespace tavik {
namespace {

using testing::dashboard_url;
using testing::NavigationRig;

using Answers = std::vector<std::pair<std::string, std::string>>;

// Collects the answers of one call and lets a test wait for the first (no clock involved).
struct Call {
  // Guards `answers`, which the resolver may append to from a worker while the test thread reads.
  std::mutex m;
  std::condition_variable cv;
  Answers answers;
  std::shared_ptr<Resolver> resolver;
  bool handled = false;

  // The callback captures `this`, so a Call must stay at one address until its answer has arrived.
  // That is why call() returns it by unique_ptr.
  Call() {
    resolver = std::make_shared<Resolver>([this](bool ok, nlohmann::json value) {
      std::lock_guard g(m);
      // Values are kept as JSON text, so expected strings include their quotes: the string done is
      // stored as "done" with the quotation marks.
      answers.emplace_back(ok ? "resolve" : "reject", value.dump());
      cv.notify_all();
    });
  }
  Answers wait() {
    std::unique_lock g(m);
    // The condition is checked under the lock, so an answer that came before the wait is not
    // missed. There is no time limit: a call that gets no answer blocks the test.
    cv.wait(g, [this] { return !answers.empty(); });
    return answers;
  }
  // For answers already given synchronously, and for calls expected to have none, where wait()
  // would not return.
  Answers now() {
    std::lock_guard g(m);
    return answers;
  }
};

// `handled` tells whether the name was recognised, not whether the work is finished: an
// asynchronous arm can return true here before its answer exists.
std::unique_ptr<Call> call(std::span<const CommandArm> table, DesktopApp& app, std::string name,
                           nlohmann::json args = nlohmann::json::object()) {
  auto c = std::make_unique<Call>();
  CommandInvocation invocation;
  invocation.command = std::move(name);
  invocation.args = std::move(args);
  invocation.resolver = c->resolver;
  c->handled = dispatch_desktop_command(table, app, invocation);
  return c;
}

// An application over the in-memory platform.
struct TestApp {
  // Declared before `app`, which points to it, so the platform is destroyed after the application.
  fake::FakePlatform platform;
  DesktopApp app;
  TestApp() { app.platform = &platform; }
  // Events posted to the loop (the shell view) must run before the platform goes away.
  ~TestApp() { platform.main_.drain(); }
};

// A response that exists resolves as an object, while an unexpected one rejects with its text as a
// JSON string, so the quotes inside it come out escaped.
TEST(ActionResponseJson, ResolvesOrRejects) {
  Call ok, refused;
  resolve_action_response(*ok.resolver, action_response(true, "Done."));
  resolve_action_response(*refused.resolver, std::unexpected(std::string("Not \"now\".")));
  ASSERT_EQ(ok.now().size(), 1u);
  EXPECT_EQ(ok.now()[0].first, "resolve");
  // Compared as parsed values, so the order of the keys in the text does not matter.
  EXPECT_EQ(nlohmann::json::parse(ok.now()[0].second), nlohmann::json::parse(R"({"ok":true,"message":"Done."})"));
  EXPECT_EQ(refused.now(), (Answers{{"reject", R"("Not \"now\".")"}}));
}

TEST(CommandTable, HoldsTheTwentyNineNames) {
  auto table = desktop_command_table();
  ASSERT_EQ(table.size(), 29u);
  std::set<std::string_view> names;
  for (const auto& arm : table) {
    EXPECT_TRUE(arm.name.starts_with("desktop_")) << arm.name;
    // The bounds are the shortest and longest names allowed: desktop_get_snapshot has exactly 20
    // bytes. The test of unknown names tries 19 and 40, just outside them.
    EXPECT_GE(arm.name.size(), 20u) << arm.name;
    EXPECT_LE(arm.name.size(), 39u) << arm.name;
    names.insert(arm.name);
  }
  // The set drops duplicates, so 29 entries here as well as in the table means that no name occurs
  // twice.
  EXPECT_EQ(names.size(), 29u);
}

// The interface compares its command catalogue with this fixture in both directions
// (ui/tests/unit/command_catalogue.test.js), so the fixture must stay the native table's names in
// table order. On a difference the current list is left in the build directory to be copied over.
TEST(CommandTable, InterfaceFixtureListsTheNativeNames) {
  const std::string fixture_path = std::string(TAVIK_SOURCE_DIR) + "/ui/tests/unit/native_commands.json";
  // With exceptions turned off, malformed text gives a discarded value, which the test can report
  // after writing the current list.
  const auto fixture = nlohmann::ordered_json::parse(testing::read_file(fixture_path), nullptr, false);
  nlohmann::ordered_json actual = nlohmann::ordered_json::array();
  for (const auto& arm : desktop_command_table()) actual.push_back(std::string(arm.name));
  // Comes before the assertions, because a failed ASSERT leaves the test and the file would not be
  // written.
  if (fixture.is_discarded() || fixture != actual) {
    std::ofstream(std::string(TAVIK_BUILD_DIR) + "/native_commands.json", std::ios::binary)
        << write_json_pretty(actual) << "\n";
  }
  ASSERT_FALSE(fixture.is_discarded()) << fixture_path;
  EXPECT_EQ(write_json_compact(fixture), write_json_compact(actual));
}

// Each name reaches its own arm, also among names of the same length.
TEST(Dispatcher, RoutesEveryNameToItsOwnArm) {
  // Works on a copy, so replacing the bodies leaves the real table alone. The two iterators come
  // from separate calls, which requires desktop_command_table() to refer to the same storage each
  // time.
  std::vector<CommandArm> table(desktop_command_table().begin(), desktop_command_table().end());
  for (auto& arm : table) {
    // The body answers with the name of its own arm, so a call routed to a neighbour shows up as
    // the wrong text. Modes are left as they were, which is why the loop uses wait().
    arm.body = [name = std::string(arm.name)](DesktopApp&, const nlohmann::json&) -> CommandReply { return name; };
  }
  TestApp t;
  for (const auto& arm : table) {
    auto c = call(table, t.app, std::string(arm.name));
    EXPECT_TRUE(c->handled) << arm.name;
    EXPECT_EQ(c->wait(), (Answers{{"resolve", nlohmann::json(std::string(arm.name)).dump()}})) << arm.name;
  }
}

// Matching is exact and sensitive to case: a changed last letter, a trailing space or a single
// capital is enough to miss. A miss returns false and leaves the resolver untouched, so the caller
// can still answer.
TEST(Dispatcher, LeavesOtherNamesUnanswered) {
  TestApp t;
  const char* const names[] = {
      "",
      "desktop_get_snapsho",                       // 19 bytes
      "desktop_open_desktop_release_notes_xxxxx",  // 40 bytes
      "Desktop_get_snapshot",
      "DESKTOP_GET_SNAPSHOT",
      "desktop_get_snapshox",
      "desktop_get_snapshot ",
      "desktop_navigate_to_dashboarD",
  };
  for (const char* name : names) {
    auto c = call(desktop_command_table(), t.app, name);
    EXPECT_FALSE(c->handled) << name;
    EXPECT_TRUE(c->now().empty()) << name;
  }
}

// The table alone decides: a name of any length that is in it reaches its arm.
TEST(Dispatcher, NamesOfAnyLengthReachTheTable) {
  // Lengths 1 and 200 lie far outside the 20 to 39 bytes of the real names, so a length limit
  // built into the dispatcher would fail here. The bodies return the size of their name, giving
  // the answers 1 and 200.
  const std::string long_name(200, 'x');
  std::vector<CommandArm> table;
  for (std::string_view name : {std::string_view("x"), std::string_view(long_name)}) {
    table.push_back({name, CommandMode::Synchronous, ReplyKind::Record,
                     [name = std::string(name)](DesktopApp&, const nlohmann::json&) -> CommandReply { return name.size(); },
                     {}});
  }
  TestApp t;
  for (const auto& arm : table) {
    auto c = call(table, t.app, std::string(arm.name));
    EXPECT_TRUE(c->handled) << arm.name.size();
    EXPECT_EQ(c->wait(), (Answers{{"resolve", std::to_string(arm.name.size())}}));
  }
}

TEST(Dispatcher, RefusesRecognisedCommandsThatAreNotBuiltYet) {
  TestApp t;
  for (const auto& arm : desktop_command_table()) {
    // Arms with a body are skipped, since calling them would run the actual command. The others
    // are handled all the same: a known name gets a fixed rejection, where an unknown one gets no
    // answer.
    if (arm.body) continue;
    auto c = call(desktop_command_table(), t.app, std::string(arm.name));
    EXPECT_TRUE(c->handled) << arm.name;
    EXPECT_EQ(c->wait(), (Answers{{"reject", nlohmann::json(std::string(kCommandUnavailable)).dump()}})) << arm.name;
  }
}

// One run of a test arm: how it is declared, whether its body throws, and the kind and parsed
// value of the answer expected.
struct ModeCase {
  const char* name;
  CommandMode mode;
  ReplyKind reply;
  bool throws;
  std::string kind;
  nlohmann::json value;
};

// What a throwing body turns into depends on mode and reply kind. Synchronous arms reject with a
// general text even though this arm has its own. Asynchronous ones use the arm's text, resolved as
// {ok: false, message} for an Action and rejected as a bare string for a Record.
TEST(Dispatcher, RunsSynchronousInlineAndAsynchronousOnAWorker) {
  const ModeCase cases[] = {
      {"sync", CommandMode::Synchronous, ReplyKind::Action, false, "resolve", "done"},
      {"sync throws", CommandMode::Synchronous, ReplyKind::Action, true, "reject",
       "Desktop could not complete this action."},
      {"async", CommandMode::Asynchronous, ReplyKind::Record, false, "resolve", "done"},
      {"async action task dies", CommandMode::Asynchronous, ReplyKind::Action, true, "resolve",
       {{"ok", false}, {"message", "The task did not complete."}}},
      {"async record task dies", CommandMode::Asynchronous, ReplyKind::Record, true, "reject",
       "The task did not complete."},
  };
  for (const auto& c : cases) {
    // The body records its thread under this lock, and the test reads it under the same lock after
    // the answer. Both variables are declared before the application, so they outlive it.
    std::mutex m;
    std::thread::id body_thread;
    bool throws = c.throws;
    CommandArm arm{"desktop_test_command_name", c.mode, c.reply,
                   [&m, &body_thread, throws](DesktopApp&, const nlohmann::json&) -> CommandReply {
                     {
                       std::lock_guard g(m);
                       body_thread = std::this_thread::get_id();
                     }
                     // Thrown after the thread was recorded, so the thread check below also holds
                     // for the rows that throw.
                     if (throws) throw std::runtime_error("boom");
                     return nlohmann::json("done");
                   },
                   "The task did not complete."};
    TestApp t;
    auto result = call(std::span(&arm, 1), t.app, std::string(arm.name));
    EXPECT_TRUE(result->handled) << c.name;
    auto answers = result->wait();
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].first, c.kind) << c.name;
    EXPECT_EQ(nlohmann::json::parse(answers[0].second), c.value) << c.name;
    std::lock_guard g(m);
    if (c.mode == CommandMode::Asynchronous) {
      EXPECT_NE(body_thread, std::this_thread::get_id()) << c.name;
    } else {
      EXPECT_EQ(body_thread, std::this_thread::get_id()) << c.name;
    }
  }
}

// Without a platform there is nothing to start a worker on. The body would have answered an empty
// object, so getting the fallback text shows that its result was not used, and the call is
// answered instead of left pending.
TEST(Dispatcher, AsynchronousWithoutAWorkerGetsTheFallback) {
  CommandArm arm{"desktop_test_command_name", CommandMode::Asynchronous, ReplyKind::Action,
                 [](DesktopApp&, const nlohmann::json&) -> CommandReply { return nlohmann::json::object(); },
                 "Could not run."};
  DesktopApp no_platform;
  auto c = call(std::span(&arm, 1), no_platform, std::string(arm.name));
  auto answers = c->wait();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(answers[0].second), nlohmann::json({{"ok", false}, {"message", "Could not run."}}));
}

// Separates two kinds of failure: a missing controller or an argument of the wrong shape rejects
// the call, while an address the body turns down resolves with ok false.
TEST(Dispatcher, NavigateTakesItsArgumentsBeforeTheBody) {
  TestApp t;
  auto window = t.platform.add_window("main", "tavik://localhost/index.html");
  auto answer_of = [&](nlohmann::json args) {
    auto c = call(desktop_command_table(), t.app, "desktop_navigate_to_dashboard", std::move(args));
    return c->wait().at(0);
  };
  // Not managed yet: rejected before the body.
  EXPECT_EQ(answer_of({{"url", dashboard_url(4100)}}).first, "reject");
  t.app.services.navigation = std::make_shared<NavigationController>();

  // The url is absent, null, a number, or the arguments are not an object at all. Only a string
  // gets through to the body, and no navigation may have happened after these.
  const nlohmann::json refusals[] = {
      nlohmann::json::object(),
      nlohmann::json{{"url", nullptr}},
      nlohmann::json{{"url", 5}},
      nlohmann::json::array(),
  };
  for (const auto& args : refusals) EXPECT_EQ(answer_of(args).first, "reject") << args.dump();
  EXPECT_TRUE(window->navigations().empty());

  auto ok = answer_of({{"url", dashboard_url(4100)}});
  EXPECT_EQ(ok.first, "resolve");
  EXPECT_EQ(nlohmann::json::parse(ok.second), nlohmann::json({{"ok", true}, {"message", "Opened QEN Tavik."}}));
  // This is a string, so it passes the argument check and is refused by the body.
  auto invalid = answer_of({{"url", "http://x/"}});
  EXPECT_EQ(invalid.first, "resolve") << "failures are replies, not rejections";
  EXPECT_EQ(nlohmann::json::parse(invalid.second)["ok"], false);
  // Of all the calls above, only the one valid address reached the window.
  EXPECT_EQ(window->navigations(), std::vector<std::string>{dashboard_url(4100)});
}

// The two commands meet in the controller: the second call reads back what the first stored.
// Setting a view resolves with null, and reading it gives a JSON string with its quotes.
TEST(Dispatcher, ShellViewCommandsReachTheirBodies) {
  TestApp t;
  t.app.services.shell_view = std::make_shared<ShellViewController>();
  auto set = call(desktop_command_table(), t.app, "desktop_set_shell_view", {{"view", "settings"}});
  EXPECT_EQ(set->wait(), (Answers{{"resolve", "null"}}));
  auto get = call(desktop_command_table(), t.app, "desktop_get_shell_view");
  EXPECT_EQ(get->wait(), (Answers{{"resolve", "\"settings\""}}));
}

}  // namespace
}  // namespace tavik
