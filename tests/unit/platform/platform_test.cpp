/*
 * Covers the platform layer that the rest of the app leans on: one-time answers to the page, calls
 * onto the main thread, owned background threads, the single-instance lock with its forwarded
 * launches, and activation tokens. Threads, sockets, locks and directories are real, while the
 * main thread is a loop from the fake platform. Tests wait through futures, joins and condition
 * variables where they can, and sleep where the state they need gives no signal. Locals captured
 * by reference stay alive because each test joins, drains or closes the worker first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/fake_platform.h"
#include "platform/activation.h"
#include "platform/single_instance.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using tavik::testing::TempDir;

TEST(Resolver, SettlesOnceAndTheFirstAnswerWins) {
  std::vector<std::pair<bool, nlohmann::json>> answers;
  {
    // The inner scope ends the Resolver before the answers are counted, so an extra answer from
    // its destructor would show up as well.
    Resolver r([&](bool ok, nlohmann::json v) { answers.emplace_back(ok, std::move(v)); });
    r.resolve({{"ok", true}});
    r.reject("late");
    r.reject_value({{"code", 1}});
    EXPECT_TRUE(r.settled());
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].first);
  EXPECT_EQ(answers[0].second["ok"], true);
}

TEST(Resolver, ADroppedResolverRejectsSoThePageNeverWaitsForever) {
  std::vector<std::pair<bool, nlohmann::json>> answers;
  { Resolver r([&](bool ok, nlohmann::json v) { answers.emplace_back(ok, std::move(v)); }); }
  // The scope above ended without an answer, so the one rejection here comes from the destructor.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].first);
  EXPECT_EQ(answers[0].second, kDroppedCommandMessage);
}

TEST(MainThreadCall, RunsOnTheMainThreadAndTimesOutWithoutLosingTheTask) {
  fake::LoopMainThread main;
  bool on_main = false;
  ASSERT_TRUE(main.call([&] { on_main = main.is_main_thread(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(on_main);

  // Block the main thread, then call with a tiny time-out: the call fails, the task still runs.
  std::promise<void> release;
  // A shared future can be copied, which lets the posted task hold its own handle on the release
  // signal.
  auto released = release.get_future().share();
  ASSERT_TRUE(main.post([released] { released.wait(); }));
  // The flag is shared and captured by value because the task outlives the call that queued it:
  // the call gives up after 1 ms, while the task runs later.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto r = main.call([ran] { ran->store(true); }, std::chrono::milliseconds(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "main_thread_timeout");
  release.set_value();
  // Once released, the main thread still has the timed-out task in its queue; draining waits for
  // it, so the check below is not a race.
  main.drain();
  EXPECT_TRUE(ran->load());

  main.stop();
  // A stopped main thread has its own error code, so callers can tell it from one that is merely
  // busy.
  auto after = main.call([] {}, std::chrono::seconds(1));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code, "main_thread_unavailable");
}

TEST(NamedThreadStart, GivesTheRequestedStackAndAShortName) {
  size_t stack = 0;
  char name[32] = {};
  // The name and stack size are read from inside the new thread and examined after the join, when
  // the thread can no longer write to them.
  auto t = NamedThread::start({"qen-tavik-core-warmup", 8'388'608}, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(t.has_value());
  t->join();
  // At least, not exactly, since the system may round a stack size up.
  EXPECT_GE(stack, 8'388'608u);
  EXPECT_STREQ(name, "qen-tavik-core-");  // Linux keeps 15 bytes
}

TEST(NamedThreadStart, AnEscapingExceptionEndsOnlyTheThread) {
  // An exception that leaves a thread's function would normally end the whole process through
  // std::terminate, so reaching the end of this test is the proof.
  auto t = NamedThread::start({"thrower", 0}, [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t.has_value());
  t->join();
}

// The owners of background work: a shutdown waits for what runs and refuses what comes later.
TEST(OwnedThreads, PoolAndGroupJoinWhatRunsAndRefuseWhatComesAfter) {
  // Gives the pool and the group one shape, so both go through the same sequence of start, close
  // and late start.
  struct Owner {
    const char* name;
    std::function<bool(std::function<void()>)> start;
    std::function<void()> close;
  };
  auto pool = make_thread_pool();
  WorkerGroup group;
  const Owner owners[] = {
      {"pool", [&](std::function<void()> body) { return pool->spawn(std::move(body)); }, [&] { pool->shutdown(); }},
      {"group",
       [&](std::function<void()> body) {
         // The stop token is ignored on purpose: the slow task does not end early when asked to
         // stop, so closing the group really has to wait for it.
         return group.spawn("test-group", [body = std::move(body)](std::stop_token) { body(); }).has_value();
       },
       [&] { group.stop_and_join(); }},
  };
  for (const auto& owner : owners) {
    std::atomic<int> finished{0};
    std::promise<void> started;
    auto started_future = started.get_future();
    // A slow task and a throwing one; a quick task that had ended before the next start.
    ASSERT_TRUE(owner.start([&] { ++finished; })) << owner.name;
    ASSERT_TRUE(owner.start([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ++finished;
    })) << owner.name;
    ASSERT_TRUE(owner.start([] { throw std::runtime_error("boom"); })) << owner.name;
    // Closing must happen while the slow task is running, so the test first waits until that task
    // says it has begun.
    started_future.wait();
    owner.close();
    // The quick and the slow task count one each; the throwing one counts nothing and must not
    // keep the others from finishing.
    EXPECT_EQ(finished.load(), 2) << owner.name;  // the slow one was waited for
    bool ran_late = false;
    EXPECT_FALSE(owner.start([&] { ran_late = true; })) << owner.name;
    owner.close();  // a second close is harmless
    // Looked at after the second close, when a task that had been accepted by mistake would have
    // had its chance to run.
    EXPECT_FALSE(ran_late) << owner.name;
  }
}

// The pool keeps a finished worker for the next task, yet never makes a task wait for a busy one:
// a task that blocks until a later task runs must not hold that later task up.
TEST(OwnedThreads, PoolReusesAWaitingWorkerAndStartsOneWhenAllAreBusy) {
  auto pool = make_thread_pool("test-pool");
  // Returns when the body has run, which is slightly before the worker is free again. The
  // references it captures stay valid because it waits for the task.
  auto run_and_wait = [&](std::function<void()> body) {
    std::promise<void> done;
    auto future = done.get_future();
    EXPECT_TRUE(pool->spawn([&] {
      body();
      done.set_value();
    }));
    future.wait();
  };
  std::thread::id first, second;
  run_and_wait([&] { first = std::this_thread::get_id(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is back waiting
  run_and_wait([&] { second = std::this_thread::get_id(); });
  EXPECT_EQ(first, second);

  std::promise<void> released;
  auto released_future = released.get_future().share();
  std::atomic<bool> blocked_ended{false};
  ASSERT_TRUE(pool->spawn([&] {
    released_future.wait();
    blocked_ended = true;
  }));
  // The first worker is blocked until this task runs. Were it queued behind that worker, both
  // would wait on each other and the test would hang.
  run_and_wait([&] { released.set_value(); });
  pool->shutdown();
  EXPECT_TRUE(blocked_ended.load());
}

// Counts this process's threads by name through /proc. The kernel keeps 15 bytes of a thread name,
// so a longer name would not match; "test-idle-pool" has 14.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread can end between the listing and this read; the name then stays empty and is not
    // counted.
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++count;
  }
  return count;
}

// A worker idle past its limit ends; the next task still runs, on a fresh worker.
TEST(OwnedThreads, PoolWorkersEndAfterTheirIdleLimit) {
  auto pool = make_thread_pool("test-idle-pool", std::chrono::milliseconds(10));
  // Each round begins with no worker left from the one before, so the second and third tasks need
  // a newly started thread.
  for (int round = 0; round < 3; ++round) {
    std::promise<void> done;
    auto future = done.get_future();
    ASSERT_TRUE(pool->spawn([&] { done.set_value(); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Polls for up to 200 x 10 ms, about two seconds, and stops as soon as the worker is gone.
    for (int i = 0; i < 200 && threads_named("test-idle-pool") > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(threads_named("test-idle-pool"), 0) << round;
  }
  pool->shutdown();
}

// ---- single instance, with real sockets in a temporary runtime directory ----

struct InstanceCase {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondLaunch> received;
  void on_second(SecondLaunch launch) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(launch));
    cv.notify_all();
  }
  SecondLaunch wait_one() {
    std::unique_lock lock(mutex);
    // The condition covers a launch that arrived before the wait began, when its notification
    // would otherwise be missed. The launch is copied out and stays in the list.
    cv.wait(lock, [&] { return !received.empty(); });
    return received.front();
  }
};

TEST(SingleInstance, ASecondLaunchForwardsArgumentsAndWorkingDirectory) {
  TempDir tmp;
  InstanceCase c;
  // Declared after c, so the instance is destroyed first and its handler cannot reach a collector
  // that is gone.
  auto first = SingleInstance::acquire(tmp.path(), {{"prog"}, "/"}, [&](SecondLaunch l) { c.on_second(std::move(l)); });
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));

  // Spaces, quotes and a query string must arrive unchanged, with each argument still separate.
  SecondLaunch second{{"prog", "qen-tavik-desktop://claim?token=abc", "spaced arg \"quoted\""}, "/work/some dir",
                      "launcher-42_TIME1234"};
  auto forwarded = SingleInstance::acquire(tmp.path(), second, [](SecondLaunch) { FAIL() << "not the first"; });
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error().message;
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*forwarded));
  // Forwarding may return before the first instance has run its handler, so the test waits for the
  // launch.
  SecondLaunch got = c.wait_one();
  EXPECT_EQ(got.args, second.args);
  EXPECT_EQ(got.cwd, second.cwd);
  EXPECT_EQ(got.activation_token, second.activation_token);
}

TEST(SingleInstance, TheLockIsFreedWhenTheFirstInstanceEnds) {
  TempDir tmp;
  {
    // The instance lives in this scope alone; leaving it must release the lock, or the acquire
    // below would find a first instance that no longer exists.
    auto first = SingleInstance::acquire(tmp.path(), {{"prog"}, "/"}, nullptr);
    ASSERT_TRUE(first.has_value());
  }
  auto again = SingleInstance::acquire(tmp.path(), {{"prog"}, "/"}, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

TEST(SingleInstance, AnUnreachableFirstInstanceIsAnErrorNotASecondCopy) {
  TempDir tmp;
  // Someone holds the lock but nobody listens.
  int fd = ::open((tmp / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so this lock also holds against a second open of
  // the same file within this process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Small timings keep the attempts to reach a silent first instance short.
  SingleInstanceTiming quick{3, std::chrono::milliseconds(1), std::chrono::milliseconds(100)};
  auto r = SingleInstance::acquire(tmp.path(), {{"prog"}, "/"}, nullptr, quick);
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  // With the lock taken and nobody answering, starting anyway would give two running copies, so
  // the launch fails instead.
  EXPECT_EQ(r.error().code, "single_instance_failed");
}

TEST(SingleInstance, RuntimeDirectoryMustBePrivate) {
  TempDir tmp;
  MapEnvironment env({{"XDG_RUNTIME_DIR", tmp.path().string()}});
  auto dir = single_instance_dir(env);
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(*dir, tmp.path() / "org.qen.tavik.desktop");
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing directory that others can read is refused, not tightened to 0700.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  EXPECT_FALSE(single_instance_dir(env).has_value());
  ASSERT_EQ(::chmod(dir->c_str(), 0700), 0);

  TempDir other;
  MapEnvironment linked({{"XDG_RUNTIME_DIR", other.path().string()}});
  // A symbolic link in the directory's place is refused as well, although it leads to a directory
  // that exists.
  std::filesystem::create_directory_symlink(other.path(), other / "org.qen.tavik.desktop");
  EXPECT_FALSE(single_instance_dir(linked).has_value());
}

TEST(SingleInstance, LaunchMessagesAreReadStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Arguments must be an array of strings and the working directory must be present, though both
  // may be empty. The token may be missing, but if present it has to be text.
  const Case cases[] = {
      {R"({"args":["a","b"],"cwd":"/"})", true}, {R"({"args":[],"cwd":""})", true},
      {R"({"args":[1],"cwd":"/"})", false},      {R"({"args":"a","cwd":"/"})", false},
      {R"({"args":["a"]})", false},              {R"([])", false},
      {"not json", false},                       {"", false},
      // The launch's token; a field a later version adds is passed over.
      {R"({"args":["a"],"cwd":"/","activation_token":"t-1"})", true},
      {R"({"args":["a"],"cwd":"/","activation_token":7})", false},
      {R"({"args":["a"],"cwd":"/","later":{"x":1}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_second_launch(c.text).has_value(), c.ok) << c.text;
  // The non-ASCII argument checks that UTF-8 text survives the round trip.
  SecondLaunch l{{"x", "ü"}, "/tmp", "launcher-42_TIME1234"};
  auto round = decode_second_launch(encode_second_launch(l));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->args, l.args);
  EXPECT_EQ(round->activation_token, l.activation_token);
  // Without a token the message is the one every earlier version sends and reads.
  EXPECT_EQ(encode_second_launch({{"x"}, "/tmp"}), R"({"args":["x"],"cwd":"/tmp"})");
  EXPECT_EQ(decode_second_launch(R"({"args":["x"],"cwd":"/tmp"})")->activation_token, "");
}

// ---- activation tokens ----

TEST(ActivationToken, OnlyShortPrintableTokensArePassedOn) {
  struct Case {
    std::string token;
    bool usable;
  };
  // The length limit is inclusive: kActivationTokenMaxBytes passes and one byte more fails.
  // Spaces, control characters and bytes outside ASCII rule a token out whatever its length.
  const Case cases[] = {
      {"launcher-42_TIME1234", true},
      {"0f3c9a1e-wayland-token", true},
      {std::string(kActivationTokenMaxBytes, 'a'), true},
      {std::string(kActivationTokenMaxBytes + 1, 'a'), false},
      {"", false},
      {"two words", false},
      {"line\nbreak", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_activation_token(c.token), c.usable) << c.token.substr(0, 40);
}

TEST(ActivationToken, ALaunchTakesTheWaylandTokenBeforeTheStartupId) {
  struct Case {
    MapEnvironment::Vars vars;
    std::string token;
  };
  // An empty Wayland token counts as absent and the startup identifier is taken instead. An
  // unusable token with nothing else set gives empty text.
  const Case cases[] = {
      {{{"XDG_ACTIVATION_TOKEN", "wl-1"}, {"DESKTOP_STARTUP_ID", "x11-1_TIME5"}}, "wl-1"},
      {{{"DESKTOP_STARTUP_ID", "x11-1_TIME5"}}, "x11-1_TIME5"},
      {{{"XDG_ACTIVATION_TOKEN", ""}, {"DESKTOP_STARTUP_ID", "x11-1_TIME5"}}, "x11-1_TIME5"},
      {{{"XDG_ACTIVATION_TOKEN", "bad token"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_activation_token(MapEnvironment(c.vars)), c.token);
}

TEST(ActivationToken, TheSlotHandsTheLatestUsableTokenOnOnce) {
  ActivationTokenSlot slot;
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.offer("first");
  slot.offer("second");
  // An unusable offer is dropped and does not clear the slot, so "second" is still there to take.
  // Taking it empties the slot, which keeps one token from being used for two activations.
  slot.offer("not usable");
  EXPECT_EQ(slot.take(), "second");
  EXPECT_EQ(slot.take(), std::nullopt);
}

}  // namespace
}  // namespace tavik
