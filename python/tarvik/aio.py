# SPDX-License-Identifier: MIT
"""Deliveries as an asyncio queue, for applications that run an event loop.

    async with tarvik.aio.MessageQueue(dispatcher) as messages:
        await tarvik.aio.wait_ready(dispatcher)
        async for message in messages:
            ...

Listeners run on the launcher's delivery thread; the queue hands each
message over to the loop with call_soon_threadsafe, so it is read on the
loop's own thread. The waiting calls of the dispatcher run in the loop's
default executor.
"""

import asyncio
from typing import Optional

from ._subscription import Subscription
from ._tarvik import Dispatcher, TarvikMessage

__all__ = ["MessageQueue", "refresh", "wait_ready"]


class MessageQueue:
    """An asyncio.Queue that the dispatcher's messages (and, unless errors is
    False, its error messages) are put into, from the moment it is made until
    close()."""

    def __init__(
        self,
        dispatcher: Dispatcher,
        *,
        messages: bool = True,
        errors: bool = True,
        loop: Optional[asyncio.AbstractEventLoop] = None,
    ) -> None:
        self._loop = loop or asyncio.get_running_loop()
        self._queue: "asyncio.Queue[TarvikMessage]" = asyncio.Queue()
        self._subscription = Subscription(dispatcher, self._deliver, messages, errors)

    def _deliver(self, message: TarvikMessage) -> None:
        try:
            self._loop.call_soon_threadsafe(self._queue.put_nowait, message)
        except RuntimeError:
            pass  # the loop is closed: nobody is left to read it

    async def get(self) -> TarvikMessage:
        return await self._queue.get()

    def get_nowait(self) -> TarvikMessage:
        return self._queue.get_nowait()

    def qsize(self) -> int:
        return self._queue.qsize()

    def close(self) -> None:
        """No more messages are put in; those already there stay."""
        self._subscription.close()

    def __aiter__(self) -> "MessageQueue":
        return self

    async def __anext__(self) -> TarvikMessage:
        return await self._queue.get()

    async def __aenter__(self) -> "MessageQueue":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    def __enter__(self) -> "MessageQueue":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


async def refresh(dispatcher: Dispatcher, check_service_only: bool = False, timeout: Optional[float] = 25.0) -> None:
    """Dispatcher.refresh without blocking the loop."""
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, dispatcher.refresh, check_service_only, timeout)


async def wait_ready(dispatcher: Dispatcher, timeout: Optional[float] = 25.0) -> bool:
    """Dispatcher.wait_ready without blocking the loop."""
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, dispatcher.wait_ready, timeout)
