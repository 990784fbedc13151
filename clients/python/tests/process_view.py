"""What a test sees of a process it started: its name and its state letter.

Linux shows both in ``/proc``, cheaply enough to poll; macOS has no
``/proc``, and ``ps`` tells the same there (the executable's path as its
command, whose last component is the name; the state's first letter).  Each
reader is chosen once, by whether ``/proc`` is there, and both run on Linux
in the tests, so that the Mac's path is tried on every run.
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path
from typing import Optional

PROC = Path("/proc")


def _ps(pid: int, field: str) -> Optional[str]:
    done = subprocess.run(["ps", "-o", f"{field}=", "-p", str(pid)], capture_output=True, text=True, timeout=60)
    text = done.stdout.strip()
    return text or None


class ProcReader:
    """Reads ``/proc/PID/comm`` and the state of ``/proc/PID/stat``."""

    def name(self, pid: int) -> Optional[str]:
        try:
            return (PROC / str(pid) / "comm").read_text().strip()
        except OSError:
            return None

    def state(self, pid: int) -> Optional[str]:
        try:
            return (PROC / str(pid) / "stat").read_text().rpartition(")")[2].split()[0]
        except (OSError, IndexError):
            return None


class PsReader:
    """Asks ``ps`` (procps or BSD) for ``comm`` and ``state``."""

    def name(self, pid: int) -> Optional[str]:
        comm = _ps(pid, "comm")
        return os.path.basename(comm) if comm is not None else None

    def state(self, pid: int) -> Optional[str]:
        state = _ps(pid, "state")
        return state[:1] if state is not None else None


def reader() -> ProcReader | PsReader:
    """The reader for this system: ``/proc`` where there is one, else ``ps``."""
    return ProcReader() if PROC.is_dir() else PsReader()


SLEEPING = frozenset("SI")
"""State letters of a process that sleeps: S, and I (BSD's idle, asleep for
more than 20 s)."""
