"""pytest plugin: tests that use a probe shared through a zolvix-server.

Loaded through the package's ``pytest11`` entry point once the package is
installed (or with ``-p zolvix.pytest_plugin``).

Options:
  --zolvix-server HOST:PORT   the server (default $ZOLVIX_SERVER, else
                              127.0.0.1:7184); a malformed value is a usage
                              error
  --zolvix-probe ID           the probe: serial, id (hexadecimal) or position;
                              needed when several probes are attached

Fixtures:
  zolvix_address     the server's Address (one for the whole run)
  zolvix_connection  a Connection to the server, closed after the test
  zolvix_probe       the probe, opened in debug mode on a connection of its
                     own and given back after the test, also when it fails

Marker:
  @pytest.mark.needs_probe  skips the test when the server cannot be reached
                            or has no probe that --zolvix-probe names
"""

from __future__ import annotations

import os
from typing import Iterator, Optional

import pytest

from .connection import Connection
from .errors import ConnectError, ProbeNotFound, ZolvixError
from .probe import Probe, open_probe
from .replies import SERVER_ENVIRONMENT, Address, parse_address

_ADDRESS = pytest.StashKey[Address]()
_PROBE = pytest.StashKey[Optional[str]]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("zolvix", "debug probes shared through a zolvix-server")
    group.addoption("--zolvix-server", metavar="HOST:PORT", default=None,
                    help="the zolvix-server (default $%s, else 127.0.0.1:7184)"
                    % SERVER_ENVIRONMENT)
    group.addoption("--zolvix-probe", metavar="ID", default=None,
                    help="the probe to test with: serial, id (hexadecimal) or position; "
                         "needed when several probes are attached")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "needs_probe: skip the test when the zolvix-server cannot be reached or "
                   "has no probe that --zolvix-probe names")
    text = config.getoption("zolvix_server", None)
    source = "--zolvix-server"
    if text is None:
        text = os.environ.get(SERVER_ENVIRONMENT)
        source = SERVER_ENVIRONMENT
    address = Address()
    if text is not None:
        parsed = parse_address(text)
        if parsed is None:
            raise pytest.UsageError("%s %r: expected HOST:PORT" % (source, text))
        address = parsed
    config.stash[_ADDRESS] = address
    config.stash[_PROBE] = config.getoption("zolvix_probe", None)


def pytest_runtest_setup(item: pytest.Item) -> None:
    if item.get_closest_marker("needs_probe") is None:
        return
    address = item.config.stash[_ADDRESS]
    selector = item.config.stash[_PROBE]
    try:
        with Connection(address) as conn:
            conn.find_probe(selector)
    except ConnectError as error:
        pytest.skip("no zolvix-server: %s" % error)
    except ProbeNotFound as error:
        pytest.skip(str(error))
    except ZolvixError:
        pass   # a probe is there; the fixture reports what is wrong


@pytest.fixture(scope="session")
def zolvix_address(pytestconfig: pytest.Config) -> Address:
    """The server's address, from --zolvix-server or ZOLVIX_SERVER."""
    return pytestconfig.stash[_ADDRESS]


@pytest.fixture
def zolvix_connection(zolvix_address: Address) -> Iterator[Connection]:
    """A connection to the server, closed after the test."""
    with Connection(zolvix_address) as conn:
        yield conn


@pytest.fixture
def zolvix_probe(zolvix_address: Address, pytestconfig: pytest.Config) -> Iterator[Probe]:
    """The probe --zolvix-probe names (or the only one), in debug mode,
    shared with other clients and given back after the test."""
    probe = open_probe(pytestconfig.stash[_PROBE], server=str(zolvix_address))
    with probe:
        yield probe
