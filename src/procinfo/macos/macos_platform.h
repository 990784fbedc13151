// The macOS backend of the Platform seam: sysctl (the process table
// KERN_PROC_ALL and the argument area KERN_PROCARGS2), libproc
// (proc_pidinfo, proc_pid_rusage, proc_pidpath) and the Mach host and time
// services. Each operation is one call, or the pair of calls the system
// needs (size then contents, first thread then thread query); the argument
// area is parsed by the shared parseArgumentArea.
//
// The listing reads the whole process table in one call, for processes of
// every user, zombies and kernel_task (pid 0) included; the basic values of
// each listed process are kept from it until the next listing, so basicInfo
// costs no call of its own. (The per-process BSD information would refuse
// other users' processes to a caller that is not root, which the sidecar on
// a Mac is.) The table is read into a buffer of the previous listing's size
// plus room to spare, and sized anew only when the system says it is short.
// While a debugger is attached to a process, the table names the debugger
// as its parent; the backend reports the real parent, which the table keeps
// beside it.
//
// Where the table is refused (a sandbox inherited from the parent
// application), the listing falls back to proc_listallpids and each
// process's BSD information; what that refuses too (other users' processes)
// is left to the path, as the source does with any process whose basic
// values cannot be read. The pid list also shows processes still being
// created, which are left out as the table leaves them out, and exiting
// ones, which are asked for nothing more. There a traced process's parent
// is its debugger: the BSD information does not keep the real one. When
// neither listing works, listPids fails.
//
// Names: the argument area's path, else the executable path, else the
// kernel's short name from the listing (kernel_task, a zombie, a process
// whose executable is gone). Pid 0, zombies, exiting processes and other
// users' processes (the table tells their user; root reads them all) are
// never asked for their area. An area refused for a reason that lasts (a
// sandbox's refusal, an area larger than may be read) is remembered for
// that process (pid and start instant) and not asked for again while it is
// listed. A process of the caller's own user whose area is refused
// (EINVAL) is in its spawn window: listed before its task can be read,
// with the parent's path and short name. It gets no name until its area
// can be read, and counts as unreadable for good only once the refusal has
// lasted two seconds.
//
// The task totals count the kernel's ticks (hw.tbfrequency), which need not
// be the units of the time base the sidecar reads (Rosetta; a time base of
// the task's own): they are converted whenever the two differ (see
// task_tick_rate.h), so that every CPU time is in the one unit the time
// base describes.
//
// Owned by its creator (makeSystemPlatform); one thread at a time. Holds the
// host port, released at destruction, and the latest processor-counter
// array, released when the next reading replaces it and at destruction.
//
// Off the Mac this file is compiled against the project's own declarations
// and a scriptable double of the kernel (darwin_double/), for the tests.
#pragma once

#include <mach/mach.h>
#include <sys/sysctl.h>

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "procinfo/platform.h"

namespace sidecar::procinfo {

class MacosPlatform final : public Platform {
 public:
  explicit MacosPlatform(Clock& clock);
  ~MacosPlatform() override;
  MacosPlatform(const MacosPlatform&) = delete;
  MacosPlatform& operator=(const MacosPlatform&) = delete;

  Clock& clock() override { return clock_; }
  /// The BSD status tells a stopped, a zombie and an idle process at every
  /// reading; a stopped process's threads merely wait.
  bool stateFollowsLatestRefresh() const override { return true; }
  /// PROC_PIDTASKINFO is a call of its own (it sums the times of every
  /// thread of the task), so it is made for watched processes only: a
  /// process that joins the watched set later (external processes set
  /// later, re-parenting) reads cpuPercent 0 in its first watched sample,
  /// as a new process does, rather than every sample paying one more call
  /// per process on the system for it.
  bool taskInfoComesWithBasicInfo() const override { return false; }
  /// The process table, newest first and zombies last, as the system lists
  /// it; keeps each process's basic values for basicInfo. Where it is
  /// refused, every pid the system lists.
  bool listPids(std::vector<std::uint32_t>& pids) override;
  /// From the latest table; a pid it did not hold is read on its own
  /// (KERN_PROC_PID). Zombies and other users' processes included. Without
  /// a table, the BSD information (zombies included; other users' processes
  /// only for root).
  std::optional<BasicInfo> basicInfo(std::uint32_t pid) override;
  std::optional<TaskInfo> taskInfo(std::uint32_t pid) override;
  /// The process's first thread (see thread_handles.h); its times converted
  /// from nanoseconds to Mach absolute-time units, the unit of the task
  /// totals. Empty for a process without threads or unreadable.
  std::optional<ThreadInfo> threadInfo(std::uint32_t pid) override;
  std::optional<DiskCounters> diskCounters(std::uint32_t pid) override;
  /// False, with no call, for a listed process whose area was found
  /// unreadable for good.
  bool readNameAndArguments(std::uint32_t pid, bool wantName, bool wantArguments, std::string& name,
                            std::vector<std::string>& arguments) override;
  /// The executable path's last component; where the path cannot be read,
  /// the kernel's short name from the listing.
  bool readNameFromPath(std::uint32_t pid, std::string& name) override;
  bool processorTicks(std::vector<ProcessorTicks>& ticks) override;
  std::optional<TimeBase> timeBase() override;
  std::uint64_t clockTicksPerSecond() override;
  std::uint64_t absoluteTime() override;

