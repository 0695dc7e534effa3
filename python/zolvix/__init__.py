"""Python client of zolvix-server: share the USB debug probes of one computer
between test scripts and tools.

    import zolvix
    with zolvix.open_probe() as probe:        # ZOLVIX_SERVER, else 127.0.0.1:7184
        probe.write_u32(0x20000000, 0x12345678)
        assert probe.read_u32(0x20000000) == 0x12345678
"""

from .connection import (DEFAULT_TIMEOUT, Connection, ForwardKind, ModeType, ProbeEntry,
                         ProbeMode, ProbeVersion, ServerVersion, TargetState, Transport,
                         connect, default_address)
from .errors import (AmbiguousProbe, ConnectError, ConnectionLost, ProbeGone, ProbeNotFound,
                     ProtocolError, RefusedError, ServerTimeout, TargetError, UsageError,
                     ZolvixError)
from .flash import Chip, CommandNotFound, EraseReport, FlashRegion, FlashReport, Span
from .probe import REGISTER_NAMES, Probe, open_probe, register_number
from .replies import Address, DeviceInfo, parse_address
from .rtt import Rtt, RttError, RttLost, RttNotFound
from .semihosting import ProgramTimeout, run_until_exit

__version__ = "1.0.0"

__all__ = [
    "Address", "AmbiguousProbe", "Chip", "CommandNotFound", "ConnectError", "Connection",
    "ConnectionLost", "DEFAULT_TIMEOUT", "DeviceInfo", "EraseReport", "FlashRegion",
    "FlashReport", "ForwardKind", "ModeType", "Probe", "ProbeEntry",
    "ProbeGone", "ProbeMode", "ProbeNotFound", "ProbeVersion", "ProgramTimeout",
    "ProtocolError", "REGISTER_NAMES", "RefusedError", "Rtt", "RttError", "RttLost",
    "RttNotFound", "ServerTimeout", "ServerVersion", "Span", "TargetError", "TargetState",
    "Transport", "UsageError", "ZolvixError", "connect", "default_address", "open_probe",
    "parse_address", "register_number", "run_until_exit",
]
