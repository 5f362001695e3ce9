// The records the web interface is sent, fitted to what its validators accept. The Core's document
// is read with the Core's rules (any word, any length, times as opaque texts) and the interface
// refuses a whole record for one value outside its own (fixed words, one time form, bounded texts
// and counts), so every value passes through here on its way out, in the writers of the snapshot
// and of the Core update status:
// - texts longer than the interface's limit (in UTF-16 units, as it counts them) are cut at a
//   character boundary and end in "…", so a cut text never reads as a whole one;
// - counts above the interface's maximum are held at it;
// - times are written in the interface's one RFC 3339 form when they are an unambiguous variant of
//   it, else left absent; an approval or receipt whose creation time cannot be read is left out of
//   its list (the counters stay as the Core gave them), said once per process per kind;
// - words outside the interface's lists become words that claim no more than the Core's did.
// Pure functions of their inputs, callable from any thread; the notice is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/core_update_status.h"
#include "records/diagnostics.h"
#include "records/snapshot.h"
#include "support/clock.h"

namespace tavik {

inline constexpr std::size_t kInterfaceShortText = 256;
inline constexpr std::size_t kInterfaceLongText = 2048;
inline constexpr std::size_t kInterfaceSessionUrl = 8192;
inline constexpr std::uint64_t kInterfaceMaxCount = 1'000'000'000;

// The length the interface measures: UTF-16 code units (a byte that is not UTF-8 counts as one,
// as the U+FFFD the writer puts in its place).
std::size_t utf16_length(std::string_view text);

// The text when it fits max_units, else its longest beginning that fits with "…" after it.
std::string fit_text(std::string_view text, std::size_t max_units);

std::uint64_t fit_count(std::uint64_t count);

// A date-time as YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM), fraction at most nine digits: taken
// from that form or from one written with "t", a space for the "T", "z", an offset without its
// colon, or a longer fraction (cut, never rounded up). Anything else is no time: nothing.
std::optional<std::string> fit_time(std::string_view text);

// "allowed", "blocked", "review" or "observed": the policy words by their meaning ("allow" and
// "warn" let the action run, "block" and "deny" stopped it, "ask" waits for a person), in any
// letter case; any other word, and none, only says that the Core recorded the action.
std::string_view fit_receipt_decision(std::string_view decision);
// One of the interface's app kinds in any letter case, "ide" as "editor", else "desktop".
std::string_view fit_app_kind(std::string_view kind);
// One of the interface's app protection words in any letter case, else "needs_repair": a word it
// does not know ("partial", "degraded", "unknown", ...) never reads as protected.
std::string_view fit_app_protection(std::string_view protection);

// checkedAt falls back to the clock's time, whole seconds, when the snapshot's is no time.
DesktopSnapshot fit_desktop_snapshot(DesktopSnapshot snapshot, const WallClock& clock);
CoreUpdateStatus fit_core_update_status(CoreUpdateStatus status);

// Where the fit says, once per process for each kind of entry, that it left entries out (the
// composition root points it at the diagnostic log). Nothing is said while none is set.
void set_interface_fit_notice(std::function<void(const DiagnosticEvent&)> notice);
// Tests only: no notice, and every kind unsaid again.
void reset_interface_fit_notices();

}  // namespace tavik
