"""python -m varnholt: the discovery tool varnholt-discover in Python, with
its options, output and exit codes."""

from __future__ import annotations

import signal
import sys
import threading
from typing import Any, Dict, List, NamedTuple, Optional, TextIO

from ._devices import TIMED_OUT, SearchResult
from ._instance import DEFAULT_QUIET, DEFAULT_SEARCH_TIMEOUT, MAX_SECONDS, Instance
from ._native import DEFAULT_PORT, LibraryNotFoundError, VarnholtError, default_library
from ._output import format_json, format_table

PROGRAM = "python -m varnholt"
PREFIX = "varnholt"

# Exit codes, the same as varnholt-discover's.
EXIT_OK = 0
EXIT_NETWORK = 1
EXIT_USAGE = 2

# varnholt-discover's text, with this program's name.
USAGE = """\
Usage: {program} [--port N] [--mac AABBCCDDEEFF] [--quiet SECONDS]
                         [--timeout SECONDS] [--json]

Finds the devices on the local network: broadcasts a discovery request to
UDP port 10000 from every network adapter, collects the replies until the
search is complete and prints each device once. The library
acknowledges every reply it reports, to the address and port the reply
came from.

  --port N          local UDP port to send from and receive on, 1-65535
                    (default 10001); the devices reply to it
  --mac MAC         ask only for the device with this MAC address: 12
                    hexadecimal digits, or six pairs separated by ':' or '-'
  --quiet SECONDS   the search is complete once no reply has come for this
                    long, counted from the request and then from the latest
                    reply (default 1); 0: no quiet rule, a fixed wait of
                    the whole --timeout, complete if its last second
                    brought no reply
  --timeout SECONDS the longest search (default 120)
  --json            print {{"complete": ..., "elapsed_ms": ..., "devices":
                    [...]}} instead of a table
  -h, --help        print this text

SECONDS is a decimal number such as 0.5, at most 86400. With --mac the same
rule holds: the search ends a quiet period after the device's last reply,
or after the request when it does not answer.

Replies to the three copies of a request are folded into one line per MAC
address (devices without one: per stated IP address and name), with the
number of replies; the lines are sorted by IP address. Bytes of texts that
are not printable ASCII are shown as \\xNN in the table and as \\u00XX in JSON.
JSON gives each device's replies and the time of its first reply after the
request (first_report_ms), and the search's duration (elapsed_ms).

How long a search takes: each device answers every copy of the request,
and the library takes one waiting reply per adapter about every 120 ms, so
N devices take about 3N / adapters x 120 ms, plus the quiet period (200
devices on two adapters: about 37 s). When the search reaches --timeout
without a quiet period, the tool says on standard error that the list
may be incomplete, and JSON has "complete": false. Ctrl-C ends the
search early and prints what was found ("complete": false).

Replies wait in a receive queue per adapter until the library takes them;
replies beyond what the queue holds are lost. The library asks for a
4 MiB queue, of which Linux grants at most twice net.core.rmem_max. With
more devices on one adapter than the queue holds, raise that limit on
Linux, for example: sysctl -w net.core.rmem_max=4194304

Exit status: 0 when the search ran (also when no device answered), 1 when
the network could not be used (for example the port is in use), 2 for a
bad argument.
"""


class Options(NamedTuple):
    port: int = DEFAULT_PORT
    mac: Optional[str] = None          # 12 upper-case digits, or None for every device
    quiet: float = DEFAULT_QUIET
    timeout: float = DEFAULT_SEARCH_TIMEOUT
    json: bool = False
    help: bool = False


class UsageError(Exception):
    """A bad argument; the message is the tool's one line about it."""


_SECONDS_OPTIONS = {"--quiet": "quiet period", "--timeout": "timeout"}
_VALUE_OPTIONS = ("--port", "--mac") + tuple(_SECONDS_OPTIONS)


def _port(text: str) -> int:
    if not 1 <= len(text) <= 5 or not all("0" <= c <= "9" for c in text) \
            or not 1 <= int(text) <= 65535:
        raise UsageError("invalid port '%s': expected a number from 1 to 65535" % text)
    return int(text)


def _mac(text: str) -> str:
    digits = None
    if len(text) == 12:
        digits = text
    elif len(text) == 17 and text[2] in ":-" and all(
            text[i] == text[2] for i in range(2, 17, 3)):
        digits = "".join(text[i:i + 2] for i in range(0, 17, 3))
    if digits is None or not all(c in "0123456789abcdefABCDEF" for c in digits):
        raise UsageError("invalid MAC address '%s': expected 12 hexadecimal digits, such as "
                         "00A0B1C2D3E4 or 00:A0:B1:C2:D3:E4" % text)
    return digits.upper()


def _seconds(name: str, text: str) -> float:
    what = _SECONDS_OPTIONS[name]
    if text.startswith("-"):
        raise UsageError("invalid %s '%s': it must not be negative" % (what, text))
    # Plain decimal only ("3", "0.5", ".25", "2."), as the tool takes it.
    digits = sum(1 for c in text if "0" <= c <= "9")
    points = text.count(".")
    if digits == 0 or points > 1 or digits + points != len(text):
        raise UsageError("invalid %s '%s': expected a number of seconds, such as 3 or 0.5"
                         % (what, text))
    value = float(text)
    if value > MAX_SECONDS:
        raise UsageError("invalid %s '%s': at most 86400 seconds" % (what, text))
    return value


