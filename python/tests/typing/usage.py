# SPDX-License-Identifier: MIT
"""Type-checked with the stubs (mypy --strict --warn-unused-ignores): the
calls an application makes pass, and each wrong call carries the error that
the stubs must report, so a stub that let it through fails the check."""

import asyncio
from typing import List

import tarvik
import tarvik.aio


class Printer:
    def on_message(self, message: tarvik.TarvikMessage) -> None:
        print(message.type, message.app_id, message.scope == tarvik.MessageScope.HOST)


def use(dispatcher: tarvik.Dispatcher) -> List[tarvik.EndPoint]:
    dispatcher.add_listener(Printer())
    dispatcher.add_error_listener(lambda message: print(message.to_xml()))
    if not dispatcher.wait_ready(5.0):
        dispatcher.refresh(check_service_only=True, timeout=None)
    dispatcher.refresh()
    me: tarvik.EndPoint = dispatcher.self_endpoint
    host = tarvik.HostMessage("tarvik.HostMessage.hello", b"\x00")
    host.payload = bytearray(b"more")
    payload: bytes = host.payload
    suite = tarvik.SuiteMessage("tarvik.SuiteMessage.hi", payload, me, dispatcher.endpoints_by_app_id("VRQA"))
    suite.destinations = [tarvik.EndPoint("e-1", "VRQA")]
    dispatcher.send(suite)
    dispatcher.launch_app("varqen-24", focus=True, cmd_line="--new")
    copy = tarvik.create_message(host.to_xml())
    if isinstance(copy, tarvik.HostMessage):
        print(copy.payload)
    specifiers: List[str] = tarvik.GetTargetSpecifiersMessage().result
    print(specifiers, tarvik.IsAppRunningMessage("varqen").result or False)

    dispatcher.send("tarvik.HostMessage.x")  # type: ignore[arg-type]
    dispatcher.add_listener(42)  # type: ignore[arg-type]
    host.payload = "text"  # type: ignore[assignment]
    me.id = "other"  # type: ignore[misc]
    tarvik.LaunchAppMessage(focus="yes")  # type: ignore[arg-type]
    suite.destinations = ["e-1"]  # type: ignore[list-item]
    dispatcher.wait_ready("5")  # type: ignore[arg-type]
    return dispatcher.endpoints_by_specifier("varqen")


async def queued(dispatcher: tarvik.Dispatcher) -> None:
    async with tarvik.aio.MessageQueue(dispatcher, errors=False) as queue:
        await tarvik.aio.refresh(dispatcher)
        async for message in queue:
            print(message.type)


with tarvik.Dispatcher("MYAPP") as opened:
    use(opened)
    asyncio.run(queued(opened))
