# SPDX-License-Identifier: MIT
"""Deliveries as a GLib main-loop source, for GTK and other GLib applications
(needs PyGObject, Debian's python3-gi).

    source = tarvik.glib.MessageSource(dispatcher, on_message)
    source.attach(None)  # the default main context
    ...
    source.close()

The launcher's delivery thread queues each message and wakes the source's
main context; the callback then runs there, on the loop's thread, once per
message in arrival order.
"""

import collections
import sys
from typing import Any, Callable, Deque

from gi.repository import GLib  # type: ignore[import]  # PyGObject ships no stubs

from ._subscription import Subscription
from ._tarvik import Dispatcher, TarvikMessage

__all__ = ["MessageSource"]


class MessageSource(GLib.Source):  # type: ignore[misc]
    """Calls callback(message) on the main loop for every message of the
    dispatcher (and, unless errors is False, every error message)."""

    def __init__(
        self,
        dispatcher: Dispatcher,
        callback: Callable[[TarvikMessage], Any],
        *,
        messages: bool = True,
        errors: bool = True,
    ) -> None:
        super().__init__()
        self._callback = callback
        self._pending: Deque[TarvikMessage] = collections.deque()
        self._subscription = Subscription(dispatcher, self._deliver, messages, errors)

    def _deliver(self, message: TarvikMessage) -> None:
        self._pending.append(message)
        context = self.get_context()
        if context is not None:
            context.wakeup()

    def prepare(self) -> "tuple[bool, int]":
        return bool(self._pending), -1

    def check(self) -> bool:
        return bool(self._pending)

    def dispatch(self, callback: Any, args: Any) -> bool:
        while self._pending:
            message = self._pending.popleft()
            try:
                self._callback(message)
            except Exception:
                # An exception leaving dispatch would remove the source.
                sys.excepthook(*sys.exc_info())
        return GLib.SOURCE_CONTINUE

    def close(self) -> None:
        """Stops taking messages and removes the source from its context."""
        self._subscription.close()
        if not self.is_destroyed():
            self.destroy()
