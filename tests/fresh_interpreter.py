"""Runs test code in a fresh interpreter with a time limit: for cases that, when they fail, abort the
interpreter, hang it or eat the machine's memory."""
import subprocess
import sys

import pytest


def run_fresh(code, timeout_s, env=None):
    """Runs `code`, which prints "ok" as its last line when every check held, and fails the test with the
    child's exit code and output otherwise, or when it is still running after `timeout_s` seconds."""
    try:
        proc = subprocess.run([sys.executable, "-c", code + "\nprint('ok')\n"], capture_output=True, text=True,
                              timeout=timeout_s, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout_s} s")
    assert proc.returncode == 0 and proc.stdout.endswith("ok\n"), (proc.returncode, proc.stdout, proc.stderr[-2000:])
