// When the task totals are converted, and at which rate: every machine the
// backend may run on, and each fact it may be unable to read.
#include "procinfo/macos/task_tick_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace sidecar::procinfo {
namespace {

constexpr std::uint64_t GHZ = 1'000'000'000;
constexpr std::uint64_t MHZ_24 = 24'000'000;
constexpr TimeBase APPLE_SILICON_BASE{125, 3};
constexpr TimeBase ONE_TO_ONE{1, 1};

TEST(TaskTickRateTest, ConvertsWheneverTheKernelsRateIsNotTheTimeBases) {
  const struct Case {
    const char* machine;
    std::optional<TimeBase> timeBase;
    std::optional<std::uint64_t> kernelRate;
    bool translated;
    bool nativeArm64;
    std::uint64_t converted;
  } cases[] = {
      {"Apple silicon, time base 125/3", APPLE_SILICON_BASE, MHZ_24, false, true, 0},
      {"Apple silicon, a 1 GHz time base of the task's own", ONE_TO_ONE, MHZ_24, false, true, MHZ_24},
      {"Rosetta", ONE_TO_ONE, MHZ_24, false, false, MHZ_24},
      {"Intel", ONE_TO_ONE, GHZ, false, false, 0},
      // The kernel's rate unreadable (a sandbox): Apple silicon's where the
      // time base of 1/1 cannot be the kernel's.
      {"Apple silicon, own time base, no rate", ONE_TO_ONE, std::nullopt, false, true, MHZ_24},
      {"Apple silicon, 125/3, no rate", APPLE_SILICON_BASE, std::nullopt, false, true, 0},
      {"Rosetta, no rate", ONE_TO_ONE, std::nullopt, true, false, MHZ_24},
      {"Intel, no rate", ONE_TO_ONE, std::nullopt, false, false, 0},
      // The time base unreadable counts as 1/1, as the CPU accounting takes it.
      {"no time base, Apple silicon's rate", std::nullopt, MHZ_24, false, true, MHZ_24},
      {"no time base, Intel's rate", std::nullopt, GHZ, false, false, 0},
      {"no time base, no rate, Apple silicon", std::nullopt, std::nullopt, false, true, MHZ_24},
      // Rates whose product with numer exceeds 64 bits differ, without
      // wrapping into a false match.
      {"a large numer", TimeBase{4'294'967'295U, 1}, 10'000'000'000, false, true, 10'000'000'000},
      {"an unusual but matching base", TimeBase{1000, 24}, MHZ_24, false, true, 0},
  };
  for (const Case& c : cases) {
    TickRateFacts facts;
    facts.timeBase = c.timeBase;
    facts.kernelTicksPerSecond = c.kernelRate;
    facts.translated = c.translated;
    facts.nativeArm64 = c.nativeArm64;
    EXPECT_EQ(taskTicksToConvert(facts), c.converted) << c.machine;
  }
}

}  // namespace
}  // namespace sidecar::procinfo
