"""The exceptions of the zolvix package.

Every failure of a call raises a subclass of :class:`ZolvixError`. Each says
what was asked (``request``) and what came back (``reply``, or ``None`` when
nothing did), and its message reads like
``"zolvix-tcp-read-reg 1 f 0: the probe answered -4"``.

After :class:`ConnectionLost`, :class:`ServerTimeout` and
:class:`ProtocolError` the connection is closed: the reply stream can no
longer be trusted to be in step with the requests. After
:class:`RefusedError` and :class:`TargetError` the connection stays usable.
"""

from __future__ import annotations

import builtins
from typing import List, Optional


class ZolvixError(Exception):
    """Base class of every error this package raises."""

    def __init__(self, message: str, request: Optional[str] = None,
                 reply: Optional[str] = None) -> None:
        super().__init__(message)
        self.request = request
        self.reply = reply


class UsageError(ZolvixError, ValueError):
    """The call's arguments cannot make a valid request (nothing was sent)."""


class AmbiguousProbe(UsageError):
    """A probe selection matches several probes, or several are attached and
    none was named. ``candidates`` lists the probes that matched."""

    def __init__(self, message: str, candidates: List[object]) -> None:
        super().__init__(message)
        self.candidates = candidates


class ConnectError(ZolvixError, ConnectionError):
    """The server cannot be reached."""


class ConnectionLost(ZolvixError, ConnectionError):
    """Sending or receiving failed, or the server closed the connection."""


class ServerTimeout(ZolvixError, builtins.TimeoutError):
    """A wait for the server ran out."""


class ProtocolError(ZolvixError):
    """The reply did not have the exact shape of the request's reply."""


class RefusedError(ZolvixError):
    """The server refused: no such probe or cookie id, or a failure status."""


class ProbeNotFound(RefusedError):
    """No attached probe matches the selection."""


class TargetError(ZolvixError):
    """The probe or the target reported a failure. ``result`` is the result
    code or status word that came back."""

    def __init__(self, message: str, request: Optional[str] = None,
                 reply: Optional[str] = None, result: int = 0) -> None:
        super().__init__(message, request, reply)
        self.result = result


class ProbeGone(TargetError):
    """The probe failed because it is no longer attached to the server."""
