/*
 * Checks the update session record and the shared controller that holds it, from the JSON text
 * sent to the interface to the channel over which a proof reaches a waiting session. Tests build a
 * session with in_phase, put it into a controller by storing or publishing it, and read back the
 * state and the events that Recorder caught. Copies of a controller share one state, so a test can
 * write through one and read through another. The channel tests move a sender into the
 * controller's slot and check how the receiver's wait ends: with a proof, closed, timed out or
 * stopped.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core_update/update_session.h"

namespace tavik {
namespace {

struct Emitted {
  // Held as an own string because the emitter receives the name as a string_view, whose text need
  // not outlive the call.
  std::string event;
  std::string payload;
};

struct Recorder {
  std::vector<Emitted> events;
  // The lambda captures this, so the Recorder must stay where it is and outlive every emitter
  // taken from it.
  UpdateSessionEmitter emitter() {
    return [this](std::string_view event, const std::string& payload) {
      events.push_back({std::string(event), payload});
      return true;
    };
  }
};

// Fields other than these three keep the values of the empty session, for example channel "stable"
// and null versions.
UpdateSession in_phase(std::string phase, std::uint8_t percent = 0, std::string product = "cli") {
  UpdateSession s = empty_update_session();
  s.phase = std::move(phase);
  s.percent = percent;
  s.product = std::move(product);
  return s;
}

TEST(UpdateSessionJson, EmptySessionHasEveryKeyInOrder) {
  // Compared as text, not as parsed JSON: key order and the explicit nulls are part of the format,
  // and a parser would hide a change in either.
  EXPECT_EQ(serialize_update_session(empty_update_session()),
            R"({"phase":"idle","channel":"stable","proofMethod":null,"percent":0,"title":"","detail":"",)"
            R"("currentVersion":null,"latestVersion":null,"product":"cli","action":null,"error":null})");
}

TEST(UpdateSessionJson, FilledSessionEscapesTextsAndKeepsPercentUnclamped) {
  UpdateSession s = empty_update_session();
  s.phase = "awaiting_proof";
  s.channel = "alpha";
  s.proof_method = "totp";
  // Above 100 on purpose: the serializer writes 250 as it stands, so any limit has to be applied
  // before the record gets here.
  s.percent = 250;
  s.title = "Say \"hi\"\n";
  s.detail = "a\\b";
  s.current_version = "3.0.1";
  s.latest_version = "3.0.2";
  s.product = "desktop";
  s.action = "open_desktop_release";
  s.error = "\x01";
  EXPECT_EQ(serialize_update_session(s),
            R"({"phase":"awaiting_proof","channel":"alpha","proofMethod":"totp","percent":250,)"
            R"("title":"Say \"hi\"\n","detail":"a\\b","currentVersion":"3.0.1","latestVersion":"3.0.2",)"
            R"("product":"desktop","action":"open_desktop_release","error":"\u0001"})");
}

TEST(UpdateSessionRecords, FailedSessionDetailFollowsTheProduct) {
  // Only the exact text "desktop" selects the Desktop sentence. "Desktop" and the empty string get
  // the CLI sentence, yet the product field keeps whatever was passed in.
  const std::pair<std::string, std::string> cases[] = {
      {"desktop", "The update did not finish. Your current Desktop app stayed active."},
      {"cli", "The update did not finish. Your current Tavik CLI stayed active."},
      {"Desktop", "The update did not finish. Your current Tavik CLI stayed active."},
      {"", "The update did not finish. Your current Tavik CLI stayed active."},
  };
  for (const auto& [product, detail] : cases) {
    UpdateSession s = failed_update_session("alpha", "password", 12, "1.0.0", std::nullopt, product, "boom");
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.title, "Your current version is still running");
    EXPECT_EQ(s.detail, detail) << product;
    EXPECT_EQ(s.channel, "alpha");
    EXPECT_EQ(s.proof_method, "password");
    EXPECT_EQ(s.percent, 12);
    EXPECT_EQ(s.current_version, "1.0.0");
    EXPECT_EQ(s.latest_version, std::nullopt);
    EXPECT_EQ(s.product, product);
    EXPECT_EQ(s.action, std::nullopt);
    EXPECT_EQ(s.error, "boom");
  }
}

TEST(UpdateSessionController, CopiesShareOneStateAndStartEmpty) {
  UpdateSessionController a;
  UpdateSessionController b = a;
  EXPECT_EQ(current_update_session(a), empty_update_session());
  EXPECT_FALSE(a.running());
  EXPECT_FALSE(a.abandoned());
  EXPECT_FALSE(a.take_proof_sender().has_value());
  // Stored through b after the copy was made, so reading 40 through a can only come from shared
  // state, not from a value copied earlier.
  store_update_session(b, in_phase("updating", 40));
  EXPECT_EQ(current_update_session(a).percent, 40);
}

TEST(UpdateSessionController, RunningFlagAdmitsOneAtATime) {
  UpdateSessionController c;
  // The call tests and takes the flag in one step; a caller that gets false has not begun and must
  // not call end_running, which would free the flag for somebody else.
  EXPECT_TRUE(c.try_begin_running());
  EXPECT_FALSE(c.try_begin_running());
  c.end_running();
  EXPECT_TRUE(c.try_begin_running());
}

TEST(UpdateSessionPublication, StoresThenEmitsUntilAbandoned) {
  UpdateSessionController c;
  Recorder rec;
  publish_update_session(c, rec.emitter(), in_phase("preparing", 5));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].event, "desktop-update-session");
  EXPECT_EQ(rec.events[0].payload, serialize_update_session(in_phase("preparing", 5)));

  // The abandon command writes directly; later publications are dropped.
  c.set_abandoned();
  store_update_session(c, empty_update_session());
  publish_update_session(c, rec.emitter(), in_phase("updating", 70));
  EXPECT_EQ(rec.events.size(), 1u);
  // The session at 70 percent was neither stored nor emitted, so the empty one written straight to
  // the controller survives a late publication.
  EXPECT_EQ(current_update_session(c), empty_update_session());

  c.clear_abandoned();
  publish_update_session(c, rec.emitter(), in_phase("updating", 70));
  EXPECT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(current_update_session(c).percent, 70);
}

TEST(UpdateSessionPublication, FailedOrMissingEmitterStillStores) {
  UpdateSessionController c;
  // The exception must stay inside publish_update_session. The state is still updated, so a reader
  // that asks the controller later sees the new percent.
  publish_update_session(c, [](std::string_view, const std::string&) -> bool { throw std::runtime_error("x"); },
                         in_phase("updating", 3));
  EXPECT_EQ(current_update_session(c).percent, 3);
  publish_update_session(c, UpdateSessionEmitter{}, in_phase("updating", 4));
  EXPECT_EQ(current_update_session(c).percent, 4);
}

TEST(UpdateSessionProgress, OnlyPreparingAndUpdatingMoveAndPercentNeverDrops) {
  struct Case {
    std::string phase;
    std::uint8_t before;
    std::uint8_t reported;
    // Tells whether the title changes and an event goes out, not whether the percent moves:
    // "updating" at 52 with 46 reported keeps 52, the larger of the two, but still takes the new
    // title and emits once.
    bool changes;
    std::uint8_t after;
  };
  const Case cases[] = {
      {"preparing", 28, 46, true, 46},  {"updating", 52, 46, true, 52},   {"updating", 0, 100, true, 100},
      {"awaiting_proof", 10, 52, false, 10}, {"idle", 0, 52, false, 0}, {"succeeded", 100, 52, false, 100},
      {"failed", 12, 52, false, 12},
  };
  for (const auto& k : cases) {
    UpdateSessionController c;
    Recorder rec;
    UpdateSession start = in_phase(k.phase, k.before);
    start.title = "old";
    store_update_session(c, start);
    report_core_update_progress({c, rec.emitter()}, k.reported, "Found a new version", "Making sure.");
    UpdateSession now = current_update_session(c);
    EXPECT_EQ(now.percent, k.after) << k.phase;
    EXPECT_EQ(now.title, k.changes ? "Found a new version" : "old") << k.phase;
    EXPECT_EQ(rec.events.size(), k.changes ? 1u : 0u) << k.phase;
  }
  // No controller: nothing happens and nothing is sent.
  Recorder rec;
  report_core_update_progress({std::nullopt, rec.emitter()}, 46, "t", "d");
  EXPECT_TRUE(rec.events.empty());
}

TEST(UpdateSessionActive, ActivePhasesOfEitherProduct) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"preparing", "cli", true},  {"awaiting_proof", "cli", true}, {"updating", "cli", true},
      {"updating", "desktop", true}, {"succeeded", "cli", false},  {"failed", "desktop", false},
      {"idle", "cli", false},
  };
  for (const auto& [phase, product, active] : cases) {
    UpdateSessionController c;
    store_update_session(c, in_phase(phase, 0, product));
    EXPECT_EQ(update_session_active(std::optional(c)), active) << phase << " " << product;
  }
  EXPECT_FALSE(update_session_active(std::optional<UpdateSessionController>{}));

  DesktopApp app;
  EXPECT_FALSE(update_session_active(app));
  UpdateSessionController c;
  // The application gets a controller copied from c. The session stored through c on the next line
  // is visible to it because both share one state.
  app.services.update_sessions = std::make_shared<UpdateSessionController>(c);
  store_update_session(c, in_phase("updating"));
  EXPECT_TRUE(update_session_active(app));
  Recorder rec;
  UpdateSessionSink sink = update_session_sink(app, rec.emitter());
  report_core_update_progress(sink, 52, "Downloading the update", "d");
  EXPECT_EQ(current_update_session(c).percent, 52);
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST(ApprovalProofSlot, SubmittedProofReachesTheWaiter) {
  UpdateSessionController c;
  auto [sender, receiver] = make_approval_proof_channel();
  c.put_proof_sender(std::move(sender));
  // A copy of c is enough to reach the slot. Taking the sender empties the slot, so a second
  // submitter finds nothing, as checked after the join.
  std::jthread submit([c] {
    auto taken = c.take_proof_sender();
    ASSERT_TRUE(taken.has_value());
    ApprovalProof proof;
    proof.password = "pw";
    EXPECT_TRUE(taken->send(std::move(proof)));
  });
  auto got = receiver.receive({}, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->password, "pw");
  // The taken sender is a local of that thread; joining makes sure it is destroyed before the last
  // receive.
  submit.join();
  EXPECT_FALSE(c.take_proof_sender().has_value());
  // The taken sender is gone now, so the waiter learns the channel closed.
  EXPECT_EQ(receiver.receive({}, std::chrono::steady_clock::now() + std::chrono::seconds(10)).error(),
            ProofWaitEnd::Closed);
}

TEST(ApprovalProofSlot, ReplacedSenderClosesItsWaiterAndWaitsEnd) {
  UpdateSessionController c;
  auto [first, first_rx] = make_approval_proof_channel();
  auto [second, second_rx] = make_approval_proof_channel();
  c.put_proof_sender(std::move(first));
  c.put_proof_sender(std::move(second));
  EXPECT_FALSE(first_rx.sender_alive());
  // The deadline has already passed, yet the answer is Closed: a lost sender takes precedence over
  // the time limit.
  EXPECT_EQ(first_rx.receive({}, std::chrono::steady_clock::now()).error(), ProofWaitEnd::Closed);
  EXPECT_TRUE(second_rx.sender_alive());
  EXPECT_EQ(second_rx.receive({}, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)).error(),
            ProofWaitEnd::TimedOut);
  // The second sender still sits in c and the deadline is 30 seconds off, so only the stop request
  // can end this wait. The source is declared before the thread that refers to it and so outlives
  // it.
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_EQ(second_rx.receive(stop.get_token(), std::chrono::steady_clock::now() + std::chrono::seconds(30)).error(),
            ProofWaitEnd::Stopped);
}

TEST(ApprovalProofSlot, SendWithoutReceiverFails) {
  std::optional<ApprovalProofSender> sender;
  {
    auto [tx, rx] = make_approval_proof_channel();
    // Moved out of the block so that the sender survives while its receiver is destroyed at the
    // closing brace.
    sender.emplace(std::move(tx));
  }
  EXPECT_FALSE(sender->send(ApprovalProof{}));
}

// The prompt has expired while the session has not yet let go of its receiver: a proof sent now
// would be taken and never used, and its sender told it arrived.
TEST(ApprovalProofSlot, SendAfterTheWaitEndedFails) {
  auto [sender, receiver] = make_approval_proof_channel();
  EXPECT_EQ(receiver.receive({}, std::chrono::steady_clock::now()).error(), ProofWaitEnd::TimedOut);
  // The receiver is still in scope, so this refusal comes from the ended wait and not from a
  // destroyed receiver.
  EXPECT_FALSE(sender.send(ApprovalProof{}));
}

}  // namespace
}  // namespace tavik