def parse_arguments(args: List[str]) -> Options:
    """The options of the arguments after the program's name; UsageError
    with the tool's message for a bad one."""
    values: Dict[str, Any] = {}
    i = 0
    while i < len(args):
        name, value, has_value = args[i], "", False
        if name.startswith("--") and "=" in name:
            name, value = name.split("=", 1)
            has_value = True
        takes_value = name in _VALUE_OPTIONS
        if has_value and not takes_value:
            raise UsageError("option %s takes no value" % name)
        if takes_value and not has_value:
            if i + 1 >= len(args):
                raise UsageError("option %s needs a value" % name)
            i += 1
            value = args[i]
        if name in ("--help", "-h"):
            values["help"] = True
        elif name == "--json":
            values["json"] = True
        elif name == "--port":
            values["port"] = _port(value)
        elif name == "--mac":
            values["mac"] = _mac(value)
        elif name in _SECONDS_OPTIONS:
            values[name[2:]] = _seconds(name, value)
        elif name.startswith("-"):
            raise UsageError("unknown option '%s'" % name)
        else:
            raise UsageError("unexpected argument '%s'" % name)
        i += 1
    return Options(**values)


def _error(message: str) -> None:
    sys.stderr.write("%s: %s\n" % (PREFIX, message))


class Progress:
    """The live line on a terminal: devices, replies and seconds so far."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.enabled = _isatty(stream)
        self.shown = 0

    def show(self, devices: int, replies: int, seconds: float) -> None:
        if not self.enabled:
            return
        tenths = max(int(seconds * 1000), 0) // 100
        text = "searching... %d %s, %d %s, %d.%d s" % (
            devices, "device" if devices == 1 else "devices",
            replies, "reply" if replies == 1 else "replies", tenths // 10, tenths % 10)
        self.stream.write("\r" + text + " " * max(self.shown - len(text), 0))
        self.stream.flush()
        self.shown = len(text)

    def clear(self) -> None:
        if self.enabled and self.shown:
            self.stream.write("\r" + " " * self.shown + "\r")
            self.stream.flush()
            self.shown = 0


def _isatty(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


def run(options: Options) -> int:
    """One search with the options; prints its result and gives the exit
    code."""
    try:
        library = default_library()
    except LibraryNotFoundError as error:
        _error(str(error))
        return EXIT_NETWORK
    try:
        instance = Instance(port=options.port, library=library)
    except VarnholtError:
        _error("cannot open the network on local UDP port %d: the port may be in use (choose "
               "another with --port) or no network adapter is up" % options.port)
        return EXIT_NETWORK
    cancel = threading.Event()
    progress = Progress(sys.stderr)
    with instance:
        try:
            instance.start()
        except VarnholtError:
            _error("cannot start the discovery worker")
            return EXIT_NETWORK
        previous = _catch_interrupt(cancel)
        try:
            result = instance.search(options.quiet, options.timeout, options.mac,
                                     progress.show, cancel)
        except VarnholtError as error:
            _error("the discovery request was refused (result %s)" % error.code)
            return EXIT_NETWORK
        finally:
            _restore_interrupt(previous)
    progress.clear()
    return _print(options, result, progress.enabled)


def incomplete_text(timeout: float, quiet: float) -> str:
    """The warning for a search that reached its timeout before a quiet
    period: reports may still have been on their way. Without a quiet rule
    the search is judged by the default quiet period."""
    longer = min(MAX_SECONDS, max(2 * timeout, 1.0))
    return ("warning: the search reached --timeout %s s without a quiet period (%s s without "
            "replies), so the list may be incomplete; wait longer with a larger --timeout, such "
            "as --timeout %s (a search takes about 3 x devices / adapters x 120 ms)"
            % (_seconds_text(timeout), _seconds_text(quiet if quiet > 0 else DEFAULT_QUIET),
               _seconds_text(longer)))


def _seconds_text(seconds: float) -> str:
    return "%g" % seconds


def _print(options: Options, result: SearchResult, terminal: bool) -> int:
    if result.send_failures:
        _error("warning: a discovery request could not be sent; devices on some networks "
               "may be missing")
    if result.end == TIMED_OUT and not result.complete:
        _error(incomplete_text(options.timeout, options.quiet))
    if not result.found and not options.json and terminal:
        sys.stderr.write("no devices found\n")
    output = format_json(result) if options.json else format_table(result.found)
    try:
        sys.stdout.write(output)
        sys.stdout.flush()
    except OSError:
        _error("cannot write the result to standard output")
        return EXIT_NETWORK
    return EXIT_OK


def _catch_interrupt(cancel: threading.Event) -> Any:
    """The first Ctrl-C ends the search and the found devices are printed;
    a second one ends the program at once."""
    if threading.current_thread() is not threading.main_thread():
        return None

    def on_interrupt(signum: int, frame: Any) -> None:
        cancel.set()
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    return signal.signal(signal.SIGINT, on_interrupt)


def _restore_interrupt(previous: Any) -> None:
    if previous is not None:
        signal.signal(signal.SIGINT, previous)


def main(argv: Optional[List[str]] = None) -> int:
    """The program: parses argv (sys.argv[1:] when None), searches and
    prints. Returns the exit code."""
    args = sys.argv[1:] if argv is None else list(argv)
    try:
        options = parse_arguments(args)
    except UsageError as error:
        _error(str(error))
        sys.stderr.write("Try '%s --help'.\n" % PROGRAM)
        return EXIT_USAGE
    if options.help:
        sys.stdout.write(USAGE.format(program=PROGRAM))
        return EXIT_OK
    return run(options)