 private:
  /// One process of the latest listing.
  struct Listed {
    std::uint32_t pid = 0;
    /// The basic values are known (always from the table; from the BSD
    /// information once read, without it).
    bool known = false;
    BasicInfo basic;
    /// Every read of it fails, or will: pid 0, a zombie, an exiting process.
    bool withoutReads = false;
    /// Another user's (the caller is not root): its area is refused.
    bool otherUser = false;
    /// Listed by the pid list but not there: still being created, or gone
    /// by the time it was read. Nothing is read of it.
    bool absent = false;
    /// The kernel's short name, NUL-terminated.
    std::array<char, 17> shortName{};
  };

  bool readTable(std::vector<std::uint32_t>& pids);
  bool listEveryPid(std::vector<std::uint32_t>& pids);
  /// The entry of `pid` in the latest listing, or null.
  Listed* listedEntry(std::uint32_t pid);
  /// Drops what is remembered of processes no longer listed as they were.
  void forgetUnlisted();
  /// An argument area found unreadable, for one process.
  struct AreaFailure {
    std::uint32_t pid = 0;
    std::uint64_t startInstant = 0;
    /// When it was first found unreadable (monotonic clock).
    std::chrono::nanoseconds firstFailed{};
    /// Not asked for again.
    bool lasting = false;
  };
  /// Where the process's failure stands, or would stand, in areaFailures_;
  /// `found` tells which (never for a process whose start is unknown).
  std::vector<AreaFailure>::iterator areaFailureOf(const Listed& entry, bool& found);
  /// The failure noted for the process, or null.
  const AreaFailure* knownAreaFailure(const Listed& entry);
  /// Notes a failure of the area: lasting at once, or once it has gone on
  /// for SPAWN_WINDOW_LIMIT. Only for a process whose start is known.
  void noteAreaFailure(const Listed& entry, bool lasting);
  void clearAreaFailure(const Listed& entry);
  void releaseProcessorInfo();
  std::uint64_t absoluteUnits(std::uint64_t nanoseconds) const;
  std::uint64_t taskUnits(std::uint64_t ticks) const;

  Clock& clock_;
  host_t host_;
  // The effective user the sidecar runs as; 0 reads every process.
  uid_t callerUid_;
  // The time base, read once at construction: what timeBase() reports and
  // what thread times are converted with (1/1 when unreadable).
  std::optional<TimeBase> timeBase_;
  // The kernel's ticks per second that the task totals count in, where
  // they are not the time base's units; else 0.
  std::uint64_t taskTicksPerSecond_ = 0;
  // The latest process table (its capacity kept: the next read takes the
  // same size plus room to spare), and the processes of the latest listing
  // in ascending order of pid.
  std::vector<struct kinfo_proc> table_;
  std::size_t tableRecords_ = 0;
  bool tableRefused_ = false;
  std::vector<int> pidBuffer_;
  std::vector<Listed> listed_;
  // The processes whose argument area was found unreadable, in ascending
  // order of pid and start instant.
  std::vector<AreaFailure> areaFailures_;
  // At most ARG_MAX + 4 bytes.
  std::vector<char> argumentBuffer_;
  std::vector<char> pathBuffer_;
  processor_info_array_t processorInfo_ = nullptr;
  mach_msg_type_number_t processorInfoCount_ = 0;
};

}  // namespace sidecar::procinfo
