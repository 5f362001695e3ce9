/*
 * Follows a desktop command from its name to its JSON answer. dispatch_desktop_command finds the
 * arm for a name in a table, runs its body inline or hands it to the context's run_blocking, and
 * answers through a CommandResolver as resolved or rejected. The tests collect those answers in a
 * RecordingResolver and start most dispatches through the call helper, some with the real table
 * and some with arms of their own. Work meant for another thread is queued by the test and run by
 * hand, so the moment of the answer is under its control. A name not in the table is reported as
 * unhandled and gets no answer.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "commands.h"
#include "navigation.h"
#include "unit/navigation_fakes.h"

namespace tavik {
namespace {

using testing::dashboard_url;
using testing::NavigationRig;

// Keeps the answers in the order they arrive, as pairs of "resolve" or "reject" and the JSON text.
// A second answer to the same command would show up as an extra pair. The lock is needed because
// an asynchronous body answers from a worker thread.
class RecordingResolver final : public CommandResolver {
 public:
  void resolve(std::string json) override { record("resolve", std::move(json)); }
  void reject(std::string json) override { record("reject", std::move(json)); }
  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::pair<std::string, std::string>> answers() {
    std::lock_guard g(m_);
    return answers_;
  }

 private:
  void record(std::string kind, std::string json) {
    std::lock_guard g(m_);
    answers_.emplace_back(std::move(kind), std::move(json));
  }
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> answers_;
};

using Answers = std::vector<std::pair<std::string, std::string>>;

// Shares the resolver with the dispatched request, because a queued task may answer after the
// dispatch has returned; the test reads the same object later.
struct Call {
  std::shared_ptr<RecordingResolver> resolver = std::make_shared<RecordingResolver>();
  bool handled = false;
};

Call call(std::span<const CommandArm> table, const CommandContext& context, std::string name,
          nlohmann::json args = nlohmann::json::object()) {
  Call c;
  // The resolver is copied into the request, not moved, so that c still points at it for the
  // checks.
  c.handled = dispatch_desktop_command(table, context, {std::move(name), std::move(args), c.resolver});
  return c;
}

TEST(ActionResponseJson, WritesKeysInOrderAndCompact) {
  // An ordered object is needed: plain nlohmann::json sorts its keys and would put "appVersion"
  // before "status".
  nlohmann::ordered_json snapshot;
  snapshot["status"] = "ready";
  snapshot["appVersion"] = "1.0.0";
  // Without a snapshot the key is absent, not null. The last row checks that quotes, backslashes,
  // newlines and tabs are escaped.
  const std::pair<ActionResponse, std::string> cases[] = {
      {action_response(true, "Opened QEN Tavik."), R"({"ok":true,"message":"Opened QEN Tavik."})"},
      {failed_action_response("No."), R"({"ok":false,"message":"No."})"},
      {ActionResponse{true, "With.", snapshot},
       R"({"ok":true,"message":"With.","snapshot":{"status":"ready","appVersion":"1.0.0"}})"},
      {action_response(false, "a \"q\" \\ b\nc\td"), R"({"ok":false,"message":"a \"q\" \\ b\nc\td"})"},
  };
  for (const auto& [response, json] : cases) {
    auto text = serialize_action_response(response);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, json);
  }
  // The byte 0xff cannot occur in UTF-8, so the text cannot be encoded; the failure must come back
  // as an error with a text, not as an exception.
  auto broken = serialize_action_response(action_response(true, "bad \xff byte"));
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
}

TEST(ActionResponseJson, ResolvesOrRejects) {
  RecordingResolver ok, refused, unencodable;
  resolve_action_response(ok, action_response(true, "Done."));
  resolve_action_response(refused, std::unexpected(std::string("Not \"now\".")));
  // 0xC3 opens a two-byte UTF-8 sequence that is never completed. The response itself says ok, but
  // since it cannot be written the command is rejected, not left unanswered.
  resolve_action_response(unencodable, action_response(true, "\xc3"));
  EXPECT_EQ(ok.answers(), (Answers{{"resolve", R"({"ok":true,"message":"Done."})"}}));
  // A refusal is sent as a JSON string, so the quotes inside it are escaped and the whole is
  // quoted once more.
  EXPECT_EQ(refused.answers(), (Answers{{"reject", R"("Not \"now\".")"}}));
  ASSERT_EQ(unencodable.answers().size(), 1u);
  EXPECT_EQ(unencodable.answers()[0].first, "reject");
}

TEST(CommandTable, HoldsTheTwentyNineNames) {
  auto table = desktop_command_table();
  ASSERT_EQ(table.size(), 29u);
  // A set drops duplicates, so a size of 29 at the end proves that no name occurs twice.
  std::set<std::string_view> names;
  for (const auto& arm : table) {
    EXPECT_TRUE(arm.name.starts_with("desktop_")) << arm.name;
    // The shortest name allowed is 20 bytes, as in "desktop_get_snapshot", and the longest 39. The
    // test on other names tries 19 and 40 bytes, just outside, so a new command of another length
    // means changing both tests.
    EXPECT_GE(arm.name.size(), 20u) << arm.name;
    EXPECT_LE(arm.name.size(), 39u) << arm.name;
    names.insert(arm.name);
  }
  EXPECT_EQ(names.size(), 29u);
}

// Each name reaches its own arm, also among names of the same length.
TEST(Dispatcher, RoutesEveryNameToItsOwnArm) {
  // Works on a copy, so that swapping the bodies leaves the real table as it is for the other
  // tests.
  std::vector<CommandArm> table(desktop_command_table().begin(), desktop_command_table().end());
  std::vector<std::function<void()>> tasks;
  CommandContext context;
  // Queues the task instead of running it. Synchronous arms have answered by the time call
  // returns, asynchronous ones answer when the loop below runs the queue, so one check serves
  // both.
  context.run_blocking = [&tasks](std::function<void()> task) { tasks.push_back(std::move(task)); };
  for (auto& arm : table) {
    // Each body returns its own name as JSON, so a wrong route would show the name of the arm that
    // was reached.
    arm.body = [name = std::string(arm.name)](const CommandContext&, const nlohmann::json&) -> CommandReply {
      return nlohmann::json(name).dump();
    };
  }
  for (const auto& arm : table) {
    auto c = call(table, context, std::string(arm.name));
    EXPECT_TRUE(c.handled) << arm.name;
    for (auto& t : tasks) t();
    tasks.clear();
    EXPECT_EQ(c.resolver->answers(), (Answers{{"resolve", nlohmann::json(std::string(arm.name)).dump()}}))
        << arm.name;
  }
}

TEST(Dispatcher, LeavesOtherNamesUnanswered) {
  CommandContext context;
  // Near misses: one byte short or long, another case at the start, throughout or at the end, a
  // changed last letter and a trailing space. Names are compared byte for byte, without trimming.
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
    auto c = call(desktop_command_table(), context, name);
    EXPECT_FALSE(c.handled) << name;
    EXPECT_TRUE(c.resolver->answers().empty()) << name;
  }
}

TEST(Dispatcher, RefusesRecognisedCommandsThatAreNotBuiltYet) {
  CommandContext context;
  for (const auto& arm : desktop_command_table()) {
    // An arm without a body still counts as recognised: it is handled and rejected with a fixed
    // text, unlike an unknown name, which gets no answer.
    if (arm.body) continue;
    auto c = call(desktop_command_table(), context, std::string(arm.name));
    EXPECT_TRUE(c.handled) << arm.name;
    EXPECT_EQ(c.resolver->answers(), (Answers{{"reject", nlohmann::json(std::string(kCommandUnavailable)).dump()}}))
        << arm.name;
  }
}

// One way of running an arm and the answers expected once any queued task has finished.
struct ModeCase {
  const char* name;
  CommandMode mode;
  ReplyKind reply;
  bool throws;
  Answers answers;
};

TEST(Dispatcher, RunsSynchronousInlineAndAsynchronousOnAWorker) {
  // How a thrown exception is answered depends on the mode and the reply kind. A synchronous arm
  // rejects with a general text. An asynchronous one uses the arm's own fallback text, resolved as
  // an {"ok":false} response for an action and rejected for a record. The exception's "boom"
  // appears in none of the answers.
  const ModeCase cases[] = {
      {"sync", CommandMode::Synchronous, ReplyKind::Action, false, {{"resolve", "\"done\""}}},
      {"sync throws", CommandMode::Synchronous, ReplyKind::Action, true,
       {{"reject", "\"Desktop could not complete this action.\""}}},
      {"async", CommandMode::Asynchronous, ReplyKind::Record, false, {{"resolve", "\"done\""}}},
      {"async action task dies", CommandMode::Asynchronous, ReplyKind::Action, true,
       {{"resolve", R"({"ok":false,"message":"The task did not complete."})"}}},
      {"async record task dies", CommandMode::Asynchronous, ReplyKind::Record, true,
       {{"reject", "\"The task did not complete.\""}}},
  };
  for (const auto& c : cases) {
    std::thread::id body_thread;
    bool throws = c.throws;
    // body_thread is captured by reference; that holds because the task is run and joined within
    // the same pass of the loop.
    CommandArm arm{"desktop_test_command_name", c.mode, c.reply,
                   [&body_thread, throws](const CommandContext&, const nlohmann::json&) -> CommandReply {
                     body_thread = std::this_thread::get_id();
                     if (throws) throw std::runtime_error("boom");
                     return std::string("\"done\"");
                   },
                   "The task did not complete."};
    std::vector<std::function<void()>> tasks;
    CommandContext context;
    context.run_blocking = [&tasks](std::function<void()> task) { tasks.push_back(std::move(task)); };
    auto result = call(std::span(&arm, 1), context, std::string(arm.name));
    EXPECT_TRUE(result.handled) << c.name;
    if (c.mode == CommandMode::Asynchronous) {
      // Asserted, because tasks[0] is used below.
      ASSERT_EQ(tasks.size(), 1u) << c.name;
      EXPECT_TRUE(result.resolver->answers().empty()) << c.name << ": answered before the worker ran";
      std::thread worker(tasks[0]);
      // The id has to be taken before the join, since a joined thread no longer reports it.
      auto worker_id = worker.get_id();
      // Joining first also makes the worker's write to body_thread visible to the comparison that
      // follows.
      worker.join();
      EXPECT_EQ(body_thread, worker_id) << c.name;
    } else {
      EXPECT_TRUE(tasks.empty()) << c.name;
      EXPECT_EQ(body_thread, std::this_thread::get_id()) << c.name;
    }
    EXPECT_EQ(result.resolver->answers(), c.answers) << c.name;
  }
}

TEST(Dispatcher, AWorkerThatCannotStartGetsTheFallback) {
  CommandArm arm{"desktop_test_command_name", CommandMode::Asynchronous, ReplyKind::Action,
                 [](const CommandContext&, const nlohmann::json&) -> CommandReply { return std::string("{}"); },
                 "Could not run."};
  CommandContext context;
  // Throws what std::thread throws when the system has no thread to give. The dispatcher must
  // catch it and still answer.
  context.run_blocking = [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
  auto c = call(std::span(&arm, 1), context, std::string(arm.name));
  // The body would have answered "{}", so the fallback text also shows that the work was not
  // quietly run inline.
  EXPECT_EQ(c.resolver->answers(), (Answers{{"resolve", R"({"ok":false,"message":"Could not run."})"}}));
}

TEST(Dispatcher, NavigateTakesItsArgumentsBeforeTheBody) {
  NavigationRig rig;
  CommandContext context;
  context.navigation = &rig.navigation;
  context.navigation_services = &rig.services;
  // A missing url, null, a number and arguments that are not an object are each rejected once,
  // before the navigation is touched.
  const std::pair<nlohmann::json, std::string> refusals[] = {
      {nlohmann::json::object(), "reject"},
      {nlohmann::json{{"url", nullptr}}, "reject"},
      {nlohmann::json{{"url", 5}}, "reject"},
      {nlohmann::json::array(), "reject"},
  };
  for (const auto& [args, kind] : refusals) {
    auto c = call(desktop_command_table(), context, "desktop_navigate_to_dashboard", args);
    ASSERT_EQ(c.resolver->answers().size(), 1u) << args.dump();
    EXPECT_EQ(c.resolver->answers()[0].first, kind) << args.dump();
  }
  EXPECT_TRUE(rig.notes.empty()) << "the body did not run";

  // Here the url is good but the context has no navigation, which is a rejection too, not a failed
  // reply.
  CommandContext unmanaged;
  auto c = call(desktop_command_table(), unmanaged, "desktop_navigate_to_dashboard", {{"url", dashboard_url(4100)}});
  EXPECT_EQ(c.resolver->answers().at(0).first, "reject");

  auto ok = call(desktop_command_table(), context, "desktop_navigate_to_dashboard", {{"url", dashboard_url(4100)}});
  EXPECT_EQ(ok.resolver->answers(), (Answers{{"resolve", R"({"ok":true,"message":"Opened QEN Tavik."})"}}));
  auto invalid = call(desktop_command_table(), context, "desktop_navigate_to_dashboard", {{"url", "http://x/"}});
  EXPECT_EQ(invalid.resolver->answers().at(0).first, "resolve") << "failures are replies, not rejections";
  // Of all the calls in this test, only the one with the valid address moved the window.
  EXPECT_EQ(rig.window->navigations(), std::vector<std::string>{dashboard_url(4100)});
}

}  // namespace
}  // namespace tavik
