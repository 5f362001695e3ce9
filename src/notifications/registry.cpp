/*
 * Keeps notices in a map by identifier and decides whether an answer still runs its action. An
 * entry leaves by an answer, by forget, or by the pruning in add, live and respond; no timer
 * removes it, so size() may count expired ones. The action and its fired flag sit in a shared
 * activation, which respond takes out under the lock and runs after releasing it.
 */
#include "notifications/registry.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace tavik {

void run_notification_activation(NotificationActivation& activation, MonotonicTime now) {
  if (now >= activation.expires_at) return;
  // exchange sets the flag and returns its old value in one step, so of two threads arriving
  // together only one runs the action.
  if (activation.fired.exchange(true)) return;
  if (activation.action) activation.action();
}

NotificationRegistry::NotificationRegistry()
    : NotificationRegistry(Seams{[] { return std::chrono::steady_clock::now(); }, random_uuid_v4}) {}

NotificationRegistry::NotificationRegistry(Seams seams) : seams_(std::move(seams)) {}

void NotificationRegistry::prune_locked(MonotonicTime now) {
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

std::expected<std::string, std::string> NotificationRegistry::add(std::function<void()> action) {
  const MonotonicTime now = seams_.now();
  std::string id = seams_.new_id();
  std::lock_guard lock(mutex_);
  prune_locked(now);
  // Expired entries are already gone here: with 16 still live, another add is refused. A repeated
  // identifier is refused too, as an answer could not tell the two notices apart.
  if (entries_.size() >= kLiveNotificationLimit || entries_.contains(id)) {
    return std::unexpected(std::string(kNotificationsBusy));
  }
  PendingNotification pending;
  pending.expires_at = now + kNotificationLifetime;
  if (action) {
    pending.activation = std::make_shared<NotificationActivation>();
    pending.activation->expires_at = pending.expires_at;
    pending.activation->action = std::move(action);
  }
  entries_.emplace(id, std::move(pending));
  return id;
}

void NotificationRegistry::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

bool NotificationRegistry::live(const std::string& id) {
  std::lock_guard lock(mutex_);
  prune_locked(seams_.now());
  return entries_.contains(id);
}

void NotificationRegistry::respond(const std::string& id, bool clicked) {
  std::shared_ptr<NotificationActivation> activation;
  {
    std::lock_guard lock(mutex_);
    prune_locked(seams_.now());
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (clicked) activation = std::move(it->second.activation);
    entries_.erase(it);
  }
  // Runs unlocked, so the action may call the registry again without deadlock. The clock is read
  // anew, since the expiry may have passed meanwhile.
  if (activation) run_notification_activation(*activation, seams_.now());
}

std::size_t NotificationRegistry::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<NotificationRegistry> notification_registry() {
  static const auto registry = std::make_shared<NotificationRegistry>();
  return registry;
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  // The masks set version and variant: 0xff becomes 0x4f here and 0xbf below, so the third group
  // starts with 4 and the fourth with 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace tavik
