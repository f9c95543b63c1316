// Escaping of peer text for the log: what a pool or a client sends is shown,
// never obeyed by the terminal.
#include "core/log.h"

namespace {

void put_escaped(std::string &out, unsigned char byte)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when it
// is not one. Overlong forms, surrogates and values above U+10FFFF are not.
std::size_t utf8_length(std::string_view text)
{
    unsigned char lead = static_cast<unsigned char>(text[0]);
    std::size_t length;
    unsigned min_second = 0x80, max_second = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            min_second = 0xa0;
        else if (lead == 0xed)
            max_second = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            min_second = 0x90;
        else if (lead == 0xf4)
            max_second = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; i++) {
        unsigned char next = static_cast<unsigned char>(text[i]);
        unsigned low = i == 1 ? min_second : 0x80, high = i == 1 ? max_second : 0xbf;
        if (next < low || next > high)
            return 0;
    }
    return length;
}

// U+202A to U+202E and U+2066 to U+2069 reorder the text around them on the
// screen: a peer could make its text read as something else, or turn the
// program's own words around.
bool bidi_override(std::string_view sequence)
{
    unsigned char second = static_cast<unsigned char>(sequence[1]);
    unsigned char third = static_cast<unsigned char>(sequence[2]);
    if (static_cast<unsigned char>(sequence[0]) != 0xe2)
        return false;
    return (second == 0x80 && third >= 0xaa && third <= 0xae) || (second == 0x81 && third >= 0xa6 && third <= 0xa9);
}

} // namespace

std::string log_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Printable ASCII, nearly all of any text, is copied in whole runs.
        std::size_t run = i;
        while (run < n && static_cast<unsigned char>(text[run]) >= 0x20 && static_cast<unsigned char>(text[run]) < 0x7f)
            run++;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == n)
            break;
        unsigned char byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte >= 0x80 ? utf8_length(text.substr(i)) : 0;
        // U+0080 to U+009F are C1 controls (CSI among them), which some
        // terminals obey in their UTF-8 form too.
        bool c1 = length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (length == 0 || c1) {
            put_escaped(out, byte);
            i++;
            continue;
        }
        if (length == 3 && bidi_override(text.substr(i, 3))) {
            for (std::size_t k = 0; k < 3; k++)
                put_escaped(out, static_cast<unsigned char>(text[i + k]));
            i += 3;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}
