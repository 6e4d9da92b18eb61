# SPDX-License-Identifier: MIT
"""A private D-Bus bus with the build tree's service manager, for the tests and
the benchmark: nothing here touches the user's own session bus.

The service manager is started by hand, in the foreground; readiness is what
the library itself reports (Dispatcher.wait_ready), so nothing here knows the
bus protocol between launcher and service.
"""

import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

WAIT_LIMIT = 60.0


def build_dir():
    """The build tree under test: $TARVIK_BUILD_DIR, else <source>/build."""
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.abspath(os.environ.get("TARVIK_BUILD_DIR") or os.path.join(here, "..", "..", "build"))


def use_build_tree_module():
    """Puts the build tree's package (on the library that loads the build
    tree's launcher) first on sys.path, and returns that folder."""
    folder = os.path.join(build_dir(), "python", "bus")
    if not os.path.isfile(os.path.join(folder, "tarvik", "__init__.py")):
        raise RuntimeError(f"{folder} has no tarvik package: build the project first")
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return folder


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={folder}/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
</busconfig>
"""


class PrivateBus:
    """dbus-daemon on a socket in a fresh folder, and the service manager on it.

    `environment` is what a process on this bus gets: the bus as its session
    bus, and the folder's desktop entries (see `write`) as its XDG data.
    """

    def __init__(self, build=None, entries=None):
        self.build = build or build_dir()
        self.folder = tempfile.mkdtemp(prefix="tarvik-pytest-")
        self.address = None
        self._bus = None
        self._service = None
        self._service_log = os.path.join(self.folder, "service.log")
        for relative, text in (entries or {}).items():
            self.write(relative, text)

    def path(self, relative):
        return os.path.join(self.folder, relative)

    def write(self, relative, text, mode=0o644):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, mode)
        return path

    @property
    def environment(self):
        env = dict(os.environ)
        for name in ("DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"):
            env.pop(name, None)
        env.update(
            DBUS_SESSION_BUS_ADDRESS=self.address,
            XDG_DATA_HOME=self.path("home"),
            XDG_DATA_DIRS=self.path("sys"),
            PATH=self.path("bin") + ":/usr/bin:/bin",
        )
        return env

    def start(self):
        with open(self.path("bus.conf"), "w") as out:
            out.write(BUS_CONFIG.format(folder=self.folder))
        read, write = os.pipe()
        with open(self.path("bus.log"), "w") as log:
            self._bus = subprocess.Popen(
                ["dbus-daemon", "--config-file=" + self.path("bus.conf"), "--nofork", f"--print-address={write}"],
                pass_fds=(write,),
                stdin=subprocess.DEVNULL,
                stderr=log,
            )
        os.close(write)
        with os.fdopen(read) as lines:
            self.address = lines.readline().strip()  # printed once it accepts connections
        if not self.address:
            raise RuntimeError("the private bus did not start")
        self.start_service()
        return self

    def start_service(self):
        service = os.path.join(self.build, "service", "tarvik-service-manager")
        with open(self._service_log, "w") as log:
            self._service = subprocess.Popen(
                [service, "--address", self.address],
                env=self.environment,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=log,
            )

    def service_log(self):
        with open(self._service_log) as log:
            return log.read()

    def stop(self):
        for process in (self._service, self._bus):
            if process and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Child:
    """A process on the bus whose output lines are read with deadlines."""

    def __init__(self, argv, env):
        self.process = subprocess.Popen(
            argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        self.lines = queue.Queue()
        self.transcript = []
        self.errors = []
        threading.Thread(target=self._read, args=(self.process.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._drain, daemon=True).start()

    def _read(self, stream, into):
        for line in stream:
            self.transcript.append(line)
            into.put(line.rstrip("\n"))
        into.put(None)

    def _drain(self):
        for line in self.process.stderr:
            self.errors.append(line)

    def expect(self, predicate, timeout=WAIT_LIMIT):
        """The next line for which predicate holds; lines before it are dropped.
        AssertionError at the deadline or at the end of the output."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0))
            except queue.Empty:
                line = None
                left = 0
            if line is None:
                raise AssertionError(
                    ("no such line before the deadline" if left <= 0 else "the output ended")
                    + f"\nout: {''.join(self.transcript)}\nerr: {''.join(self.errors)}"
                )
            if predicate(line):
                return line

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def finish(self, timeout=WAIT_LIMIT):
        """Closes its input and returns its exit status."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"did not end in time\nout: {''.join(self.transcript)}\nerr: {''.join(self.errors)}")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
