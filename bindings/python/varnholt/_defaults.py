"""The search's default quiet period, the platform's own, as
varnholt-discover's.

Where the sockets' receive queues are in view (Linux, _backlog), a search
is not quiet while replies wait in them, so its quiet period has only to
cover the time from the call to the first reply in a queue: the worker
sends within one pass (100.5 ms) and the devices answer within
milliseconds. Elsewhere the quiet rule stands alone, and its period must
also cover every gap between two reports: one pass, more on a loaded
machine. Both chosen from the lab's measurements (docs/performance.md)."""

import sys

DEFAULT_QUIET = 0.2 if sys.platform.startswith("linux") else 1.0
