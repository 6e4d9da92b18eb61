# SPDX-License-Identifier: MIT
"""A second Python application for the tests, driven through its standard
streams. Usage: peer.py APP_ID [MODE]

echo (the default): answers every "tarvik.HostMessage.echo.<name>" with a
host message "tarvik.HostMessage.echoed.<name>" carrying the same payload,
and every "tarvik.SuiteMessage.echo.<name>" with a suite message
"tarvik.SuiteMessage.echoed.<name>" to its source. Each message received is
reported as a JSON line {"got": type, "size": n, "sha256": digest}. It prints
{"ready": [endpoint id, app id]} once it is registered and knows itself, and
ends at the end of its input.

The close modes end the dispatcher while a delivery runs in a listener, and
print {"closed": mode} when that returned: "thread" closes from another
thread, "del" drops the last reference on the main thread, "inside" closes
from the listener itself.
"""

import hashlib
import json
import os
import sys
import threading
import time
import weakref

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import privatebus  # noqa: E402

privatebus.use_build_tree_module()
import tarvik  # noqa: E402

LIMIT = privatebus.WAIT_LIMIT


def say(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def until(condition):
    """Waits, with the usual deadline, until condition() is true."""
    deadline = time.monotonic() + LIMIT
    while not condition():
        if time.monotonic() > deadline:
            say(error="deadline passed")
            os._exit(3)
        time.sleep(0.001)


def echo(app_id):
    with tarvik.Dispatcher(app_id) as dispatcher:

        def on_message(message):
            payload = getattr(message, "payload", b"")
            say(got=message.type, size=len(payload), sha256=hashlib.sha256(payload).hexdigest())
            name = message.type
            if name.startswith("tarvik.HostMessage.echo."):
                reply = name.replace(".echo.", ".echoed.", 1)
                dispatcher.send(tarvik.HostMessage(reply, payload))
            elif name.startswith("tarvik.SuiteMessage.echo."):
                reply = name.replace(".echo.", ".echoed.", 1)
                me = dispatcher.self_endpoint
                dispatcher.send(tarvik.SuiteMessage(reply, payload, me, [message.source]))

        dispatcher.add_listener(on_message)
        if not dispatcher.wait_ready(LIMIT):
            say(error="the service manager does not answer")
            return 1
        dispatcher.refresh(timeout=LIMIT)
        me = dispatcher.self_endpoint
        say(ready=[me.id, me.app_id])
        for _ in sys.stdin:
            pass
    return 0


def close_during_delivery(app_id, mode):
    entered = threading.Event()
    left = threading.Event()
    dispatcher = tarvik.Dispatcher(app_id)
    gone = weakref.ref(dispatcher)

    def on_message(message):
        if entered.is_set():
            return
        entered.set()
        say(entered=message.type)
        if mode == "thread":
            until(lambda: dispatcher.closed)
        elif mode == "del":
            # The dispatcher is being deleted once nothing refers to it.
            until(lambda: gone() is None)
        else:
            gone().close()
        left.set()

    dispatcher.add_listener(on_message)
    if not dispatcher.wait_ready(LIMIT):
        say(error="the service manager does not answer")
        return 1
    dispatcher.refresh(timeout=LIMIT)
    say(ready=[dispatcher.self_endpoint.id, app_id])
    until(entered.is_set)
    if mode == "thread":
        closer = threading.Thread(target=dispatcher.close)
        closer.start()
        closer.join(LIMIT)
        if closer.is_alive():
            say(error="close did not return")
            os._exit(3)
    elif mode == "del":
        del dispatcher
    else:
        until(left.is_set)
        del dispatcher
    if not left.is_set():
        say(error="close returned before the delivery ended")
        return 1
    if gone() is not None and not gone().closed:
        say(error="still open")
        return 1
    # A new dispatcher can be made once the old one is gone.
    with tarvik.Dispatcher(app_id) as again:
        if again.closed:
            return 1
    say(closed=mode)
    return 0


def main():
    app_id = sys.argv[1]
    mode = sys.argv[2] if len(sys.argv) > 2 else "echo"
    if mode == "echo":
        return echo(app_id)
    return close_during_delivery(app_id, mode)


if __name__ == "__main__":
    sys.exit(main())
