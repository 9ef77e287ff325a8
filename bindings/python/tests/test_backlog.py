"""A search that waits for its sockets' receive queues to drain, as
varnholt-discover's does: the queued bytes read from a socket table like
Linux's /proc/net/udp, and the search's end while datagrams still wait."""
import unittest

from varnholt import _cli
from varnholt._backlog import parse_backlog
from varnholt._devices import QUIET, SEARCHING, TIMED_OUT, SearchRule

HEADER = ("   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
          "inode ref pointer drops\n")


def row(local, queues):
    # Port 10001 is 2711 in hexadecimal; 10011 is 271B.
    return "  418: %s 00000000:0000 07 %s 00:00000000 00000000     0        0 53121 2 0000000000000000 0\n" % (
        local, queues)


class ParseBacklog(unittest.TestCase):
    def test_sums_the_receive_queues_of_the_ports_sockets(self):
        cases = [
            ("two sockets of the port, both queued",
             HEADER + row("0100C6C6:2711", "00000000:00000340") + row("0101C6C6:2711", "00000000:0000a000"),
             0x340 + 0xA000),
            ("other ports and the send queue do not count",
             HEADER + row("0100C6C6:271B", "00000000:00010000") + row("0100C6C6:2711", "00000680:00000000")
             + row("00000000:0711", "00000000:00000340"), 0),
            ("empty queues", HEADER + row("0100C6C6:2711", "00000000:00000000"), 0),
            ("no socket at all", HEADER, 0),
            ("a line that does not parse is skipped",
             HEADER + "  419: garbage\n" + row("0100C6C6:2711", "00000000:0000ZZZZ")
             + row("0100C6C6:2711", "00000000:00000340"), 0x340),
            ("no table", "", None),
            ("some other text", "Udp: InDatagrams NoPorts\nUdp: 5 0\n", None),
        ]
        for what, table, expected in cases:
            with self.subTest(what):
                self.assertEqual(parse_backlog(table, 10001), expected)


class QueuedDatagramsHoldTheSearchOpen(unittest.TestCase):
    def test_rule(self):
        # what, quiet, timeout, now, last report, queued, state, complete if it ended here
        cases = [
            ("quiet, but datagrams wait", 1, 120, 5000, 1000, True, SEARCHING, False),
            ("quiet and drained", 1, 120, 5000, 1000, False, QUIET, True),
            ("the timeout with datagrams waiting", 1, 120, 120000, 1000, True, TIMED_OUT, False),
            ("a fixed wait with datagrams waiting at its end", 0, 3, 3000, -1, True, TIMED_OUT, False),
            ("a fixed wait, drained at its end", 0, 3, 3000, -1, False, TIMED_OUT, True),
        ]
        for what, quiet, timeout, now, last, queued, state, complete in cases:
            with self.subTest(what):
                rule = SearchRule.of(quiet, timeout)
                self.assertEqual(rule.state(now, last, queued), state)
                if state == SEARCHING:
                    # Waiting on the queue, the next look is due before the
                    # timeout, never at once.
                    self.assertGreater(rule.wait_ms(now, last, queued), 0)
                    self.assertLessEqual(rule.wait_ms(now, last, queued), rule.timeout_ms - now)
                else:
                    self.assertEqual(rule.complete(state, now, last, queued), complete)

    def test_the_warning_names_the_backlog_as_the_tool_does(self):
        self.assertEqual(
            _cli.backlog_text(4, 10001, 798720),
            "warning: the search reached --timeout 4 s while 798720 bytes still waited in the receive queues "
            "of port 10001, so the list may be incomplete: a burst of datagrams fills a queue that the library "
            "empties one datagram per adapter about every 120 ms, and replies behind it are reported only once "
            "it drained")


if __name__ == "__main__":
    unittest.main()
