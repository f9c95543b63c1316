// Reader of the HooHash vector file: one vector a line, '#' starts a comment.
#include "support/hoohash_vectors.h"

#include <fstream>
#include <sstream>

namespace {

// Requires exactly 64 hex digits in either case, two per byte with the high digit first, so "a5"
// gives 0xA5; any other length or character rejects the text.
bool parse_hex32(const std::string &text, std::array<uint8_t, 32> &out)
{
    if (text.size() != 64)
        return false;
    for (std::size_t k = 0; k < 32; k++) {
        unsigned value = 0;
        for (std::size_t d = 0; d < 2; d++) {
            char c = text[2 * k + d];
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            value = value << 4 | digit;
        }
        out[k] = (uint8_t)value;
    }
    return true;
}

} // namespace

std::vector<hoohash_vector> load_hoohash_vectors()
{
    std::vector<hoohash_vector> vectors;
    // A missing file yields no lines, and so an empty result.
    std::ifstream file(std::string(BRINDLE_VECTORS_DIR) + "/hoohash_v110_mainnet.txt");
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        // Blank and comment lines are counted too, so v.line matches the line number in the file.
        number++;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string pre, pow;
        hoohash_vector v{};
        // Takes four whitespace-separated fields (pre-PoW hash, timestamp, nonce, PoW hash) and
        // ignores any extra; one bad line throws away every vector already read.
        if (!(fields >> pre >> v.timestamp >> v.nonce >> pow) || !parse_hex32(pre, v.pre_pow_hash) ||
            !parse_hex32(pow, v.pow_hash))
            return {};
        v.line = number;
        vectors.push_back(v);
    }
    return vectors;
}

std::string hex_of(const uint8_t *bytes, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t k = 0; k < n; k++) {
        // High nibble first, lowercase.
        text += digits[bytes[k] >> 4];
        text += digits[bytes[k] & 0x0F];
    }
    return text;
}
