// The wall clock as a seam: logic asks a WallClock for the time, tests hand in a fixed one.
#pragma once

#include <chrono>

namespace tavik {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The real clock of this process.
const WallClock& system_wall_clock();

class FixedWallClock final : public WallClock {
 public:
  explicit FixedWallClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point now() const override { return at_; }
  void set(std::chrono::system_clock::time_point at) { at_ = at; }

 private:
  std::chrono::system_clock::time_point at_;
};

}  // namespace tavik
