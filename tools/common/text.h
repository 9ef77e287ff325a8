#pragma once
// The rule for a device's texts (docs/device-data.md), shared by the
// programs around the library: how the bytes of a report's text field
// become characters, and how those characters are shown on a terminal so
// that no text can move the cursor, change colours or reverse a line.

#include <cstddef>
#include <string>

// A device's text as characters, in UTF-8: the bytes themselves when they
// are valid UTF-8 (strictly), else each byte as its ISO 8859-1 character.
std::string DecodeText(const std::string &bytes);

// A decoded text for a terminal: controls as \xNN, bidirectional controls
// as \u{NNNN}, \ and " behind a backslash; no quotes added.
std::string TerminalText(const std::string &text);

// The bytes of a fixed-width text field: up to its NUL, never beyond its
// width.
std::string FieldText(const char *field, size_t width);

// A terminal text cut to at most maxChars characters, between characters
// and escapes, ending with "…" when it was cut.
std::string CutText(const std::string &shown, size_t maxChars);

// The characters of a UTF-8 text, which a table counts for its columns.
size_t CharCount(const std::string &text);

// JSON text with the characters that a terminal would act on and that JSON
// leaves as they are written as \u escapes: DEL, the C1 controls and the
// bidirectional controls. A reader of the JSON gets the same characters; a
// person reading the lines on a terminal sees escapes. Such characters only
// occur inside JSON strings, where the escapes mean the same.
std::string JsonForTerminal(const std::string &json);
