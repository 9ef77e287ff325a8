"""python -m varnholt: the package's own small front end, one search with
varnholt-discover's messages, table, JSON, CSV and exit statuses (the
contract of tests/cases, which both programs' tests read). The watch and
--verbose are varnholt-discover's only."""

from __future__ import annotations

import os
import signal
import sys
import threading
from typing import Any, Dict, List, NamedTuple, Optional, TextIO

from ._adapters import searched_adapters
from ._causes import create_failure_text
from ._devices import CANCELLED, TIMED_OUT, SearchResult
from ._defaults import DEFAULT_QUIET
from ._instance import DEFAULT_SEARCH_TIMEOUT, MAX_SECONDS, Instance
from ._native import DEFAULT_PORT, ArgumentError, LibraryNotFoundError, VarnholtError, default_library
from ._output import format_csv, format_json, format_table
from ._text import decode_text, parse_mac, terminal_text

PROGRAM = "python -m varnholt"
PREFIX = "varnholt"

# Exit statuses, the same as varnholt-discover's.
EXIT_OK = 0
EXIT_NETWORK = 1
EXIT_USAGE = 2
EXIT_OUTPUT = 3         # the output could not be written
EXIT_INTERRUPTED = 130  # Ctrl-C ended the search, as shells count SIGINT

USAGE = """\
Usage: python -m varnholt [--port N] [--mac MAC] [--quiet SECONDS]
                          [--timeout SECONDS] [--json | --csv] [--version]

One search for the devices on the local network, through the Varnholt
library that this package loads, printed as varnholt-discover prints it:
a table, or with --json the JSON, or with --csv a header row and one row
per device. The options, messages and exit statuses are the tool's; see
varnholt-discover --help for what each one means. Watching the network
(--watch) and --verbose are the tool's only: run varnholt-discover.

  --port N          local UDP port, 1-65535 (default 10001)
  --mac MAC         only the device with this MAC address
  --quiet SECONDS   complete once no reply came for this long (default %(quiet)s)
  --timeout SECONDS the longest search (default 120)
  --json            print JSON instead of the table
  --csv             print CSV instead of the table
  --version         print the program's name and version
  -h, --help        print this text

Exit status: 0 the search ran, 1 the network could not be used, 2 a bad
argument, 3 the output could not be written, 130 interrupted by Ctrl-C.
""" % {"quiet": "%g" % DEFAULT_QUIET}


# What the adapters are taken from; the tests without a network give a list.
list_adapters = searched_adapters


class Options(NamedTuple):
    port: int = DEFAULT_PORT
    mac: Optional[str] = None          # 12 upper-case digits, or None for every device
    quiet: float = DEFAULT_QUIET
    timeout: float = DEFAULT_SEARCH_TIMEOUT
    json: bool = False
    csv: bool = False
    help: bool = False
    version: bool = False


class UsageError(Exception):
    """A bad argument; the message is the tool's one line about it."""


_SECONDS_OPTIONS = {"--quiet": "quiet period", "--timeout": "timeout"}
_VALUE_OPTIONS = ("--port", "--mac") + tuple(_SECONDS_OPTIONS)
_TOOL_ONLY = ("--watch", "--verbose", "-v")


def _argument(text: str) -> str:
    """An argument as the tool reads it: its bytes (as the system gave
    them) by the text rule, so that a message shows it the same way."""
    return decode_text(os.fsencode(text))


def _port(text: str) -> int:
    if not 1 <= len(text) <= 5 or not all("0" <= c <= "9" for c in text) \
            or not 1 <= int(text) <= 65535:
        raise UsageError("invalid port '%s': expected a number from 1 to 65535" % terminal_text(text))
    return int(text)


def _mac(text: str) -> str:
    try:
        return parse_mac(text)
    except ValueError as error:
        raise UsageError(str(error)) from None


def _seconds(name: str, text: str) -> float:
    what = _SECONDS_OPTIONS[name]
    shown = terminal_text(text)
    if text.startswith("-"):
        raise UsageError("invalid %s '%s': it must not be negative" % (what, shown))
    # Plain decimal only ("3", "0.5", ".25", "2."), as the tool takes it.
    digits = sum(1 for c in text if "0" <= c <= "9")
    points = text.count(".")
    if digits == 0 or points > 1 or digits + points != len(text):
        raise UsageError("invalid %s '%s': expected a number of seconds, such as 3 or 0.5"
                         % (what, shown))
    value = float(text)
    if value > MAX_SECONDS:
        raise UsageError("invalid %s '%s': at most 86400 seconds" % (what, shown))
    return value


