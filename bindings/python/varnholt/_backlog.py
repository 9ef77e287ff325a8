"""What still waits in the receive queues of an instance's sockets, where
the system shows it.

The library's worker takes one datagram per socket per pass, so a queue
that a burst of datagrams filled drains slowly, and without a report in
the meantime when the burst was not made of replies: a quiet period alone
would end such a search while the replies still wait behind the burst.
Linux shows each socket's queued bytes and inode in /proc/net/udp, as the
reading process's network namespace sees them, and the process's own
sockets are the links "socket:[INODE]" of /proc/self/fd. There, as
varnholt-discover decides, the queues are looked at once when the quiet
rule would end a search, and the search waits until what they held then
has been taken, and no longer (SearchRule). Elsewhere the quiet rule stands
alone."""

from __future__ import annotations

import os
import struct
from typing import Iterable, List, NamedTuple, Optional, Set

_TABLE = "/proc/net/udp"
_OWN = "/proc/self/fd"

# What Linux charges a queued datagram against the receive buffer, whatever
# its size from 5 to 150 bytes (measured): its buffer, not its payload.
BYTES_PER_DATAGRAM = 832


class UdpSocket(NamedTuple):
    """A socket of a table in the form of /proc/net/udp: its local address
    (the number its four bytes make on this machine), port, queued bytes
    (rx_queue) and inode."""
    address: int
    port: int
    queued: int
    inode: int


def parse_udp_table(table: str) -> Optional[List[UdpSocket]]:
    """The sockets of a table in the form of /proc/net/udp: a header line,
    then a line per socket with its local address as HEXADDR:HEXPORT in the
    second field, tx_queue:rx_queue (hexadecimal) in the fifth and its inode
    in the tenth. None when the text is no such table; lines that do not
    parse are skipped."""
    lines = table.splitlines()
    if not lines or any(word not in lines[0] for word in ("local_address", "rx_queue", "inode")):
        return None
    sockets = []
    for line in lines[1:]:
        fields = line.split()
        if len(fields) < 10:
            continue
        local, _, local_port = fields[1].partition(":")
        _, _, rx = fields[4].partition(":")
        try:
            if len(local) == 8 and fields[9].isdigit():
                sockets.append(UdpSocket(int(local, 16), int(local_port, 16), int(rx, 16), int(fields[9])))
        except ValueError:
            continue
    return sockets


def parse_backlog(table: str, port: int, inodes: Iterable[int]) -> Optional[List[int]]:
    """The bytes queued for receiving on each IPv4 UDP socket of the
    instance: bound to port on an adapter's address (not the wildcard
    address, not loopback) and one of inodes (the process's own sockets),
    from a table in the form of /proc/net/udp. Other processes' sockets,
    whatever their address, do not count. None when the text is no such
    table."""
    sockets = parse_udp_table(table)
    if sockets is None:
        return None
    own: Set[int] = set(inodes)
    return [s.queued for s in sockets if s.port == port and s.inode in own and _adapter_address(s.address)]


def _adapter_address(printed: int) -> bool:
    """The library binds each socket to an address of its adapter, never to
    the wildcard address or to loopback: a socket bound to one of those,
    even this process's own, is not the instance's. The table prints the
    address as the number its four bytes make on this machine."""
    first = struct.pack("=I", printed & 0xFFFFFFFF)[0]
    return printed != 0 and first != 127


def datagrams(queued: int) -> int:
    """The datagrams that a socket's queued bytes stand for, at the kernel's
    charge per datagram (more when larger datagrams wait)."""
    return -(-queued // BYTES_PER_DATAGRAM)


class Queued(NamedTuple):
    """The queues as datagrams: the fullest one's, their sum, and their
    bytes."""
    fullest: int
    total: int
    bytes: int

    @classmethod
    def of(cls, queues: Iterable[int]) -> "Queued":
        counts = [(datagrams(q), q) for q in queues]
        return cls(max((n for n, _ in counts), default=0), sum(n for n, _ in counts), sum(q for _, q in counts))


def _own_sockets() -> Optional[Set[int]]:
    try:
        names = os.listdir(_OWN)
    except OSError:
        return None
    inodes = set()
    for name in names:
        try:
            target = os.readlink(os.path.join(_OWN, name))
        except OSError:
            continue
        if target.startswith("socket:[") and target.endswith("]") and target[8:-1].isdigit():
            inodes.add(int(target[8:-1]))
    return inodes


def queued_bytes(port: int) -> Optional[List[int]]:
    """The bytes waiting on each of this process's sockets of port, or None
    where the system does not show them."""
    inodes = _own_sockets()
    if inodes is None:
        return None
    try:
        with open(_TABLE, encoding="ascii", errors="replace") as table:
            return parse_backlog(table.read(), port, inodes)
    except OSError:
        return None
