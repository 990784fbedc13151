"""Reaping on Linux: the watch as the child subreaper of the command's tree.

A subreaper is handed every orphan among its descendants, so the tree the
sidecar follows from the watch down keeps them, and the watch reaps them
with the kernel's count of their CPU time.  ``os.waitid`` with ``WNOWAIT``
finds any ended child without reaping it, so that the sidecar, whose client
waits for it, can be left alone; ``/proc`` lists the children, and
``signal.sigtimedwait`` sleeps until SIGCHLD.
"""

from __future__ import annotations

import ctypes
import os
import signal
from typing import Any, Callable, Collection, Optional

from . import ChildEnd, end_of

PR_SET_CHILD_SUBREAPER = 36


def _libc() -> Any:
    """The C library of this process, or ``None`` where ctypes cannot load it."""
    try:
        return ctypes.CDLL(None, use_errno=True)
    except OSError:
        return None


def lacks(os_module: Any = os, signal_module: Any = signal, libc: Optional[Any] = None) -> list[str]:
    """What this mode needs and this Python (``os_module``, ``signal_module``)
    or its C library (``libc``, this process's when ``None``) lacks; empty
    where it has everything.  macOS's Python has no ``signal.sigtimedwait``,
    ``os.waitid`` only from 3.13, and its C library no ``prctl``."""
    missing = [f"os.{name}" for name in ("waitid", "P_ALL", "WEXITED", "WNOWAIT") if not hasattr(os_module, name)]
    if not hasattr(signal_module, "sigtimedwait"):
        missing.append("signal.sigtimedwait")
    if libc is None:
        libc = _libc()
    # ctypes looks a function up on first use: getattr finds prctl only in a
    # C library that has it (Linux's).
    if libc is None or getattr(libc, "prctl", None) is None:
        missing.append("prctl")
    return missing


class LinuxReaping:
    """:class:`~sidecar_client.watch.reaping.Reaping` with a subreaper, ``waitid``
    and ``/proc``."""

    name = "linux"

    def adopt_orphans(self) -> bool:
        libc = _libc()
        try:
            return libc is not None and bool(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0)
        except AttributeError:
            return False

    def reap(self, started: Collection[int], leave: Callable[[int], bool]) -> list[ChildEnd]:
        """Every ended child, in the kernel's order, up to one that ``leave``
        names: that one stands first until its own waiter reaps it."""
        ended: list[ChildEnd] = []
        while True:
            try:
                info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                break
            if info is None or info.si_pid == 0 or leave(info.si_pid):
                break  # nothing ended, or the sidecar: its client collects it
            try:
                pid, status, usage = os.wait4(info.si_pid, os.WNOHANG)
            except ChildProcessError:
                continue
            if pid == 0:
                break
            ended.append(end_of(pid, status, usage))
        return ended

    def children(self, started: Collection[int]) -> Optional[set[int]]:
        try:
            found: set[int] = set()
            for task in os.listdir("/proc/self/task"):
                with open(f"/proc/self/task/{task}/children", encoding="ascii") as listing:
                    found.update(int(pid) for pid in listing.read().split())
        except (OSError, ValueError):
            return None
        return found

    def wait_for_child(self, timeout: float) -> None:
        signal.sigtimedwait([signal.SIGCHLD], timeout)