def parse_arguments(args: List[str]) -> Options:
    """The options of the arguments after the program's name; UsageError
    with the tool's message for a bad one."""
    values: Dict[str, Any] = {}
    args = [_argument(a) for a in args]
    i = 0
    while i < len(args):
        name, value, has_value = args[i], "", False
        if name.startswith("--") and "=" in name:
            name, value = name.split("=", 1)
            has_value = True
        takes_value = name in _VALUE_OPTIONS
        if has_value and not takes_value:
            raise UsageError("option %s takes no value" % terminal_text(name))
        if takes_value and not has_value:
            if i + 1 >= len(args):
                raise UsageError("option %s needs a value" % name)
            i += 1
            value = args[i]
        if name in ("--help", "-h"):
            values["help"] = True
        elif name == "--json":
            values["json"] = True
        elif name == "--csv":
            values["csv"] = True
        elif name == "--version":
            values["version"] = True
        elif name == "--port":
            values["port"] = _port(value)
        elif name == "--mac":
            values["mac"] = _mac(value)
        elif name in _SECONDS_OPTIONS:
            values[name[2:]] = _seconds(name, value)
        elif name in _TOOL_ONLY:
            raise UsageError("option %s is varnholt-discover's only: run varnholt-discover %s"
                             % (name, name))
        elif name.startswith("-"):
            raise UsageError("unknown option '%s'" % terminal_text(name))
        else:
            raise UsageError("unexpected argument '%s'" % terminal_text(name))
        i += 1
    if values.get("json") and values.get("csv"):
        raise UsageError("options --json and --csv exclude each other")
    return Options(**values)


def _error(message: str) -> None:
    write_output(sys.stderr, "%s: %s\n" % (PREFIX, message))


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
    if list_adapters() == []:
        _error("no network adapter to search: none is up with an IPv4 address besides loopback "
               "and point-to-point links")
        return EXIT_NETWORK
    try:
        instance = Instance(port=options.port, library=library)
    except VarnholtError as error:
        _error(create_failure_text(options.port, error.cause if isinstance(error, ArgumentError) else None))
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


def backlog_text(timeout: float, port: int, queued: int) -> str:
    """The warning for a search that reached its timeout while datagrams
    still waited in its sockets' receive queues."""
    return ("warning: the search reached --timeout %s s while %d bytes still waited in the receive "
            "queues of port %d, so the list may be incomplete: a burst of datagrams fills a queue "
            "that the library empties one datagram per adapter about every 120 ms, and replies "
            "behind it are reported only once it drained" % (_seconds_text(timeout), queued, port))


def queued_after_quiet_text(port: int, datagrams: int) -> str:
    """The note for a search that ended quiet while datagrams that came
    after its look at the queues still waited."""
    return ("note: the search ended with about %d %s still waiting in the receive queues of port %d, "
            "all come after the quiet period: those queued by then were taken without a reply among "
            "them, and a stream of other datagrams to the port does not hold a search open"
            % (datagrams, "datagram" if datagrams == 1 else "datagrams", port))


def _seconds_text(seconds: float) -> str:
    return "%g" % seconds


def _print(options: Options, result: SearchResult, terminal: bool) -> int:
    if result.send_failures:
        _error("warning: a discovery request could not be sent; devices on some networks "
               "may be missing")
    if result.end == TIMED_OUT and not result.complete:
        _error(backlog_text(options.timeout, options.port, result.queued_bytes) if result.queued_bytes
               else incomplete_text(options.timeout, options.quiet))
    if result.queued_after_quiet:
        _error(queued_after_quiet_text(options.port, result.queued_datagrams))
    interrupted = result.end == CANCELLED
    if interrupted:
        _error("interrupted: the search ended early, so the list may be incomplete")
    if not result.found and not options.json and not options.csv and terminal:
        sys.stderr.write("no devices found\n")
    output = format_json(result) if options.json else format_csv(result.found) if options.csv \
        else format_table(result.found)
    try:
        write_output(sys.stdout, output)
    except OSError:
        _error("cannot write the result to standard output")
        return EXIT_OUTPUT
    return EXIT_INTERRUPTED if interrupted else EXIT_OK


def write_output(stream: Any, text: str) -> None:
    """The output as UTF-8 bytes, as the tool writes it, whatever the
    locale's encoding; a stream without bytes beneath (a test's) takes the
    text."""
    raw = getattr(stream, "buffer", None)
    if raw is not None:
        stream.flush()
        raw.write(text.encode("utf-8"))
        raw.flush()
    else:
        stream.write(text)
        stream.flush()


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
        write_output(sys.stderr, "Try '%s --help'.\n" % PROGRAM)
        return EXIT_USAGE
    if options.help:
        sys.stdout.write(USAGE)
        return EXIT_OK
    if options.version:
        from . import __version__
        sys.stdout.write("%s %s\n" % (PROGRAM, __version__))
        return EXIT_OK
    return run(options)
