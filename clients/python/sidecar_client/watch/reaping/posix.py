"""Reaping where the system offers what every POSIX Python has, and no more
(macOS): none of what the Linux mode needs (:func:`.linux.lacks`).

The watch's children are then only those it started (the command, or the
session holder that starts it on a pseudo-terminal) and the sidecar, so it
reaps the ones it started by pid with ``os.wait4(pid, WNOHANG)`` and leaves
the sidecar to its client.  It sleeps until SIGCHLD on the pipe that
``signal.set_wakeup_fd`` has every handled signal write to.  The package's
docstring says what the watch sees differently here.
"""

from __future__ import annotations

import os
from typing import Callable, Collection, Optional

from . import ChildEnd, end_of


class PosixReaping:
    """:class:`~sidecar_client.watch.reaping.Reaping` with ``wait4`` on known pids.

    ``wait_for_signal(timeout)`` sleeps until a handled signal comes, or for
    ``timeout`` s.
    """

    name = "posix"

    def __init__(self, wait_for_signal: Callable[[float], None]) -> None:
        self._wait_for_signal = wait_for_signal

    def adopt_orphans(self) -> bool:
        return False

    def reap(self, started: Collection[int], leave: Callable[[int], bool]) -> list[ChildEnd]:
        ended: list[ChildEnd] = []
        for pid in sorted(started):
            if leave(pid):
                continue
            try:
                found, status, usage = os.wait4(pid, os.WNOHANG)
            except ChildProcessError:  # reaped elsewhere: nothing to count
                continue
            if found:
                ended.append(end_of(found, status, usage))
        return ended

    def children(self, started: Collection[int]) -> Optional[set[int]]:
        """Without a subreaper no orphan comes to the watch: its children are those it started."""
        return set(started)

    def wait_for_child(self, timeout: float) -> None:
        self._wait_for_signal(timeout)
