# SPDX-License-Identifier: MIT
"""Throughput of host messages between two Python processes against the same
pair written in C++, in one run on one private bus with the service manager.

    /usr/bin/python3 python/bench/host_bench.py [--count N] [--payload BYTES] [--repeat R]

Each pair is one sender and one receiver (host_roles.py, host_roles.cpp):
the sender keeps at most --window messages unacknowledged, the receiver
acknowledges every --ack-every. The pairs take turns, R runs each, and the
table gives each pair's median msg/s with its range, the load average of the
machine before and after, and the ratio of the medians. It prints figures; it
is not a test. TARVIK_BUILD_DIR names the build tree (default: build).
"""

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import privatebus  # noqa: E402

GOAL = 0.5


def run_pair(bus, command, args):
    numbers = [str(args.count), str(args.payload), str(args.window), str(args.ack_every)]
    receiver = subprocess.Popen(command + ["rx"] + numbers, env=bus.environment, stderr=subprocess.PIPE, text=True)
    try:
        sender = subprocess.run(
            command + ["tx"] + numbers, env=bus.environment, capture_output=True, text=True, timeout=300
        )
        receiver_status = receiver.wait(60)
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    if sender.returncode != 0 or receiver_status != 0:
        raise SystemExit(f"bench: {command[-1]} failed: {sender.stderr}{receiver.stderr.read()}")
    figures = dict(part.split("=", 1) for part in sender.stdout.split())
    return float(figures["msgs_per_s"])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=100000, help="messages per run (default 100000)")
    parser.add_argument("--payload", type=int, default=200, help="payload bytes per message (default 200)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per pair (default 3)")
    parser.add_argument("--window", type=int, default=256, help="unacknowledged messages at most (default 256)")
    parser.add_argument("--ack-every", type=int, default=64, help="receiver acknowledges every N (default 64)")
    args = parser.parse_args()

    build = privatebus.build_dir()
    pairs = {
        "C++": [os.path.join(build, "python", "tarvik_python_bench_roles")],
        "Python": [sys.executable, os.path.join(HERE, "host_roles.py")],
    }
    if not os.access(pairs["C++"][0], os.X_OK):
        raise SystemExit(f"bench: {pairs['C++'][0]} is not built")
    figures = {name: [] for name in pairs}
    load_before = os.getloadavg()
    with privatebus.PrivateBus(build) as bus:
        for _ in range(args.repeat):
            for name, command in pairs.items():
                figures[name].append(run_pair(bus, command, args))
    load_after = os.getloadavg()

    print(
        f"host messages with {args.payload} B of payload, {args.count} per run, window {args.window}, "
        f"acknowledged every {args.ack_every}; {args.repeat} runs per pair, taking turns"
    )
    print(f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} cores; load average (1, 5, 15 min) before "
          + " ".join(f"{x:.2f}" for x in load_before) + ", after " + " ".join(f"{x:.2f}" for x in load_after))
    print(f"{'pair':<8}{'median msg/s':>14}{'range':>24}")
    medians = {}
    for name, values in figures.items():
        medians[name] = statistics.median(values)
        print(f"{name:<8}{medians[name]:>14.0f}{f'{min(values):.0f} - {max(values):.0f}':>24}")
    ratio = medians["Python"] / medians["C++"]
    print(f"Python / C++ = {ratio:.2f} (goal at least {GOAL})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
