# SPDX-License-Identifier: MIT
"""The message classes, endpoints and the factory, within this process."""

import copy
import pickle

import pytest

import tarvik

ALICE = tarvik.EndPoint("e-1", "VRQA")
BOB = tarvik.EndPoint("e-2", "KWBX")

# (class name, a filled message, the field values it must keep)
FILLED = [
    ("GetAppPathMessage", lambda: tarvik.GetAppPathMessage("varqen-24"), {"target_specifier": "varqen-24"}),
    ("IsAppInstalledMessage", lambda: tarvik.IsAppInstalledMessage("a<b"), {"target_specifier": "a<b", "result": False}),
    ("IsAppRunningMessage", lambda: tarvik.IsAppRunningMessage("x"), {"target_specifier": "x", "result": False}),
    (
        "LaunchAppMessage",
        lambda: tarvik.LaunchAppMessage("varqen", True, '--open "a b" & c'),
        {"target_specifier": "varqen", "focus": True, "cmd_line": '--open "a b" & c', "result": False},
    ),
    ("GetTargetSpecifiersMessage", tarvik.GetTargetSpecifiersMessage, {"result": []}),
    ("ErrorMessage", tarvik.ErrorMessage, {"error": "", "fault": ""}),
    (
        "HostMessage",
        lambda: tarvik.HostMessage("tarvik.HostMessage.note", b"\x00a\x00\xff"),
        {"payload": b"\x00a\x00\xff", "scope": tarvik.MessageScope.HOST},
    ),
    (
        "SuiteMessage",
        lambda: tarvik.SuiteMessage("tarvik.SuiteMessage.note", bytearray(b"\x00\x01"), ALICE, (ALICE, BOB)),
        {"payload": b"\x00\x01", "source": ALICE, "destinations": [ALICE, BOB], "scope": tarvik.MessageScope.SUITE},
    ),
]


@pytest.mark.parametrize("name,make,fields", FILLED, ids=[row[0] for row in FILLED])
def test_envelope_round_trip_keeps_class_and_fields(name, make, fields):
    message = make()
    message.app_id = "VRQA"
    for again in (tarvik.create_message(message.to_xml()), message.clone(), copy.deepcopy(message)):
        assert type(again) is getattr(tarvik, name)
        assert (again.type, again.app_id) == (message.type, "VRQA")
        assert {field: getattr(again, field) for field in fields} == fields
        assert again.to_xml() == message.to_xml()
    fresh = tarvik.create_message_by_type(message.type)
    assert type(fresh) is type(message) and fresh.app_id == ""
    fresh.set_data(message.get_data())
    assert fresh.get_data() == message.get_data()


def test_types_and_the_factory():
    assert tarvik.IsAppRunningMessage().type == tarvik.IsAppRunningMessage.TYPE == "tarvik.IsAppRunning"
    assert tarvik.HostMessage.TYPE_PREFIX == "tarvik.HostMessage."
    assert tarvik.TarvikMessage.TYPE_PREFIX == "tarvik."
    assert tarvik.ErrorMessage.DESTINATION_UNREACHABLE_ERROR == "DestinationUnreachable"
    for text in ("tarvik.SuiteMessage", "tarvik.errormessage", "", "xtarvik.HostMessage.a"):
        assert tarvik.create_message_by_type(text) is None
    for text in ("", "<message>", "<message><type>tarvik.IsAppRunning</type><data></data></message>"):
        assert tarvik.create_message(text) is None
    host = tarvik.create_message_by_type("tarvik.HostMessage.")
    assert isinstance(host, tarvik.HostMessage) and tarvik.HostMessage.is_host_message(host)
    assert not tarvik.SuiteMessage.is_suite_message(host)
    # The endpoint-list message is the library's own: a plain TarvikMessage here.
    assert type(tarvik.create_message_by_type("tarvik.GetEndPoints")) is tarvik.TarvikMessage
    with pytest.raises(TypeError):
        tarvik.TarvikMessage()


def test_answers_read_their_data():
    specifiers = tarvik.GetTargetSpecifiersMessage()
    specifiers.set_data("<data><result><targetSpecifier>b</targetSpecifier><x/>"
                        "<targetSpecifier>a &amp; b</targetSpecifier></result></data>")
    assert specifiers.result == ["b", "a & b"]
    error = tarvik.ErrorMessage()
    error.set_data("<data><error>AppNotInstalled</error><fault><targetSpecifier>q</targetSpecifier></fault></data>")
    assert (error.error, error.fault) == ("AppNotInstalled", "<fault><targetSpecifier>q</targetSpecifier></fault>")
    running = tarvik.IsAppRunningMessage()
    running.set_data("<data><targetSpecifier>x</targetSpecifier><result>true</result></data>")
    assert running.result is True


def test_texts_are_str_and_any_bytes_come_back():
    raw = b"caf\xe9-\xff"  # Latin-1, not UTF-8
    text = raw.decode("utf-8", "surrogateescape")
    message = tarvik.LaunchAppMessage(text, cmd_line="grüße")
    assert message.target_specifier == text and message.cmd_line == "grüße"
    assert message.get_data().encode("utf-8", "surrogateescape").count(raw) == 1
    back = tarvik.create_message(message.to_xml())
    assert back.target_specifier.encode("utf-8", "surrogateescape") == raw
    with pytest.raises(ValueError, match="embedded null"):
        message.cmd_line = "a\x00b"
    with pytest.raises(TypeError):
        message.target_specifier = b"bytes"
    with pytest.raises(UnicodeEncodeError):
        message.target_specifier = "\ud800"  # a lone surrogate no byte stands for


def test_payloads_are_bytes_with_every_byte_kept():
    every = bytes(range(256)) * 1000
    host = tarvik.HostMessage("tarvik.HostMessage.blob")
    assert host.payload == b""
    for value in (every, bytearray(every), memoryview(every)[1:], b""):
        host.payload = value
        assert host.payload == bytes(value)
    with pytest.raises(TypeError, match="bytes-like"):
        host.payload = "text"
    suite = tarvik.SuiteMessage("tarvik.SuiteMessage.blob", every)
    assert suite.payload == every and suite.destinations == [] and suite.source == tarvik.EndPoint.INVALID
    with pytest.raises(TypeError):
        suite.destinations = ["e-1"]


def test_endpoints_are_values():
    assert tarvik.EndPoint() == tarvik.EndPoint.INVALID == tarvik.EndPoint("INVALID", "INVALID")
    assert not tarvik.EndPoint().valid and ALICE.valid
    assert ALICE == tarvik.EndPoint("e-1", "VRQA") and ALICE != tarvik.EndPoint("E-1", "VRQA")
    assert len({ALICE, tarvik.EndPoint("e-1", "VRQA"), BOB}) == 2
    odd = tarvik.EndPoint(" <&'\"> ", "")
    assert tarvik.EndPoint.from_xml(odd.to_xml()) == odd
    assert tarvik.EndPoint.from_xml("<EndPoint/>") == tarvik.EndPoint.INVALID
    assert pickle.loads(pickle.dumps(ALICE)) == ALICE and copy.copy(ALICE) == ALICE
    assert repr(ALICE) == "EndPoint('e-1', 'VRQA')"
    with pytest.raises(AttributeError):
        ALICE.id = "other"
