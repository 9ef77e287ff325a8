/*
 * Converts MAC addresses between text and six bytes: MacFromText reduces the accepted forms to
 * twelve digits and reads them in pairs through HexDigitValue, and MacText writes uppercase.
 */
#include "mac.h"

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool MacFromText(const std::string &text, uint8_t mac[6])
{
    std::string digits;
    if (text.size() == 12) {
        digits = text;
    } else if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
        // Positions 2, 5, 8, 11 and 14 must repeat the first separator, so a mix of ':' and '-' is
        // refused.
        for (size_t i = 0; i < text.size(); ++i) {
            if (i % 3 != 2)
                digits += text[i];
            else if (text[i] != text[2])
                return false;
        }
    } else {
        return false;
    }
    // Filled first, so that a bad digit leaves the caller's mac untouched.
    uint8_t bytes[6];
    for (int k = 0; k < 6; ++k) {
        const int high = HexDigitValue(digits[2 * k]);
        const int low = HexDigitValue(digits[2 * k + 1]);
        if (high < 0 || low < 0)
            return false;
        // "A5" gives 10 * 16 + 5 = 165.
        bytes[k] = static_cast<uint8_t>(high * 16 + low);
    }
    for (int k = 0; k < 6; ++k)
        mac[k] = bytes[k];
    return true;
}

std::string MacText(const uint8_t mac[6], char separator)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int k = 0; k < 6; ++k) {
        // A null separator gives twelve digits in a row.
        if (k > 0 && separator != '\0')
            out += separator;
        out += digits[mac[k] >> 4];
        out += digits[mac[k] & 0x0F];
    }
    return out;
}
