/*
 * Answers and the destructor's fallback rejection all go through settle, which passes only the
 * first to the sink.
 */
#include "platform/command.h"


namespace tavik {

Resolver::~Resolver() {
  if (!settled_.load()) settle(false, kDroppedCommandMessage);
}

void Resolver::resolve(nlohmann::ordered_json value) { settle(true, std::move(value)); }
void Resolver::reject(const std::string& message) { settle(false, message); }
void Resolver::reject_value(nlohmann::ordered_json value) { settle(false, std::move(value)); }

void Resolver::settle(bool ok, nlohmann::ordered_json value) {
  // One atomic step, so two threads answering at once cannot both pass.
  if (settled_.exchange(true)) return;  // the first answer wins
  if (sink_) sink_(ok, std::move(value));
}

}  // namespace tavik
