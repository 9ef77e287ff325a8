// The page's text rule against the cases that every front end reads
// (tests/cases/texts.json), and its cut to a table's cell.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const Text = require("../text.js");

const cases = JSON.parse(fs.readFileSync(path.join(__dirname, "..", "..", "tests", "cases", "texts.json"), "utf8"));

test("each shared case: its bytes decode to its text, shown as its terminal form", () => {
  assert.ok(cases.length > 10);
  for (const c of cases) {
    const bytes = Uint8Array.from(Buffer.from(c.bytes, "hex"));
    assert.strictEqual(Text.decodeText(bytes), c.text, c.case + ": decoded");
    assert.strictEqual(Text.terminalText(c.text), c.terminal, c.case + ": shown");
  }
});

test("a byte order mark stays a character of the text", () => {
  assert.strictEqual(Text.decodeText(Uint8Array.from([0xef, 0xbb, 0xbf, 0x41])), "\ufeffA");
});

test("cut to 40 characters between characters and escapes, the whole kept", () => {
  const rows = [
    // [text, shown in the cell]
    ["a".repeat(40), "a".repeat(40)],
    ["a".repeat(41), "a".repeat(39) + "\u2026"],
    ["\u{1F525}".repeat(41), "\u{1F525}".repeat(39) + "\u2026"],
    ["a".repeat(37) + "\u001b[31m", "a".repeat(37) + "\u2026"],
    ["a".repeat(31) + "\u202e" + "bcdefgh", "a".repeat(31) + "\\u{202E}" + "\u2026"],
    ["a".repeat(32) + "\u202e" + "bcdefgh", "a".repeat(32) + "\u2026"],
    ["a".repeat(38) + "\"b", "a".repeat(38) + "\u2026"],
  ];
  for (const [text, shown] of rows) {
    const cell = Text.cellText(text);
    assert.strictEqual(cell.shown, shown, JSON.stringify(text));
    assert.ok(Array.from(cell.shown).length <= 40);
    assert.strictEqual(cell.whole, Text.terminalText(text));
    assert.strictEqual(cell.cut, cell.shown !== cell.whole);
  }
});
