// The first start of an installed update confirms itself. At the install's swap, the old process
// writes a start record beside the application folder (".<name>.update-start", naming the
// previous folder) and holds it locked until its restart hands it to the new version's front
// (through kStartRecordVariable), so that a launch during the shutdown before the restart does
// not take the watch, and a crash, kill or power cut before the restart leaves a start the next
// launch watches. The front, which needs no shared library and so runs whatever the new build
// lacks, finds the record and leaves a watcher process behind before it execs its companion. The
// companion tells it two words through a pipe whose descriptor it takes from
// kStartConfirmVariable: once its window is open, which lifts the time bound (a slow machine is
// not undone), and once it has set itself up (or knows there is no display to show a window),
// which ends the watch. The watcher runs in a session of its own and only SIGKILL ends it, so
// nothing that ends the launch's processes with the new version ends it too. It holds the
// record's lock, so of the launches that find the record (a launcher click or a claim link
// during the first start) only one watches. When the companion ends before its second word, or
// the bound passes before the first, the watcher puts the previous folder back in the
// application's place (the new one becomes
// ".<name>.failed-<pid>"), then ends the new version, and starts the previous front with the
// reason in kUpdateUndoneVariable and the failed folder in kPreviousInstallVariable; that version
// logs the reason, shows the failed install and removes the failed folder. When the previous
// folder cannot be put back, nothing is ended. So a new version that cannot start is tried once,
// never again. POSIX and the C library only (the front is linked statically).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/unique_fd.h"

namespace tavik {

inline constexpr const char* kStartConfirmVariable = "QEN_TAVIK_DESKTOP_START_CONFIRM";
inline constexpr const char* kUpdateUndoneVariable = "QEN_TAVIK_DESKTOP_UPDATE_UNDONE";
// The companion's words to the watcher: its window is open; it has set itself up.
inline constexpr char kWindowShownWord = 'w';
inline constexpr char kStartedWord = 's';
// Long enough for a good version to load its libraries and open its window on a loaded or
// swapping machine: a version that ends is seen at once, only one that hangs before its window
// waits this long.
inline constexpr std::chrono::seconds kStartConfirmBound{180};
// The new process removes the application folder named here (the one the version it replaced ran
// from) once it has started.
inline constexpr const char* kPreviousInstallVariable = "QEN_TAVIK_DESKTOP_UPDATE_PREVIOUS";
// The descriptor of the start record the restart hands to the new version's front, which holds
// its lock from then on.
inline constexpr const char* kStartRecordVariable = "QEN_TAVIK_DESKTOP_START_RECORD";

// ".<name>.update-start" beside `folder`.
std::string start_record_path(const std::string& folder);
// Written (and synced) by the old process just before its install's swap, and held locked by the
// descriptor returned (close-on-exec): while it is open no launch watches the start, and once it
// is closed (the process ended) the next launch does. Invalid when the record could not be
// written: the update then goes on unwatched.
UniqueFd write_start_record(const std::string& folder, const std::string& previous);
void remove_start_record(const std::string& folder);
// Just before the restart's exec: lets the held record's descriptor reach the new process and
// gives the environment entry that names it to the front; nothing when there is none.
std::optional<std::string> hand_over_start_record(int held);
// The previous folder the record beside `folder` names, when it is a sibling of `folder` holding
// our install manifest.
std::optional<std::string> read_start_record(const std::string& folder);

// The watcher's renames, each 0 or the errno (tests make the exchange unavailable or a rename fail).
struct StartUndoRenames {
  int (*exchange)(const char* a, const char* b);
  int (*rename)(const char* from, const char* to);
};
// renameat2(RENAME_EXCHANGE) and rename(2).
StartUndoRenames system_start_undo_renames();
// Puts `previous` back at `folder` and the version there at `failed`: in one exchange, or where
// the file system has none in two renames under the recovery record an install's swap writes (so
// the next start finishes them). Refused, with nothing moved, when `failed` is taken or
// `previous` is no longer a whole folder of ours. True when the previous version is in place.
bool put_previous_back(const std::string& folder, const std::string& previous, const std::string& failed,
                       const StartUndoRenames& renames = system_start_undo_renames());

// The front, single-threaded, before it execs the companion: when a start record names a
// previous folder, leaves the watcher behind and returns the descriptor to hand to the companion
// (in kStartConfirmVariable); otherwise, or when the watcher cannot be set up, nothing.
// `front` is the front's own path.
std::optional<int> watch_unconfirmed_start(const std::string& front, std::chrono::milliseconds bound = kStartConfirmBound);

// The companion, single-threaded, at the top of its entry: takes the descriptor from
// kStartConfirmVariable (removing the variable) and keeps it from any child.
void take_start_confirmation();
// Tells the watcher, if any, that the window is open (the first call only), without waiting:
// from then on only the end of this process before confirm_start undoes the start.
void tell_start_window_shown();
// Whether no watcher is left to undo this start (there was none, or it took the started word).
bool start_unwatched();
// How long a confirmation waits, by default, for the watcher to take the word and go: it lets go
// as soon as it has read the word, so this is for a machine too busy to run it at once.
inline constexpr std::chrono::seconds kConfirmTakenBound{2};
// Tells the watcher, if any, that this version has set itself up (the first call only), then
// waits up to
// `bound` for the watcher to take the word and end. A watcher whose own bound passed just before
// the word came puts the previous folder back and ends this process, so nothing of that folder
// may be touched, and no record this version alone reads written, while it is still there. True
// when no watcher is left (there was none, it took the word, or it ended); false when it is
// still there after `bound`, and a later call waits for it again. Call it from one thread.
bool confirm_start(std::chrono::milliseconds bound = kConfirmTakenBound);

// The companion, single-threaded: the reason the front gave for undoing an update, when it did
// (the variable is removed).
std::optional<std::string> take_undone_update_reason();
// The companion, single-threaded: the folder kPreviousInstallVariable names, which it removes
// once it has started (the variable is removed).
std::optional<std::string> take_previous_install();

}  // namespace tavik
