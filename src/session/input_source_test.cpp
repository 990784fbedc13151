#include "session/input_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace sidecar::session {
namespace {

using namespace std::chrono_literals;

// Standard input in non-blocking mode (a parent or terminal set the flag on
// the shared open file) with nothing written yet: the read waits for the
// first byte instead of failing with "would block". A read that fails that
// way returns as soon as it is made; one that waits is still waiting a
// while later, when the byte is written. (On Linux,
// linux/input_source_asleep_test.cpp also sees the reader asleep in the
// kernel before it writes.)
TEST(FdInputSourceTest, NonBlockingDescriptorWaitsForTheFirstByte) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);

  std::atomic<bool> reading{false};
  std::promise<ReadOutcome> outcome;
  std::future<ReadOutcome> done = outcome.get_future();
  std::thread reader([&] {
    FdInputSource source(fds[0]);
    char buffer[16];
    reading = true;
    outcome.set_value(source.read(buffer, sizeof buffer));
  });

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!reading && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(reading) << "the reader thread did not start";
  // The read must not have returned without a byte; a wrong one returns at
  // once with EAGAIN, well within this wait.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "the read returned before any byte was written";
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  const ReadOutcome got = done.get();
  reader.join();
  EXPECT_EQ(got.errnum, 0) << std::strerror(got.errnum);
  EXPECT_EQ(got.count, 3U);

  // End of input still reads as end, not as an error.
  ::close(fds[1]);
  FdInputSource source(fds[0]);
  char buffer[16];
  const ReadOutcome end = source.read(buffer, sizeof buffer);
  EXPECT_EQ(end.errnum, 0);
  EXPECT_EQ(end.count, 0U);
  ::close(fds[0]);
}

}  // namespace
}  // namespace sidecar::session
