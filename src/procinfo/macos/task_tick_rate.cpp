#include "procinfo/macos/task_tick_rate.h"

#include <limits>

namespace sidecar::procinfo {

namespace {

constexpr std::uint64_t NANOSECONDS_PER_SECOND = 1'000'000'000;

// True when `ticksPerSecond` is exactly the rate of the time base, whose
// units are numer/denom nanoseconds each: ticksPerSecond × numer =
// 10^9 × denom (the right side fits in 64 bits for any 32-bit denom).
bool sameRate(const TimeBase& base, std::uint64_t ticksPerSecond) {
  if (base.numer == 0 || base.denom == 0) return false;
  if (ticksPerSecond > std::numeric_limits<std::uint64_t>::max() / base.numer) return false;
  return ticksPerSecond * base.numer == NANOSECONDS_PER_SECOND * base.denom;
}

}  // namespace

std::uint64_t taskTicksToConvert(const TickRateFacts& facts) {
  const TimeBase base = facts.timeBase.value_or(TimeBase{});
  std::uint64_t ticksPerSecond = 0;
  if (facts.kernelTicksPerSecond) {
    ticksPerSecond = *facts.kernelTicksPerSecond;
  } else if ((facts.translated || facts.nativeArm64) && base.numer == base.denom) {
    // Without the kernel's rate (a sandbox may refuse the name): on Apple
    // silicon a time base of 1/1 is Rosetta's or the task's own, never the
    // kernel's, whose ticks are 24 MHz there.
    ticksPerSecond = APPLE_SILICON_TICKS_PER_SECOND;
  } else {
    return 0;
  }
  return sameRate(base, ticksPerSecond) ? 0 : ticksPerSecond;
}

}  // namespace sidecar::procinfo
