/*
 * Hands out one shared clock without state, built on the first call and reused by later ones.
 */
#include "support/clock.h"

namespace tavik {
namespace {
class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const WallClock& system_wall_clock() {
  static const SystemWallClock clock;
  return clock;
}

}  // namespace tavik
