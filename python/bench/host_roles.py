# SPDX-License-Identifier: MIT
"""The Python side of the benchmark: host_roles.cpp line for line, on the
module `tarvik`.

    host_roles.py tx|rx COUNT PAYLOAD_BYTES WINDOW ACK_EVERY
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import privatebus  # noqa: E402

privatebus.use_build_tree_module()
import tarvik  # noqa: E402

PROBE = "tarvik.HostMessage.pybench.probe"
HELLO = "tarvik.HostMessage.pybench.hello"
DATA = "tarvik.HostMessage.pybench.data"
ACK = "tarvik.HostMessage.pybench.ack"
QUIT = "tarvik.HostMessage.pybench.quit"
LIMIT = 120.0


def fail(why):
    print("bench:", why, file=sys.stderr)
    return 1


def sender(dispatcher, count, payload, window):
    changed = threading.Condition()
    state = {"hello": False, "acked": 0}

    def on_message(message):
        kind = message.type
        if kind == ACK:
            with changed:
                state["acked"] = max(state["acked"], int(message.payload))
                changed.notify_all()
        elif kind == HELLO:
            with changed:
                state["hello"] = True
                changed.notify_all()

    dispatcher.add_message_listener(on_message)
    deadline = time.monotonic() + LIMIT
    probe = tarvik.HostMessage(PROBE, b"")
    with changed:
        while not state["hello"]:
            if time.monotonic() > deadline:
                return fail("the receiver did not answer")
            dispatcher.send(probe)
            changed.wait(0.02)
    data = tarvik.HostMessage(DATA, b"x" * payload)
    send = dispatcher.send
    start = time.monotonic()
    for i in range(count):
        if i - state["acked"] >= window:
            with changed:
                if not changed.wait_for(lambda: i - state["acked"] < window, deadline - time.monotonic()):
                    return fail("the receiver stopped acknowledging")
        send(data)
    with changed:
        if not changed.wait_for(lambda: state["acked"] == count, deadline - time.monotonic()):
            return fail("not every message arrived")
    seconds = time.monotonic() - start
    print(f"msgs_per_s={count / seconds:.1f}", flush=True)
    dispatcher.send(tarvik.HostMessage(QUIT, b""))
    return 0


def receiver(dispatcher, count, ack_every):
    quit = threading.Event()
    received = 0
    hello = tarvik.HostMessage(HELLO, b"")

    def on_message(message):
        nonlocal received
        kind = message.type
        if kind == DATA:
            received += 1
            if received % ack_every == 0 or received == count:
                dispatcher.send(tarvik.HostMessage(ACK, str(received).encode()))
        elif kind == PROBE:
            dispatcher.send(hello)
        elif kind == QUIT:
            quit.set()

    dispatcher.add_message_listener(on_message)
    return 0 if quit.wait(LIMIT) else fail("no quit message")


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("tx", "rx"):
        print(__doc__, file=sys.stderr)
        return 2
    role = sys.argv[1]
    count, payload, window, ack_every = (int(a) for a in sys.argv[2:])
    with tarvik.Dispatcher("pybench." + role) as dispatcher:
        if role == "tx":
            return sender(dispatcher, count, payload, window)
        return receiver(dispatcher, count, ack_every)


if __name__ == "__main__":
    sys.exit(main())
