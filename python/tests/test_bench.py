# SPDX-License-Identifier: MIT
"""The benchmark still runs (its figures are not judged here)."""

import os
import subprocess
import sys

from conftest import LIMIT, program

HERE = os.path.dirname(os.path.abspath(__file__))


def test_benchmark_runs_both_pairs():
    program("python", "tarvik_python_bench_roles")
    run = subprocess.run(
        [sys.executable, os.path.join(HERE, "..", "bench", "host_bench.py"), "--count", "300", "--repeat", "1"],
        capture_output=True, text=True, timeout=4 * LIMIT,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Python / C++ = " in run.stdout
