// The version prefix of the Core's scoped dashboard session tokens. One constant, shared by the
// hand-off check, the log redaction and the demo Core.
#pragma once

namespace tavik {
inline constexpr const char* kSessionTokenPrefix = "tvs1";
}
