"""The end of a search where the sockets' receive queues are in view, as
varnholt-discover's: the queues of the process's own sockets read from a
table like Linux's /proc/net/udp, and the search's wait for what they held
when the quiet rule would have ended it. The cases are every front end's
(tests/cases/search_end.json)."""
import json
import os
import sys
import unittest

import varnholt
from varnholt import _cli
from varnholt._backlog import BYTES_PER_DATAGRAM, Queued, datagrams, parse_backlog
from varnholt._devices import NO_LOOK, PASS_MS, QUIET, SEARCHING, TIMED_OUT, QueueLook, SearchRule

CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "cases")
STATES = {"searching": SEARCHING, "quiet": QUIET, "timeout": TIMED_OUT}


def cases():
    with open(os.path.join(CASES, "search_end.json"), encoding="utf-8") as f:
        return json.load(f)


class ParseBacklog(unittest.TestCase):
    def test_counts_the_queues_of_the_instance_s_own_sockets_only(self):
        shared = cases()
        self.assertEqual(shared["bytes_per_datagram"], BYTES_PER_DATAGRAM)
        for c in shared["tables"]:
            with self.subTest(c["case"]):
                self.assertEqual(parse_backlog(c["table"], c["port"], c["inodes"]), c["queues"])
        for c in shared["datagrams"]:
            self.assertEqual(datagrams(c["bytes"]), c["datagrams"], c)
        self.assertEqual(Queued.of([0, 833, 832 * 5]), Queued(5, 7, 833 + 832 * 5))


class TheSearchWaitsOnlyForWhatWasQueuedAtTheQuietMoment(unittest.TestCase):
    def test_rule(self):
        shared = cases()
        self.assertEqual(shared["pass_ms"], PASS_MS)
        for c in shared["rules"]:
            with self.subTest(c["case"]):
                rule = SearchRule.of(c["quiet"], c["timeout"])
                made = c["look"]
                look = QueueLook.at(made["at"], made["last"], made["datagrams"]) if isinstance(made, dict) \
                    else NO_LOOK
                seen = None if made == "not in view" else look
                state = rule.state(c["now"], c["last"], seen)
                self.assertEqual(state, STATES[c["state"]])
                self.assertEqual(rule.wait_ms(c["now"], c["last"], seen), c["wait"])
                if seen is not None:
                    self.assertEqual(rule.look_due(c["now"], c["last"], look), c["look_due"])
                if c["complete"] is not None:
                    self.assertEqual(rule.complete(state, c["now"], c["last"], c["queued_at_end"]), c["complete"])

    def test_the_default_quiet_period_is_the_platform_s_as_every_front_end_s(self):
        platform = "linux" if sys.platform.startswith("linux") else "windows"
        self.assertEqual(varnholt.DEFAULT_QUIET, cases()["default_quiet"][platform])

    def test_the_messages_name_the_queued_datagrams_as_the_tool_does(self):
        self.assertEqual(
            _cli.backlog_text(4, 10001, 798720),
            "warning: the search reached --timeout 4 s while 798720 bytes still waited in the receive queues "
            "of port 10001, so the list may be incomplete: a burst of datagrams fills a queue that the library "
            "empties one datagram per adapter about every 120 ms, and replies behind it are reported only once "
            "it drained")
        self.assertTrue(_cli.queued_after_quiet_text(10011, 7).startswith(
            "note: the search ended with about 7 datagrams still waiting in the receive queues of port 10011, "
            "all come after the quiet period"))


if __name__ == "__main__":
    unittest.main()
