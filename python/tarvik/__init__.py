# SPDX-License-Identifier: MIT
"""TarvikMessage4 for Python: typed messages between cooperating desktop applications.

    import tarvik

    with tarvik.Dispatcher("MYAPP") as dispatcher:
        dispatcher.add_listener(lambda message: print(message.type, message.app_id))
        dispatcher.send(tarvik.HostMessage("tarvik.HostMessage.hello", b"hi"))

Listeners run on the launcher's delivery thread; tarvik.aio and tarvik.glib
bring the messages to an asyncio or a GLib main loop instead. Texts are str:
bytes that are not UTF-8 arrive as surrogate escapes (as os.fsdecode makes
them) and go back out unchanged. Payloads are bytes.
"""

import atexit as _atexit

from ._tarvik import (
    Dispatcher,
    EncodingFormat,
    EndPoint,
    ErrorMessage,
    GetAppPathMessage,
    GetTargetSpecifiersMessage,
    HostMessage,
    IsAppInstalledMessage,
    IsAppRunningMessage,
    LaunchAppMessage,
    MessageScope,
    NotInstalledError,
    SuiteMessage,
    TarvikMessage,
    create_message,
    create_message_by_type,
)
from ._tarvik import _close_live

__all__ = [
    "Dispatcher",
    "EncodingFormat",
    "EndPoint",
    "ErrorMessage",
    "GetAppPathMessage",
    "GetTargetSpecifiersMessage",
    "HostMessage",
    "IsAppInstalledMessage",
    "IsAppRunningMessage",
    "LaunchAppMessage",
    "MessageScope",
    "NotInstalledError",
    "SuiteMessage",
    "TarvikMessage",
    "create_message",
    "create_message_by_type",
]

# A delivery needs the interpreter: the dispatcher goes before it does.
_atexit.register(_close_live)
