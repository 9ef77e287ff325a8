"""Device texts and MAC addresses, by the rules of docs/device-data.md that
every front end of the project follows: a device's bytes as characters,
those characters for a terminal, JSON and CSV, and the MAC address forms
that are accepted."""

from __future__ import annotations

import json
from typing import List

# Shown as \xNN: the C0 controls, DEL and the C1 controls.
_CONTROLS = frozenset(list(range(0x20)) + [0x7F] + list(range(0x80, 0xA0)))
# Shown as \u{NNNN}: the characters that turn the direction of a line.
_BIDI = frozenset([0x061C, 0x200E, 0x200F] + list(range(0x202A, 0x202F)) + list(range(0x2066, 0x206A)))

ELLIPSIS = "\u2026"

_MAC_FORMS = "expected 12 hexadecimal digits, such as 00A0B1C2D3E4, 00:A0:B1:C2:D3:E4 or 00-A0-B1-C2-D3-E4"
_MAC_ZERO = ("00:00:00:00:00:00 is no device's address; to search for every device, give no MAC "
             "address")
_HEX = frozenset("0123456789abcdefABCDEF")


def decode_text(raw: bytes) -> str:
    """A device's text as characters: the bytes as UTF-8 when they are
    valid UTF-8 (Python's codec is strict: no overlong forms, surrogates or
    code points above U+10FFFF), else every byte as its ISO 8859-1
    character, so that nothing is lost."""
    try:
        return bytes(raw).decode("utf-8")
    except UnicodeDecodeError:
        return bytes(raw).decode("latin-1")


def _units(text: str) -> List[str]:
    """The shown units of a text: one escape or one character each."""
    units = []
    for char in text:
        code = ord(char)
        if code in _CONTROLS:
            units.append("\\x%02X" % code)
        elif code in _BIDI:
            units.append("\\u{%04X}" % code)
        elif char in "\\\"":
            units.append("\\" + char)
        else:
            units.append(char)
    return units


def terminal_text(text: str) -> str:
    """text as a terminal may receive it: controls as \\xNN, bidirectional
    controls as \\u{NNNN}, a backslash as \\\\ and a quote as \\"; no quotes
    are added, so a caller that wants them writes '"%s"'."""
    return "".join(_units(text))


def cut_text(text: str, limit: int) -> str:
    """terminal_text(text) in at most limit characters: cut between
    characters and escapes, ending with an ellipsis when cut."""
    units = _units(text)
    if sum(len(u) for u in units) <= limit:
        return "".join(units)
    out, count = [], 0
    for unit in units:
        if count + len(unit) > limit - 1:
            break
        out.append(unit)
        count += len(unit)
    return "".join(out) + ELLIPSIS


def json_text(text: str) -> str:
    """text as a JSON string, quotes included: its characters, with the
    escapes that JSON requires and no others."""
    return json.dumps(text, ensure_ascii=False)


def csv_field(text: str) -> str:
    """A CSV field (RFC 4180): quoted, with its quotes doubled, when it
    holds a comma, a quote or a line break."""
    if any(c in text for c in ",\"\r\n"):
        return "\"" + text.replace("\"", "\"\"") + "\""
    return text


def parse_mac(text: "str | bytes | bytearray") -> str:
    """The 12 upper-case hexadecimal digits of a MAC address given as 12
    digits in either case, or as six pairs separated by ':' or by '-' (the
    same separator throughout), or as its six bytes. ValueError, with the
    message that every front end gives, for anything else and for the
    all-zero address, which the library would take for a search of every
    device; TypeError for what is neither text nor bytes."""
    if isinstance(text, (bytes, bytearray)):
        if len(text) != 6:
            raise ValueError("a MAC address of bytes has 6 of them, not %d" % len(text))
        text = ":".join("%02X" % b for b in text)
    elif not isinstance(text, str):
        raise TypeError("a MAC address is a str or 6 bytes, not %s" % type(text).__name__)
    head = "invalid MAC address \"%s\": " % terminal_text(text)
    digits = None
    if len(text) == 12:
        digits = text
    elif len(text) == 17 and text[2] in ":-" and all(text[i] == text[2] for i in range(2, 17, 3)):
        digits = "".join(text[i:i + 2] for i in range(0, 17, 3))
    if digits is None or not all(c in _HEX for c in digits):
        raise ValueError(head + _MAC_FORMS)
    if digits == "0" * 12:
        raise ValueError(head + _MAC_ZERO)
    return digits.upper()
