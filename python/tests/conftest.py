# SPDX-License-Identifier: MIT
"""Fixtures: the build tree's module, one private bus with the service manager
for the whole run, and the in-process dispatcher."""

import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import privatebus  # noqa: E402

privatebus.use_build_tree_module()

import pytest  # noqa: E402

import tarvik  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT = privatebus.WAIT_LIMIT
SELF_APP = "KWBX"  # kawbex in the application table


def entry(code, specifier, exec_line):
    return (
        f"[Desktop Entry]\nType=Application\nName=Test {code}\nExec={exec_line}\n"
        f"X-Tarvik-AppCode={code}\nX-Tarvik-TargetSpecifier={specifier}\n"
    )


@pytest.fixture(scope="session")
def bus():
    """The private bus, with three installed applications: varqen-24 (starts),
    kawbex-3 (a program on the service's PATH) and tolmanic (a program that
    cannot be executed)."""
    private = privatebus.PrivateBus()
    private.write("bin/kawbex-bin", "#!/bin/sh\nexit 0\n", 0o755)
    private.write("bin/garbage", "not a program", 0o755)
    private.write("sys/applications/varqen.desktop", entry("VRQA", "varqen-24", "/bin/true %U"))
    private.write("home/applications/kawbex.desktop", entry("KWBX", "kawbex-3", "kawbex-bin --x"))
    private.write("sys/applications/tolmanic.desktop", entry("TLMN", "tolmanic", "garbage"))
    private.start()
    saved = {name: os.environ.get(name) for name in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS")}
    os.environ.pop("DBUS_STARTER_ADDRESS", None)
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = private.address
    try:
        with tarvik.Dispatcher("pytest-probe") as probe:
            if not probe.wait_ready(LIMIT):
                pytest.fail("the service manager does not answer:\n" + private.service_log())
        yield private
    finally:
        private.stop()
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


class Inbox:
    """A listener that keeps what arrives, for the test's thread to wait on."""

    def __init__(self):
        self._changed = threading.Condition()
        self._messages = []
        self.threads = set()

    def __call__(self, message):
        with self._changed:
            self.threads.add(threading.get_ident())
            self._messages.append(message)
            self._changed.notify_all()

    def take(self, predicate, timeout=LIMIT):
        """The first message that matches, once it is here; it is taken out."""
        with self._changed:
            found = []

            def match():
                found[:] = [m for m in self._messages if predicate(m)][:1]
                return bool(found)

            if not self._changed.wait_for(match, timeout):
                raise AssertionError(f"no such message; got {self._messages}")
            self._messages.remove(found[0])
            return found[0]

    def of_type(self, type_name, timeout=LIMIT):
        return self.take(lambda m: m.type == type_name, timeout)


@pytest.fixture
def inbox():
    return Inbox()


@pytest.fixture
def dispatcher(bus, inbox):
    """This process's dispatcher, registered, with inbox as its listener of
    both kinds and its endpoint known."""
    with tarvik.Dispatcher(SELF_APP) as opened:
        opened.add_listener(inbox)
        assert opened.wait_ready(LIMIT)
        opened.refresh(timeout=LIMIT)
        yield opened


PEER_APP = "BQLE"  # bequill


@pytest.fixture(scope="session")
def peer(bus):
    """A second Python application (peer.py) that echoes what it gets."""
    child, endpoint = start_peer(bus, PEER_APP)
    yield child, endpoint
    assert child.finish() == 0, "".join(child.errors)


def start_peer(bus, app_id, mode="echo"):
    """peer.py on the bus; returns it with its endpoint, once it is ready."""
    child = privatebus.Child([sys.executable, os.path.join(HERE, "peer.py"), app_id, mode], bus.environment)
    line = child.expect(lambda text: '"ready"' in text or '"error"' in text)
    assert '"ready"' in line, line
    endpoint_id, endpoint_app = json.loads(line)["ready"]
    return child, tarvik.EndPoint(endpoint_id, endpoint_app)


def program(*relative):
    path = os.path.join(privatebus.build_dir(), *relative)
    if not os.access(path, os.X_OK):
        pytest.skip(f"{path} is not built")
    return path
