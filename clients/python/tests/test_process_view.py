"""Both ways the tests read a process (/proc and ps) agree, so that the
path a Mac takes is tried here too."""

from __future__ import annotations

import subprocess
import time

import pytest

import process_view

READERS = [pytest.param(process_view.PsReader(), id="ps")]
if process_view.PROC.is_dir():
    READERS.append(pytest.param(process_view.ProcReader(), id="proc"))


@pytest.mark.parametrize("view", READERS)
def test_name_and_state_of_a_sleeping_child_then_of_none(view: process_view.ProcReader | process_view.PsReader) -> None:
    child = subprocess.Popen(["sleep", "60"])
    try:
        deadline = time.monotonic() + 10
        while (view.name(child.pid), view.state(child.pid) in process_view.SLEEPING) != ("sleep", True):
            assert time.monotonic() < deadline, (view.name(child.pid), view.state(child.pid))
            time.sleep(0.005)
    finally:
        child.kill()
        child.wait()
    assert view.name(child.pid) is None
    assert view.state(child.pid) is None
