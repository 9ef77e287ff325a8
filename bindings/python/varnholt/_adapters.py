"""Whether the machine has an adapter that a search goes out from: one
that is up with an IPv4 address and is neither loopback nor a
point-to-point link, which the library leaves out. A machine without one
would look like a quiet network, so python -m varnholt says so instead,
as varnholt-discover does."""

from __future__ import annotations

import socket
import struct
import sys
from typing import List, Optional

# Linux's interface requests and flags (<linux/sockios.h>, <net/if.h>).
_SIOCGIFFLAGS = 0x8913
_SIOCGIFADDR = 0x8915
_IFF_UP = 0x1
_IFF_LOOPBACK = 0x8
_IFF_POINTOPOINT = 0x10


def searched_adapters() -> Optional[List[str]]:
    """The names of the adapters a search would use, on Linux; None where
    they cannot be listed here (then nothing is said). The requests go to
    the kernel through an unbound socket that sends nothing."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        import fcntl
        names = [name for _, name in socket.if_nameindex()]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            found = []
            for name in names:
                request = struct.pack("16sH14s", name.encode()[:15], 0, b"")
                flags = struct.unpack("16sH", fcntl.ioctl(probe.fileno(), _SIOCGIFFLAGS, request)[:18])[1]
                if not flags & _IFF_UP or flags & (_IFF_LOOPBACK | _IFF_POINTOPOINT):
                    continue
                try:
                    fcntl.ioctl(probe.fileno(), _SIOCGIFADDR, request)
                except OSError:
                    continue  # no IPv4 address
                found.append(name)
            return found
    except OSError:
        return None
