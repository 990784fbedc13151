// The unit of a task's CPU totals on macOS, and whether they need converting
// into the time base's units.
//
// PROC_PIDTASKINFO's pti_total_user and pti_total_system count the kernel's
// own ticks (hw.tbfrequency per second: 24 MHz on Apple silicon, 1 GHz on
// Intel). mach_timebase_info describes the caller's own time base, which
// need not tick at that rate: a process that Rosetta translates reads 1/1,
// and so does a native arm64 process that the kernel gives a 1 GHz time base
// of its own (built with a recent SDK). Every CPU time the backend hands on
// is in time-base units, so the task totals are converted whenever the two
// rates differ.
//
// A pure function of what the backend read at start, so that every machine
// can be tried in a table.
#pragma once

#include <cstdint>
#include <optional>

#include "procinfo/platform.h"

namespace sidecar::procinfo {

/// Apple silicon's kernel tick rate: what the task totals count in where a
/// translated or time-base-of-its-own process cannot read hw.tbfrequency.
constexpr std::uint64_t APPLE_SILICON_TICKS_PER_SECOND = 24'000'000;

/// What the backend knows at start.
struct TickRateFacts {
  /// mach_timebase_info; empty when unreadable (then taken as 1/1, as the
  /// CPU accounting takes it).
  std::optional<TimeBase> timeBase;
  /// hw.tbfrequency; empty when unreadable or unlikely (0, or above 10 GHz).
  std::optional<std::uint64_t> kernelTicksPerSecond;
  /// sysctl.proc_translated said 1.
  bool translated = false;
  /// The sidecar is a native arm64 build (it runs on Apple silicon).
  bool nativeArm64 = false;
};

/// The ticks per second the task totals count in when they must be
/// converted into time-base units; 0 when they already are in them.
std::uint64_t taskTicksToConvert(const TickRateFacts& facts);

}  // namespace sidecar::procinfo
