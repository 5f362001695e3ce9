// The two closed error vocabularies between the Desktop and the Core. Plain values: never thrown.
// The code goes to the diagnostic log and the support code; the user sees only the sentence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik {

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    InvalidExecutable,
    IntegrityMismatch,
    Timeout,
    OutputTooLarge,
    CommandFailed,     // payload: detail
    InvalidJson,       // payload: detail
    UnsupportedContract,
    UnsupportedVersion,  // payload: version text
  };

  static CoreError not_found() { return CoreError(Kind::NotFound); }
  static CoreError invalid_executable() { return CoreError(Kind::InvalidExecutable); }
  static CoreError integrity_mismatch() { return CoreError(Kind::IntegrityMismatch); }
  static CoreError timeout() { return CoreError(Kind::Timeout); }
  static CoreError output_too_large() { return CoreError(Kind::OutputTooLarge); }
  static CoreError command_failed(std::string detail) { return CoreError(Kind::CommandFailed, std::move(detail)); }
  static CoreError invalid_json(std::string detail) { return CoreError(Kind::InvalidJson, std::move(detail)); }
  static CoreError unsupported_contract() { return CoreError(Kind::UnsupportedContract); }
  static CoreError unsupported_version(std::string version) {
    return CoreError(Kind::UnsupportedVersion, std::move(version));
  }

  Kind kind() const { return kind_; }
  // The detail or version text; empty for the variants without one.
  const std::string& payload() const { return payload_; }
  bool operator==(const CoreError&) const = default;

 private:
  explicit CoreError(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

std::string_view core_error_code(const CoreError& error);
std::string describe_core_error(const CoreError& error);

enum class CoreRepairError : std::uint8_t {
  ExternalOverride,
  BundledMissing,
  BundledIdentity,
  StateUnavailable,
  BootstrapTimeout,
  BootstrapFailed,
  DaemonStop,
  UpdateLock,
  SessionChanged,
};

std::string_view repair_error_code(CoreRepairError error);
// The sentence for this build: a missing bundled Core, and an override that stands in the way of the
// bundled one, read differently in a build that ships none.
std::string_view describe_repair_error(CoreRepairError error);
std::string_view describe_repair_error(CoreRepairError error, bool build_bundles_core);
// Whether this build ships a Core beside its executable (TAVIK_BUNDLED_CORE_FILE).
bool build_bundles_core();

inline constexpr std::string_view kSupportedCoreRange = "Core 3.x, including alpha, beta, rc, dev, and post releases";

}  // namespace tavik
