using System;
using System.Globalization;
using System.Text;

namespace Varnholt
{
    /// <summary>
    /// The texts that devices send, read and shown by one rule
    /// (docs/device-data.md). Devices name no character set and use UTF-8 or
    /// ISO 8859-1: bytes that are valid UTF-8 are those characters, any other
    /// text is ISO 8859-1, one character per byte, so nothing is lost.
    /// </summary>
    public static class DeviceText
    {
        /// <summary>The characters of a device's text, by the rule above.</summary>
        public static string Decode(byte[] bytes)
        {
            if (bytes == null)
                throw new ArgumentNullException("bytes");
            return Decode(bytes, 0, bytes.Length);
        }

        /// <summary>The characters of count bytes from offset, by the rule above.</summary>
        public static string Decode(byte[] bytes, int offset, int count)
        {
            if (bytes == null)
                throw new ArgumentNullException("bytes");
            if (offset < 0 || count < 0 || offset > bytes.Length - count)
                throw new ArgumentOutOfRangeException("count", "outside the array");
            return DecodeUtf8(bytes, offset, count) ?? DecodeLatin1(bytes, offset, count);
        }

        /// <summary>
        /// text as a terminal may receive it: C0 and C1 controls and DEL as
        /// \xNN, the bidirectional controls as \u{NNNN} (upper-case digits),
        /// and '\' and '"' with a backslash before them, so that the shown
        /// text reads back to the one the device sent, inside quotes or not.
        /// Everything else is left as it is.
        /// </summary>
        public static string ForTerminal(string text)
        {
            if (text == null)
                throw new ArgumentNullException("text");
            StringBuilder shown = null;
            for (int i = 0; i < text.Length; i++) {
                char c = text[i];
                string escape = Escape(c);
                if (escape == null) {
                    if (shown != null)
                        shown.Append(c);
                    continue;
                }
                if (shown == null)
                    shown = new StringBuilder(text, 0, i, text.Length + 16);
                shown.Append(escape);
            }
            return shown == null ? text : shown.ToString();
        }

        static string Escape(char c)
        {
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                return "\\x" + ((int)c).ToString("X2", CultureInfo.InvariantCulture);
            if (c == '\u061C' || c == '\u200E' || c == '\u200F' || (c >= '\u202A' && c <= '\u202E') ||
                (c >= '\u2066' && c <= '\u2069'))
                return "\\u{" + ((int)c).ToString("X4", CultureInfo.InvariantCulture) + "}";
            if (c == '\\' || c == '"')
                return "\\" + c;
            return null;
        }

        // Strict UTF-8: no overlong form, no encoded surrogate, nothing above
        // U+10FFFF, no cut sequence. Null when the bytes are not UTF-8. The
        // runtime's decoders differ in what they let through, so the check
        // is made here.
        static string DecodeUtf8(byte[] bytes, int offset, int count)
        {
            var text = new StringBuilder(count);
            int end = offset + count;
            for (int i = offset; i < end;) {
                int lead = bytes[i], length, point;
                if (lead < 0x80) {
                    text.Append((char)lead);
                    i++;
                    continue;
                }
                if ((lead & 0xE0) == 0xC0) {
                    length = 2;
                    point = lead & 0x1F;
                } else if ((lead & 0xF0) == 0xE0) {
                    length = 3;
                    point = lead & 0x0F;
                } else if ((lead & 0xF8) == 0xF0) {
                    length = 4;
                    point = lead & 0x07;
                } else {
                    return null;
                }
                if (end - i < length)
                    return null;
                for (int k = 1; k < length; k++) {
                    int next = bytes[i + k];
                    if ((next & 0xC0) != 0x80)
                        return null;
                    point = point << 6 | (next & 0x3F);
                }
                int least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
                if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
                    return null;
                text.Append(char.ConvertFromUtf32(point));
                i += length;
            }
            return text.ToString();
        }

        // ISO 8859-1 is the first 256 code points of Unicode.
        static string DecodeLatin1(byte[] bytes, int offset, int count)
        {
            var chars = new char[count];
            for (int i = 0; i < count; i++)
                chars[i] = (char)bytes[offset + i];
            return new string(chars);
        }
    }
}
