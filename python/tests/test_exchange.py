# SPDX-License-Identifier: MIT
"""Messages between this process and other applications on the private bus:
a second Python process, and the C++ example applications."""

import hashlib
import json
import random
import subprocess

import pytest
from conftest import LIMIT, PEER_APP, SELF_APP, program
from privatebus import Child

import tarvik


def _payloads():
    big = bytearray(random.Random(12).randbytes(8 << 20))
    big[::4096] = bytes(len(big[::4096]))  # NUL bytes, for certain
    return {
        "empty": b"",
        "text": b"hello there",
        "every byte value": bytes(range(256)) * 3,
        "8 MiB": bytes(big),
    }


PAYLOADS = _payloads()


@pytest.mark.parametrize("kind", ["host", "suite"])
@pytest.mark.parametrize("name", list(PAYLOADS))
def test_payload_round_trips_between_two_python_processes(dispatcher, inbox, peer, kind, name):
    child, peer_endpoint = peer
    payload = PAYLOADS[name]
    tag = name.replace(" ", "-")
    if kind == "host":
        asked = "tarvik.HostMessage.echo." + tag
        dispatcher.send(tarvik.HostMessage(asked, payload))
        answer = inbox.of_type("tarvik.HostMessage.echoed." + tag)
        assert isinstance(answer, tarvik.HostMessage)
        assert answer.scope == tarvik.MessageScope.HOST
    else:
        asked = "tarvik.SuiteMessage.echo." + tag
        me = dispatcher.self_endpoint
        dispatcher.send(tarvik.SuiteMessage(asked, payload, me, [peer_endpoint]))
        answer = inbox.of_type("tarvik.SuiteMessage.echoed." + tag)
        assert isinstance(answer, tarvik.SuiteMessage)
        assert answer.source == peer_endpoint
        assert answer.destinations == [me]
    # What the peer received, and what came back, byte for byte.
    report = json.loads(child.expect(lambda line: json.loads(line).get("got") == asked))
    assert (report["size"], report["sha256"]) == (len(payload), hashlib.sha256(payload).hexdigest())
    assert answer.app_id == PEER_APP
    assert answer.payload == payload


def test_directory_holds_both_processes(dispatcher, peer):
    _, peer_endpoint = peer
    dispatcher.refresh(timeout=LIMIT)
    me = dispatcher.self_endpoint
    assert me.valid and me.app_id == SELF_APP
    assert not dispatcher.refresh_pending
    everyone = dispatcher.endpoints()
    assert me in everyone and peer_endpoint in everyone
    assert dispatcher.endpoints_by_app_id(PEER_APP) == [peer_endpoint]
    assert dispatcher.endpoints_by_app_id(PEER_APP.lower()) == []
    assert dispatcher.endpoints_by_specifier("bequill") == [peer_endpoint]
    assert dispatcher.endpoints_by_specifier("bequill-7") == [peer_endpoint]
    assert dispatcher.endpoints_by_specifier("kawbex") == [me]


def test_cpp_ping_talks_with_python_pong(bus, inbox):
    ping = program("examples", "tarvik_example_ping")
    with tarvik.Dispatcher("TLMN") as pong:

        def answer(message):
            if message.type == "tarvik.HostMessage.ping":
                pong.send(tarvik.HostMessage("tarvik.HostMessage.pong", b"pong to " + message.payload))
            elif message.type == "tarvik.SuiteMessage.ping":
                reply = tarvik.SuiteMessage("tarvik.SuiteMessage.pong", b"pong to " + message.payload)
                reply.source = pong.self_endpoint
                reply.destinations = [message.source]
                pong.send(reply)

        pong.add_listener(answer)
        pong.add_listener(inbox)
        assert pong.wait_ready(LIMIT)
        pong.refresh(timeout=LIMIT)
        run = subprocess.run([ping], env=bus.environment, capture_output=True, text=True, timeout=2 * LIMIT)
        assert run.returncode == 0, run.stdout + run.stderr
        assert 'received host message tarvik.HostMessage.pong from TLMN: "pong to ping over the host"' in run.stdout
        assert (
            f"received suite message tarvik.SuiteMessage.pong from endpoint {pong.self_endpoint.id}: "
            '"pong to ping for pong only"' in run.stdout
        )
        assert "is tolmanic running? yes" in run.stdout
        bye = inbox.of_type("tarvik.HostMessage.bye")
        assert (bye.app_id, bye.payload) == ("KWBX", b"thanks")


def test_python_ping_talks_with_cpp_pong(bus, dispatcher, inbox):
    pong = Child([program("examples", "tarvik_example_pong")], bus.environment)
    try:
        ready = pong.expect(lambda line: line.startswith("pong: ready as endpoint "))
        pong_endpoint = tarvik.EndPoint(ready.rsplit(" ", 1)[1], "TLMN")
        dispatcher.refresh(timeout=LIMIT)
        assert pong_endpoint in dispatcher.endpoints_by_specifier("tolmanic")

        dispatcher.send(tarvik.HostMessage("tarvik.HostMessage.ping", b"from python"))
        answer = inbox.of_type("tarvik.HostMessage.pong")
        assert (answer.app_id, answer.payload) == ("TLMN", b"pong to from python")

        dispatcher.send(
            tarvik.SuiteMessage("tarvik.SuiteMessage.ping", b"suite from python", dispatcher.self_endpoint, [pong_endpoint])
        )
        answer = inbox.of_type("tarvik.SuiteMessage.pong")
        assert (answer.source, answer.payload) == (pong_endpoint, b"pong to suite from python")

        dispatcher.send(tarvik.HostMessage("tarvik.HostMessage.bye", b""))
        assert pong.finish() == 0
        seen = "".join(pong.transcript)
        assert f'pong: received host message tarvik.HostMessage.ping from {SELF_APP}: "from python"' in seen
        assert f'from endpoint {dispatcher.self_endpoint.id}: "suite from python"' in seen
    finally:
        pong.kill()
