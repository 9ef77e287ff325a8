"""What still waits in the receive queues of an instance's sockets, where
the system shows it.

The library's worker takes one datagram per socket per pass, so a queue
that a burst of datagrams filled drains slowly, and without a report in
the meantime when the burst was not made of replies: a quiet period alone
would end such a search while the replies still wait behind the burst.
Linux shows each socket's queued bytes in /proc/net/udp, as the reading
process's network namespace sees them; there a search is complete only
once those queues are empty too, as varnholt-discover decides. Elsewhere
the quiet rule stands alone."""

from __future__ import annotations

from typing import Optional

_TABLE = "/proc/net/udp"


def parse_backlog(table: str, port: int) -> Optional[int]:
    """The bytes queued for receiving on the IPv4 UDP sockets bound to
    port, summed, from a table in the form of /proc/net/udp: a header line,
    then a line per socket with its local address as HEXADDR:HEXPORT in the
    second field and tx_queue:rx_queue (hexadecimal) in the fifth. None
    when the text is no such table; lines that do not parse are skipped."""
    lines = table.splitlines()
    if not lines or "local_address" not in lines[0] or "rx_queue" not in lines[0]:
        return None
    total = 0
    for line in lines[1:]:
        fields = line.split()
        if len(fields) < 5:
            continue
        local, _, local_port = fields[1].partition(":")
        _, _, rx = fields[4].partition(":")
        try:
            if local and int(local_port, 16) == port:
                total += int(rx, 16)
        except ValueError:
            continue
    return total


def queued_bytes(port: int) -> Optional[int]:
    """The bytes waiting on the sockets of port, or None where the system
    does not show them."""
    try:
        with open(_TABLE, encoding="ascii", errors="replace") as table:
            return parse_backlog(table.read(), port)
    except OSError:
        return None
