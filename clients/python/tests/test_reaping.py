"""sidecar-watch's reaping modes: which one runs, and what each reaps."""

from __future__ import annotations

import os
import signal
import sys
import time
from types import SimpleNamespace
from typing import Any, Callable, Optional

import pytest

from sidecar_client.watch.reaping import (
    ENVIRONMENT,
    ChildEnd,
    Reaping,
    ReapingError,
    open_reaping,
    reaping_mode,
)
from sidecar_client.watch.reaping.linux import lacks as linux_lacks

FULL_OS = SimpleNamespace(waitid=lambda *a: None, P_ALL=0, WEXITED=4, WNOWAIT=0x1000000)
FULL_SIGNAL = SimpleNamespace(sigtimedwait=lambda *a: None)
LIBC_WITH_PRCTL = SimpleNamespace(prctl=lambda *a: 0)


def without(namespace: SimpleNamespace, *names: str) -> SimpleNamespace:
    return SimpleNamespace(**{k: v for k, v in vars(namespace).items() if k not in names})


@pytest.mark.parametrize(
    "os_module, signal_module, libc, missing",
    [
        (FULL_OS, FULL_SIGNAL, LIBC_WITH_PRCTL, []),
        (without(FULL_OS, "waitid"), FULL_SIGNAL, LIBC_WITH_PRCTL, ["os.waitid"]),  # macOS before 3.13
        (without(FULL_OS, "WNOWAIT"), FULL_SIGNAL, LIBC_WITH_PRCTL, ["os.WNOWAIT"]),
        (FULL_OS, SimpleNamespace(), SimpleNamespace(), ["signal.sigtimedwait", "prctl"]),  # macOS from 3.13
        (without(FULL_OS, "waitid", "P_ALL"), SimpleNamespace(), SimpleNamespace(),
         ["os.waitid", "os.P_ALL", "signal.sigtimedwait", "prctl"]),
    ],
    ids=["linux", "no-waitid", "no-wnowait", "no-sigtimedwait-no-prctl", "none"],
)
def test_what_the_linux_mode_lacks(os_module: Any, signal_module: Any, libc: Any, missing: list[str]) -> None:
    assert linux_lacks(os_module, signal_module, libc) == missing


def test_prctl_is_looked_up_in_this_process_c_library() -> None:
    """Found in Linux's C library, and in no other."""
    assert ("prctl" in linux_lacks()) == (not sys.platform.startswith("linux"))


@pytest.mark.parametrize(
    "value, missing, mode",
    [
        (None, [], "linux"),
        (None, ["signal.sigtimedwait"], "posix"),
        ("", [], "linux"),
        ("auto", ["os.waitid"], "posix"),
        ("posix", [], "posix"),
        (" POSIX ", [], "posix"),
        ("linux", [], "linux"),
        ("linux", ["os.waitid", "prctl"], "SIDECAR_WATCH_REAPING=linux: this Python lacks os.waitid, prctl"),
        ("bsd", [], "SIDECAR_WATCH_REAPING='bsd': give linux, posix or auto"),
    ],
)
def test_the_mode_follows_the_variable_then_what_python_offers(value: Optional[str], missing: list[str],
                                                                mode: str) -> None:
    environ = {} if value is None else {ENVIRONMENT: value}
    if mode in ("linux", "posix"):
        assert reaping_mode(environ, lambda: missing) == mode
    else:
        with pytest.raises(ReapingError) as raised:
            reaping_mode(environ, lambda: missing)
        assert str(raised.value) == mode


def test_a_forced_posix_mode_never_asks_what_python_offers() -> None:
    def lacks() -> list[str]:
        raise AssertionError("asked")

    assert reaping_mode({ENVIRONMENT: "posix"}, lacks) == "posix"


def spawn(code: str, *args: str) -> int:
    """Start this Python on ``code``, a child that no Popen watches; its pid."""
    return os.posix_spawn(sys.executable, [sys.executable, "-c", code, *args], dict(os.environ))


SPIN = "import time\nend = time.process_time() + 0.2\nwhile time.process_time() < end: pass\nraise SystemExit(7)"
MODES = ["posix"] + ([] if linux_lacks() else ["linux"])


def reap_until(reaping: Reaping, started: set[int], leave: Callable[[int], bool], pid: int) -> list[ChildEnd]:
    """Every end reaped until ``pid``'s, within a minute."""
    ends: list[ChildEnd] = []
    deadline = time.monotonic() + 60
    while pid not in {end.pid for end in ends}:
        assert time.monotonic() < deadline, f"{pid} was not reaped"
        ends += reaping.reap(started, leave)
        reaping.wait_for_child(0.05)
    return ends


def exit_code(pid: int) -> int:
    """Reap ``pid`` (it must still be this process's child) and return its exit code."""
    found, status = os.waitpid(pid, 0)
    assert found == pid
    return os.waitstatus_to_exitcode(status)


@pytest.mark.parametrize("mode", MODES)
def test_each_mode_reaps_with_the_kernels_count(mode: str) -> None:
    """The POSIX mode reaps the children it is told of, less those to leave; the
    Linux mode any ended child. Either gives the exit status and CPU time."""
    reaping = open_reaping(mode, lambda timeout: time.sleep(timeout))
    unknown, left = spawn("raise SystemExit(5)"), spawn("raise SystemExit(6)")
    spinner = spawn(SPIN)  # ends after the two others, which have ended by its reaping
    unreaped = {unknown, left, spinner}
    started, leave = {spinner, left}, (lambda pid: pid == left) if mode == "posix" else (lambda pid: False)
    try:
        ends = {end.pid: end for end in reap_until(reaping, started, leave, spinner)}
        unreaped -= set(ends)
        assert os.waitstatus_to_exitcode(ends[spinner].status) == 7 and ends[spinner].cpu_seconds >= 0.2
        if mode == "posix":
            assert set(ends) == {spinner}
            codes = []
            for pid in (unknown, left):  # still there to reap
                codes.append(exit_code(pid))
                unreaped.discard(pid)
            assert codes == [5, 6]
        else:
            assert {unknown, left} <= set(ends)
    finally:
        for pid in unreaped:  # still this process's children: their pids are not reused
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
