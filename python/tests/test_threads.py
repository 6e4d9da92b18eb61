# SPDX-License-Identifier: MIT
"""Deliveries on the launcher's thread: listeners that raise, listener lists
that change, closing while a listener runs, and the asyncio and GLib
helpers that bring messages to a loop's own thread."""

import asyncio
import sys
import threading
import time

import pytest
from conftest import LIMIT, Inbox, start_peer

import tarvik
import tarvik.aio


def echo(dispatcher, inbox, tag, payload=b""):
    """Has the peer echo a host message and waits until this process's inbox
    (the first listener) has the answer: every listener registered before it
    has then had every earlier delivery."""
    dispatcher.send(tarvik.HostMessage("tarvik.HostMessage.echo." + tag, payload))
    return inbox.of_type("tarvik.HostMessage.echoed." + tag)


def test_a_listener_that_raises_does_not_stop_the_others(dispatcher, inbox, peer, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append((u.exc_type, str(u.exc_value), u.object)))

    def faulty(message):
        raise ValueError("faulty listener")

    later = Inbox()
    dispatcher.add_message_listener(faulty)
    dispatcher.add_message_listener(later)
    for tag in ("first", "second"):
        dispatcher.send(tarvik.HostMessage("tarvik.HostMessage.echo.raise-" + tag, tag.encode()))
        assert later.of_type("tarvik.HostMessage.echoed.raise-" + tag).payload == tag.encode()
    assert reported == [(ValueError, "faulty listener", faulty)] * 2
    assert later.threads.isdisjoint({threading.get_ident()})


def test_listener_lists_change_as_registrations_do(dispatcher, inbox, peer):
    class Counter:
        def __init__(self):
            self.types = []

        def on_message(self, message):
            self.types.append(message.type)

    counter = Counter()
    dispatcher.add_message_listener(counter.on_message)
    dispatcher.add_message_listener(counter.on_message)
    echo(dispatcher, inbox, "twice")
    dispatcher.remove_message_listener(counter.on_message)  # an equal bound method: one of the two
    echo(dispatcher, inbox, "once")
    dispatcher.remove_listener(counter.on_message)
    dispatcher.remove_listener(counter.on_message)  # not there any more: nothing
    echo(dispatcher, inbox, "never")
    echo(dispatcher, inbox, "fence")
    delivered = [t for t in counter.types if t.startswith("tarvik.HostMessage.echoed.")]
    assert delivered == ["tarvik.HostMessage.echoed.twice"] * 2 + ["tarvik.HostMessage.echoed.once"]


def test_a_listener_does_not_wait_for_answers_that_would_come_on_its_own_thread(dispatcher, inbox, peer):
    outcomes = []

    def impatient(message):
        if message.type != "tarvik.HostMessage.echoed.wait":
            return
        start = time.monotonic()
        try:
            dispatcher.refresh(timeout=LIMIT)
        except RuntimeError as e:
            outcomes.append(str(e))
        outcomes.append(dispatcher.wait_ready(LIMIT))  # ready already: it tells at once
        outcomes.append(time.monotonic() - start < LIMIT / 2)

    dispatcher.add_message_listener(impatient)
    echo(dispatcher, inbox, "wait")
    echo(dispatcher, inbox, "fence")
    assert outcomes == ["refresh() cannot wait in a listener: the answer comes on the thread that runs it", True, True]


@pytest.mark.parametrize("mode", ["thread", "del", "inside"])
def test_closing_while_a_delivery_runs_neither_deadlocks_nor_crashes(bus, dispatcher, mode):
    child, _ = start_peer(bus, "NUVE", mode)
    try:
        deadline = time.monotonic() + LIMIT
        while True:
            dispatcher.send(tarvik.HostMessage("tarvik.HostMessage.probe"))
            try:
                child.expect(lambda line: '"entered"' in line, timeout=0.2)
                break
            except AssertionError:
                assert child.process.poll() is None and time.monotonic() < deadline, "".join(child.errors)
        child.expect(lambda line: line == '{"closed": "%s"}' % mode)
        assert child.finish() == 0, "".join(child.errors)
    finally:
        child.kill()


def test_asyncio_queue_hands_messages_to_the_loop(dispatcher, peer):
    async def main():
        assert await tarvik.aio.wait_ready(dispatcher)
        await tarvik.aio.refresh(dispatcher, timeout=LIMIT)
        async with tarvik.aio.MessageQueue(dispatcher) as queue:
            dispatcher.send(tarvik.HostMessage("tarvik.HostMessage.echo.aio", b"through asyncio"))
            async for message in queue:
                if message.type == "tarvik.HostMessage.echoed.aio":
                    return message.payload

    assert asyncio.run(asyncio.wait_for(main(), LIMIT)) == b"through asyncio"


def test_glib_source_calls_back_on_the_main_loop(dispatcher, peer):
    pytest.importorskip("gi")
    from gi.repository import GLib

    import tarvik.glib

    loop = GLib.MainLoop()
    seen = []

    def on_message(message):
        seen.append((message.type, message.payload, threading.get_ident()))
        if message.type == "tarvik.HostMessage.echoed.glib":
            loop.quit()

    source = tarvik.glib.MessageSource(dispatcher, on_message)
    source.attach(None)
    GLib.timeout_add(int(LIMIT * 1000), loop.quit)
    GLib.idle_add(lambda: dispatcher.send(tarvik.HostMessage("tarvik.HostMessage.echo.glib", b"through GLib")))
    loop.run()
    source.close()
    assert ("tarvik.HostMessage.echoed.glib", b"through GLib", threading.get_ident()) in seen
