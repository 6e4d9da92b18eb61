# SPDX-License-Identifier: MIT
"""One callable registered as a message listener, an error listener or both,
until close(): what the loop helpers share."""

from typing import Any, Callable

from ._tarvik import Dispatcher, TarvikMessage


class Subscription:
    def __init__(
        self, dispatcher: Dispatcher, listener: Callable[[TarvikMessage], Any], messages: bool, errors: bool
    ) -> None:
        self._dispatcher = dispatcher
        self._listener = listener
        self._kinds = (messages, errors)
        if messages:
            dispatcher.add_message_listener(listener)
        if errors:
            dispatcher.add_error_listener(listener)

    def close(self) -> None:
        """Removes the registrations; a second close does nothing."""
        messages, errors = self._kinds
        self._kinds = (False, False)
        if messages:
            self._dispatcher.remove_message_listener(self._listener)
        if errors:
            self._dispatcher.remove_error_listener(self._listener)
