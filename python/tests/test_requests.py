# SPDX-License-Identifier: MIT
"""The request shortcuts against the tool, and the dispatcher's life."""

import os
import subprocess
import sys
import textwrap

import pytest
from conftest import LIMIT, program
from privatebus import build_dir

import tarvik

VERBS = {
    "is_app_installed": ("is-installed", tarvik.IsAppInstalledMessage),
    "is_app_running": ("is-running", tarvik.IsAppRunningMessage),
    "get_app_path": ("app-path", tarvik.GetAppPathMessage),
    "launch_app": ("launch", tarvik.LaunchAppMessage),
    "get_target_specifiers": ("specifiers", tarvik.GetTargetSpecifiersMessage),
}

CASES = [
    ("is_app_installed", "varqen"),
    ("is_app_installed", "varqen-24"),
    ("is_app_installed", "varqen-25"),
    ("is_app_installed", "gorsepath"),
    ("is_app_running", "kawbex"),  # this process
    ("is_app_running", "varqen"),
    ("get_app_path", "kawbex-3"),
    ("get_app_path", "kawbex-4"),
    ("get_app_path", "tolmanic"),
    ("launch_app", "varqen-24"),
    ("launch_app", "tolmanic"),  # cannot be executed
    ("launch_app", "gorsepath"),  # not installed
    ("get_target_specifiers", None),
]


def as_tool_prints(message):
    result = message.result
    if isinstance(result, bool):
        return "true" if result else "false", result
    if isinstance(result, list):
        return "\n".join(result), bool(result)
    return result, bool(result)


@pytest.mark.parametrize("shortcut,specifier", CASES)
def test_shortcut_gets_the_answer_the_tool_gets(bus, dispatcher, inbox, shortcut, specifier):
    verb, answer_class = VERBS[shortcut]
    arguments = [] if specifier is None else [specifier]
    tool = subprocess.run(
        [program("tools", "tarvik_tool_test"), "--address", bus.address, verb, *arguments],
        capture_output=True, text=True, timeout=2 * LIMIT,
    )
    getattr(dispatcher, shortcut)(*arguments)
    answer = inbox.take(
        lambda m: isinstance(m, answer_class) and (specifier is None or m.target_specifier == specifier)
    )
    text, positive = as_tool_prints(answer)
    printed = text + "\n" if positive or shortcut != "get_app_path" else ""
    assert (tool.stdout, tool.returncode) == (printed, 0 if positive else 1), tool.stderr


def test_an_error_notification_reaches_the_error_listeners_only(dispatcher, inbox):
    class Recorder:
        def __init__(self):
            self.seen = []

        def on_message(self, message):
            self.seen.append(message)

    messages, errors = Recorder(), Recorder()
    dispatcher.add_message_listener(messages)
    dispatcher.add_error_listener(errors)
    dispatcher.get_app_path("gorsepath")
    error = inbox.take(lambda m: isinstance(m, tarvik.ErrorMessage))
    assert error.error == tarvik.ErrorMessage.APP_NOT_INSTALLED_ERROR
    assert "gorsepath" in error.fault
    # Listeners run in registration order: inbox (of both kinds) came first.
    assert [type(m) for m in errors.seen] == [tarvik.ErrorMessage]
    assert not any(isinstance(m, tarvik.ErrorMessage) for m in messages.seen)


def test_one_dispatcher_per_process(bus):
    with tarvik.Dispatcher("KWBX") as first:
        assert not first.closed
        with pytest.raises(RuntimeError, match="open in this process already"):
            tarvik.Dispatcher("TLMN")
    assert first.closed
    first.close()  # again: nothing
    for call in (lambda: first.send(tarvik.HostMessage("tarvik.HostMessage.x")), first.endpoints,
                 lambda: first.add_listener(print), lambda: first.wait_ready(0)):
        with pytest.raises(RuntimeError, match="closed"):
            call()
    first.remove_listener(print)  # nothing to remove from any more
    with tarvik.Dispatcher() as second:
        assert second.wait_ready(LIMIT)
        with pytest.raises(TypeError):
            second.add_listener(42)
        with pytest.raises(ValueError):
            second.refresh(timeout=-1)


def run_script(script, env):
    """Runs a Python script on the build tree's module in a fresh process."""
    folder = os.path.join(build_dir(), "python", env.pop("PACKAGE", "bus"))
    env = dict(os.environ, PYTHONPATH=folder, **env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env,
                          capture_output=True, text=True, timeout=2 * LIMIT)


def test_without_a_service_the_waits_end_at_their_deadlines_or_on_ctrl_c():
    run = run_script(
        """
        import os, signal, threading, time
        import tarvik
        with tarvik.Dispatcher("KWBX") as d:
            assert d.wait_ready(0.2) is False
            for check in (False, True):
                try:
                    d.refresh(check, timeout=0.2)
                except TimeoutError:
                    pass
                else:
                    raise SystemExit("no time-out")
            assert d.endpoints() == [] and not d.self_endpoint.valid
            # Ctrl-C ends a wait.
            threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
            start = time.monotonic()
            try:
                d.refresh(timeout=60)
            except KeyboardInterrupt:
                assert time.monotonic() - start < 30
            else:
                raise SystemExit("not interrupted")
        print("ok")
        """,
        {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
    )
    assert (run.returncode, run.stdout) == (0, "ok\n"), run.stderr


def test_without_the_launcher_a_dispatcher_cannot_be_made():
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as cache:
        (launcher,) = [line.split("=", 1)[1].strip() for line in cache if line.startswith("ZOLT_LAUNCHER_PATH:")]
    if os.path.exists(launcher):
        pytest.skip("the launcher is installed on this machine")
    run = run_script(
        """
        import tarvik
        try:
            tarvik.Dispatcher("KWBX")
        except tarvik.NotInstalledError as e:
            print(type(e).__mro__[1].__name__, e)
        """,
        {"PACKAGE": "site"},
    )
    assert run.stdout == "RuntimeError the service manager's launcher is not installed\n", run.stderr


def test_a_forked_child_leaves_the_parents_dispatcher_alone():
    run = run_script(
        """
        import os, sys, threading, time
        import tarvik
        d = tarvik.Dispatcher("KWBX")
        errors = []

        def wait():
            try:
                d.refresh(timeout=60)
            except RuntimeError as e:
                errors.append(str(e))

        # A call in flight (and its lock perhaps held) when the process forks.
        waiting = threading.Thread(target=wait)
        waiting.start()
        deadline = time.monotonic() + 60
        while not d.refresh_pending:
            assert time.monotonic() < deadline
            time.sleep(0.001)
        child = os.fork()
        if child == 0:
            for call in (lambda: d.send(tarvik.HostMessage("tarvik.HostMessage.x")), lambda: tarvik.Dispatcher()):
                try:
                    call()
                except RuntimeError as e:
                    print("child:", e)
            print("child closed:", d.closed)
            sys.exit(0)  # runs the exit hook, which must not wait for the parent's call
        print("child status:", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
        d.close()
        waiting.join(60)
        print("parent:", errors)
        """,
        {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
    )
    assert run.stdout.splitlines() == [
        "child: the dispatcher belongs to the process that forked this one",
        "child: this process was forked from one with an open dispatcher, and the library keeps one per process",
        "child closed: True",
        "child status: 0",
        "parent: ['the dispatcher was closed']",
    ], run.stderr
