// The first start of an installed update confirms itself. Before the restart, the old process
// writes a start record beside the application folder (".<name>.update-start", naming the
// previous folder). The front, which needs no shared library and so runs whatever the new build
// lacks, finds the record and leaves a watcher process behind before it execs its companion: the
// companion confirms once its window is up (or once it knows there is no display to show one),
// through a pipe whose descriptor it takes from kStartConfirmVariable. When the companion ends
// first, or the bound passes, the watcher ends it, puts the previous folder back in the
// application's place (the new one becomes ".<name>.failed-<pid>"), and starts the previous front
// with the reason in kUpdateUndoneVariable; that version logs it and shows the failed install.
// So a new version that cannot start is tried once, never again. POSIX and the C library only
// (the front is linked statically).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavik {

inline constexpr const char* kStartConfirmVariable = "QEN_TAVIK_DESKTOP_START_CONFIRM";
inline constexpr const char* kUpdateUndoneVariable = "QEN_TAVIK_DESKTOP_UPDATE_UNDONE";
inline constexpr std::chrono::seconds kStartConfirmBound{90};
// The new process removes the previous application directory named here once it has started.
inline constexpr const char* kPreviousInstallVariable = "QEN_TAVIK_DESKTOP_UPDATE_PREVIOUS";

// ".<name>.update-start" beside `folder`.
std::string start_record_path(const std::string& folder);
// Written (and synced) by the old process just before it execs the new version; false when it
// could not be (the restart then goes on unwatched, as before).
bool write_start_record(const std::string& folder, const std::string& previous);
void remove_start_record(const std::string& folder);
// The previous folder the record beside `folder` names, when it is a sibling of `folder` holding
// our install manifest.
std::optional<std::string> read_start_record(const std::string& folder);

// The front, single-threaded, before it execs the companion: when a start record names a
// previous folder, leaves the watcher behind and returns the descriptor to hand to the companion
// (in kStartConfirmVariable); otherwise, or when the watcher cannot be set up, nothing.
// `front` is the front's own path.
std::optional<int> watch_unconfirmed_start(const std::string& front, std::chrono::milliseconds bound = kStartConfirmBound);

// The companion, single-threaded, at the top of its entry: takes the descriptor from
// kStartConfirmVariable (removing the variable) and keeps it from any child.
void take_start_confirmation();
// How long a confirmation waits for the watcher to take the word and go.
inline constexpr std::chrono::seconds kConfirmTakenBound{10};
// Tells the watcher, if any, that this version starts, then waits up to `bound` for the watcher to
// take the word and end. A watcher whose own bound passed just before the word came ends this
// process and puts the previous folder back, so nothing of that folder may be touched while it is
// still there. True when no watcher is left (there was none, it took the word, or it ended);
// false when it is still there after `bound`. Only the first call tells and waits; later calls
// give its answer.
bool confirm_start(std::chrono::milliseconds bound = kConfirmTakenBound);

// The companion, single-threaded: the reason the front gave for undoing an update, when it did
// (the variable is removed).
std::optional<std::string> take_undone_update_reason();

}  // namespace tavik
