// The rule for device texts that every front end shares (docs/device-data.md):
// the bytes of a record become characters (strict UTF-8, else each byte as
// its ISO 8859-1 character), and a text is shown with its controls, bidi
// controls, backslash and double quote escaped, so that no text can change
// how the page or its neighbours read. A classic script: the page loads it
// as one (the broker serves files without a Content-Type, so no modules),
// and node's tests require it.
(function (root) {
  "use strict";

  // Strict UTF-8 (no overlong forms, surrogates or code points above
  // U+10FFFF, no cut sequence); a leading byte order mark stays a character.
  var utf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

  function decodeText(bytes) {
    try {
      return utf8.decode(bytes);
    } catch (e) {
      // One stray byte makes the whole text ISO 8859-1: byte = code point.
      var out = "";
      for (var i = 0; i < bytes.length; i += 4096)
        out += String.fromCharCode.apply(null, bytes.subarray(i, Math.min(bytes.length, i + 4096)));
      return out;
    }
  }

  function isBidiControl(c) {
    return c === 0x061c || c === 0x200e || c === 0x200f || (c >= 0x202a && c <= 0x202e) ||
      (c >= 0x2066 && c <= 0x2069);
  }

  function hex(c, digits) {
    var s = c.toString(16).toUpperCase();
    while (s.length < digits) s = "0" + s;
    return s;
  }

  // A text as a terminal (and this page) shows it; no quotes added.
  function terminalText(text) {
    var out = "";
    for (var ch of text) {
      var c = ch.codePointAt(0);
      if (c < 0x20 || c === 0x7f || (c >= 0x80 && c <= 0x9f)) out += "\\x" + hex(c, 2);
      else if (isBidiControl(c)) out += "\\u{" + hex(c, 4) + "}";
      else if (ch === "\\" || ch === '"') out += "\\" + ch;
      else if (c >= 0xd800 && c <= 0xdfff) out += "\\u{" + hex(c, 4) + "}"; // a lone surrogate of a JSON \u escape
      else out += ch;
    }
    return out;
  }

  // The units of a shown text, which a cut never splits: an escape or one
  // character (a code point).
  function units(shown) {
    var list = [];
    var chars = Array.from(shown);
    for (var i = 0; i < chars.length;) {
      var end = i + 1;
      if (chars[i] === "\\" && end < chars.length) {
        if (chars[end] === "x") end = Math.min(chars.length, end + 3);
        else if (chars[end] === "u" && chars.indexOf("}", end) >= 0) end = chars.indexOf("}", end) + 1;
        else end += 1;
      }
      list.push(chars.slice(i, end).join(""));
      i = end;
    }
    return list;
  }

  // A shown text cut to at most MAX characters, "…" at its end when cut.
  function cutText(shown, max) {
    var count = Array.from(shown).length;
    if (count <= max || max === 0) return shown;
    var out = "";
    var used = 0;
    var parts = units(shown);
    for (var i = 0; i < parts.length; i++) {
      var length = Array.from(parts[i]).length;
      if (used + length > max - 1) break;
      out += parts[i];
      used += length;
    }
    return out + "\u2026";
  }

  var CELL = 40;

  // What a cell shows of a text and what its tooltip holds: the text
  // escaped, cut to 40 characters, and the whole escaped text when cut.
  function cellText(text, max) {
    var whole = terminalText(text);
    var shown = cutText(whole, max === undefined ? CELL : max);
    return { shown: shown, whole: whole, cut: shown !== whole };
  }

  var api = { decodeText: decodeText, terminalText: terminalText, cutText: cutText, cellText: cellText, CELL: CELL };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.VarnholtText = api;
})(this);
