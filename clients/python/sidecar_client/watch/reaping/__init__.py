"""How sidecar-watch reaps its children and waits for their ends.

The watch needs four things of the system, gathered in :class:`Reaping`:
to adopt the orphans of the command's tree, to reap the children that have
ended (with their resource usage, which gives the exact CPU totals), to
list its children, and to sleep until a child ends.  Two modules do them,
one per kind of system, as :mod:`asyncio` keeps its event loops apart:

``linux`` (:mod:`.linux`)
    The watch makes itself the subreaper of the command's tree, so that
    every process of it whose parent ends is handed to it; it finds any
    ended child, lists its children and waits for the signal itself.  The
    module says which calls it needs (:func:`.linux.lacks`).

``posix`` (:mod:`.posix`)
    For a system without those calls (macOS).  The watch reaps the children
    it started, by pid, lists them as its children, and waits on the signal
    wakeup pipe that SIGCHLD writes to.  A process whose parent ends goes to init
    (launchd), not to the watch, and so leaves the tree that the sidecar
    follows from the watch down: the watch keeps every process it has seen
    in a sample watched as an external process of the sidecar, so that
    such an orphan stays in the view and the summary.

The mode is chosen by what the running Python and its C library offer
(:func:`.linux.lacks`), not by the system's name or Python's version.  The
environment variable ``SIDECAR_WATCH_REAPING`` overrides the choice:
``posix`` takes the POSIX mode on any system (the tests run the watch so on
Linux as well), ``linux`` insists on the Linux mode (an error where a call
it needs is missing), and ``auto`` or nothing chooses.

What differs in the POSIX mode, as on macOS:

- An orphan is reaped by init, not by the watch, so the kernel's count of
  its CPU time never reaches the watch: its CPU time is what the samples
  saw of it, and the summary counts it among "what was not reaped".  The
  command's own count is exact as on Linux: it takes in every descendant
  that the command (or one of those it waited for) waited for.
- An orphan is followed only if a sample saw it before its parent ended: a
  process that starts and loses its parent between two samples is never
  seen.
- A pid that an ended orphan leaves and another process takes within the
  same clock tick is taken for the orphan (the sidecar has no exit watch
  on macOS); the newcomer then shows as it.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Callable, Collection, Mapping, Optional, Protocol

ENVIRONMENT = "SIDECAR_WATCH_REAPING"
"""The environment variable that forces a mode: ``linux``, ``posix`` or ``auto``."""

MODES = ("linux", "posix")


class ReapingError(Exception):
    """``SIDECAR_WATCH_REAPING`` names a mode that does not exist or that this Python cannot run."""


@dataclass(frozen=True)
class ChildEnd:
    """A child the watch reaped: its pid, its wait status, and its CPU time
    (user and system, s) with that of every descendant it waited for."""

    pid: int
    status: int
    cpu_seconds: float


def end_of(pid: int, status: int, usage: Any) -> ChildEnd:
    """The :class:`ChildEnd` of what ``os.wait4`` returned."""
    return ChildEnd(pid, status, usage.ru_utime + usage.ru_stime)


class Reaping(Protocol):
    """What the watch needs of the system to reap its children."""

    name: str
    """``linux`` or ``posix``."""

    def adopt_orphans(self) -> bool:
        """Have the orphans of this process's descendants handed to it (they
        then stay in the tree rooted here); whether the system did so."""

    def reap(self, started: Collection[int], leave: Callable[[int], bool]) -> list[ChildEnd]:
        """Reap the children that have ended, except those ``leave`` names (the
        sidecar, which its client waits for).  ``started`` are the children
        that the watch started and has not reaped yet; a mode that can find
        every ended child needs it not."""

    def children(self, started: Collection[int]) -> Optional[set[int]]:
        """The pids of this process's children (``started`` as for :meth:`reap`);
        ``None`` where they cannot be listed."""

    def wait_for_child(self, timeout: float) -> None:
        """Sleep until a child may have ended (SIGCHLD), or for ``timeout`` s."""


def reaping_mode(environ: Mapping[str, str] = os.environ, lacks: Optional[Callable[[], list[str]]] = None) -> str:
    """The mode to run: the one ``SIDECAR_WATCH_REAPING`` names, else ``linux``
    where nothing it needs is missing (``lacks()``, :func:`.linux.lacks` by
    default), else ``posix``.

    Raises:
        ReapingError: the variable names no mode, or ``linux`` where a call
            it needs is missing.
    """
    if lacks is None:
        from .linux import lacks
    wanted = environ.get(ENVIRONMENT, "").strip().lower() or "auto"
    if wanted == "posix":
        return "posix"
    if wanted not in ("linux", "auto"):
        raise ReapingError(f"{ENVIRONMENT}={environ[ENVIRONMENT]!r}: give linux, posix or auto")
    missing = lacks()
    if not missing:
        return "linux"
    if wanted == "linux":
        raise ReapingError(f"{ENVIRONMENT}=linux: this Python lacks {', '.join(missing)}")
    return "posix"


def open_reaping(mode: str, wait_for_signal: Callable[[float], None]) -> Reaping:
    """The :class:`Reaping` of ``mode`` (from :func:`reaping_mode`).

    ``wait_for_signal(timeout)`` sleeps until a signal with a handler comes
    (SIGCHLD has one in the watch), or for ``timeout`` s: the POSIX mode
    waits with it.
    """
    if mode == "linux":
        from .linux import LinuxReaping

        return LinuxReaping()
    if mode == "posix":
        from .posix import PosixReaping

        return PosixReaping(wait_for_signal)
    raise ValueError(f"no reaping mode {mode!r}")
