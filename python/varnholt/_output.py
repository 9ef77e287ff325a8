"""The table and the JSON that varnholt-discover prints, byte for byte, made
from the reports' own bytes."""

from __future__ import annotations

from typing import List, Sequence

from ._devices import FoundDevice, SearchResult
from ._native import report_text

_HEADERS = ("NAME", "MAC", "IP ADDRESS", "VALUE6", "VALUE7", "TEXT8", "TEXT9", "VALUE16", "REPLIES")
_RIGHT = (False, False, False, True, True, False, False, True, True)


def table_text(raw: bytes) -> str:
    """A text for the table: printable ASCII as it is, a backslash and every
    other byte as an escape (\\\\, \\xNN), so that no byte of a device
    reaches the terminal raw; "-" for an empty text."""
    if not raw:
        return "-"
    out = []
    for byte in raw:
        if byte == 0x5C:
            out.append("\\\\")
        elif 0x20 <= byte < 0x7F:
            out.append(chr(byte))
        else:
            out.append("\\x%02X" % byte)
    return "".join(out)


def json_string(raw: bytes) -> str:
    """A JSON string of the bytes: each byte above 0x7F or below 0x20 as
    \\u00XX, as varnholt-discover writes them."""
    out = ['"']
    for byte in raw:
        if byte == 0x22:
            out.append('\\"')
        elif byte == 0x5C:
            out.append("\\\\")
        elif 0x20 <= byte < 0x7F:
            out.append(chr(byte))
        else:
            out.append("\\u00%02X" % byte)
    out.append('"')
    return "".join(out)


def format_table(found: Sequence[FoundDevice]) -> str:
    """An aligned table with a header line and one line per device, in the
    order given."""
    rows: List[Sequence[str]] = [_HEADERS]
    for entry in found:
        d = entry.device
        rows.append((
            table_text(report_text(d.report, "name")), d.mac,
            table_text(report_text(d.report, "ipText")),
            str(d.group_value6), str(d.group_value7),
            table_text(report_text(d.report, "groupText8")),
            table_text(report_text(d.report, "groupText9")),
            str(d.group_value16), str(entry.replies),
        ))
    widths = [max(len(row[c]) for row in rows) for c in range(len(_HEADERS))]
    lines = []
    for row in rows:
        cells = [cell.rjust(width) if right else cell.ljust(width)
                 for cell, width, right in zip(row, widths, _RIGHT)]
        lines.append("  ".join(cells).rstrip(" ") + "\n")
    return "".join(lines)


def _json_device(entry: FoundDevice) -> str:
    d = entry.device
    return ("{\"name\": %s, \"mac\": %s, \"ip\": %s, \"value6\": %d, \"value7\": %d, "
            "\"text8\": %s, \"text9\": %s, \"value16\": %d, \"replies\": %d, "
            "\"first_report_ms\": %d}" % (
                json_string(report_text(d.report, "name")), json_string(d.mac.encode("ascii")),
                json_string(report_text(d.report, "ipText")), d.group_value6, d.group_value7,
                json_string(report_text(d.report, "groupText8")),
                json_string(report_text(d.report, "groupText9")), d.group_value16,
                entry.replies, entry.first_report_ms))


def format_json(result: SearchResult) -> str:
    """{"complete": ..., "elapsed_ms": ..., "devices": [...]}, one device
    object a line, in the order of result.found."""
    head = "{\"complete\": %s, \"elapsed_ms\": %d, \"devices\": [" % (
        "true" if result.complete else "false", result.elapsed_ms)
    if not result.found:
        return head + "]}\n"
    return head + "\n" + ",\n".join("  " + _json_device(e) for e in result.found) + "\n]}\n"
