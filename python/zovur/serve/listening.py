"""Where the server listens, and which names it answers to there: checked
before anything is served."""
from __future__ import annotations

import ipaddress
import socket

from .._errors import ArchiveError
from .._files import reason

# This machine's own names: the only ones a server on loopback answers to.
LOOPBACK_NAMES = ("localhost", "127.0.0.1", "::1")


def listen(host: str, port: int) -> socket.socket:
    """A socket bound to host:port (port 0: any free port) and listening.
    ArchiveError naming the address when it cannot be had."""
    try:
        family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                             flags=socket.AI_PASSIVE)[0]
        sock = socket.socket(family, kind, proto)
    except OSError as error:
        raise ArchiveError(f"cannot listen on {host}:{port}: {reason(error)}") from None
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(2048)  # connections wait in the backlog until the server accepts them
    except OSError as error:
        sock.close()
        raise ArchiveError(f"cannot listen on {host}:{port}: {reason(error)}") from None
    return sock


def is_loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def allowed_hosts(host: str) -> tuple[str, ...] | None:
    """The Host names a server bound to `host` answers (None: any). On
    loopback only this machine's own names, so that a web site cannot reach
    the page through a name of its own that resolves here."""
    return (*LOOPBACK_NAMES, host) if is_loopback(host) else None
