"""The table, the JSON and the CSV that varnholt-discover prints, byte for
byte, made from the reports' own bytes by the text rule of every front
end (_text)."""

from __future__ import annotations

from typing import List, Sequence

from ._devices import FoundDevice, SearchResult
from ._text import csv_field, cut_text, decode_text, json_text

_HEADERS = ("NAME", "MAC", "IP ADDRESS", "VALUE6", "VALUE7", "TEXT8", "TEXT9", "VALUE16", "REPLIES")
_RIGHT = (False, False, False, True, True, False, False, True, True)
# The widest text of a column, in characters: a device's longest text, so
# that only escapes make a shown text longer.
TABLE_TEXT_CHARS = 40
CSV_HEADER = "name,mac,ip,value6,value7,text8,text9,value16,replies,first_report_ms"


def table_text(raw: bytes) -> str:
    """A text for the table: decoded, shown for a terminal and cut to its
    column; "-" for an empty text."""
    return cut_text(decode_text(raw), TABLE_TEXT_CHARS) if raw else "-"


def format_table(found: Sequence[FoundDevice]) -> str:
    """An aligned table with a header line and one line per device, in the
    order given."""
    rows: List[Sequence[str]] = [_HEADERS]
    for entry in found:
        d = entry.device
        rows.append((
            table_text(d.name_bytes), d.mac, table_text(d.ip_bytes),
            str(d.group_value6), str(d.group_value7),
            table_text(d.group_text8_bytes), table_text(d.group_text9_bytes),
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
                json_text(d.name), json_text(d.mac), json_text(d.ip_text),
                d.group_value6, d.group_value7, json_text(d.group_text8),
                json_text(d.group_text9), d.group_value16, entry.replies, entry.first_report_ms))


def format_json(result: SearchResult) -> str:
    """{"complete": ..., "elapsed_ms": ..., "devices": [...]}, one device
    object a line, in the order of result.found; a search that ended with
    datagrams still queued has "queued_datagrams" and "queued_after_quiet"
    after "elapsed_ms"."""
    queued = ""
    if result.queued_datagrams:
        queued = "\"queued_datagrams\": %d, \"queued_after_quiet\": %s, " % (
            result.queued_datagrams, "true" if result.queued_after_quiet else "false")
    head = "{\"complete\": %s, \"elapsed_ms\": %d, %s\"devices\": [" % (
        "true" if result.complete else "false", result.elapsed_ms, queued)
    if not result.found:
        return head + "]}\n"
    return head + "\n" + ",\n".join("  " + _json_device(e) for e in result.found) + "\n]}\n"


def format_csv(found: Sequence[FoundDevice]) -> str:
    """RFC 4180: a header row of the JSON's device keys, then one row per
    device, every line ending with CR LF."""
    lines = [CSV_HEADER]
    for entry in found:
        d = entry.device
        lines.append(",".join([
            csv_field(d.name), d.mac, csv_field(d.ip_text), str(d.group_value6),
            str(d.group_value7), csv_field(d.group_text8), csv_field(d.group_text9),
            str(d.group_value16), str(entry.replies), str(entry.first_report_ms)]))
    return "".join(line + "\r\n" for line in lines)

