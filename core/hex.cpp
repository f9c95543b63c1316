// Hex decoding and payout-address scripts.
#include "core/hex.h"

#include <array>
#include <cstring>

#include "core/log.h"
#include "core/options.h"
#include "mining/sha256.h"

namespace {

// Maps a hex digit in either case to 0–15, and anything else to -1.
int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int base58_value(char c)
{
    // Checks for the terminator first because strchr finds the string's own '\0', which would
    // otherwise decode as digit 58.
    static const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    if (c == '\0')
        return -1;
    const char *p = std::strchr(alphabet, c);
    return p ? int(p - alphabet) : -1;
}

// One version byte, a 20-byte hash and a 4-byte checksum, as payout_address_script reads them.
constexpr std::size_t address_bytes = 25;

// Base58 text to a 25-byte big-endian number; false on a foreign character or
// a value that does not fit.
bool base58_decode(const char *text, std::array<uint8_t, address_bytes> &number)
{
    number.fill(0);
    for (const char *p = text; *p; p++) {
        int digit = base58_value(*p);
        if (digit < 0)
            return false;
        // Computes number = number * 58 + digit from the last byte up. For example, "2" (digit 1)
        // gives byte 24 = 1, and "21" gives 1*58+0 = 58. Carry left after byte 0 means the value
        // needs more than 25 bytes.
        unsigned carry = unsigned(digit);
        for (std::size_t i = address_bytes; i-- > 0;) {
            carry += unsigned(number[i]) * 58;
            number[i] = uint8_t(carry);
            carry >>= 8;
        }
        if (carry)
            return false;
    }
    return true;
}

} // namespace

bool hex2bin(uint8_t *out, const char *hex, size_t len)
{
    // Zero length succeeds before the null checks, even with null pointers.
    if (len == 0)
        return true;
    if (!hex || !out)
        return false;
    size_t written = 0;
    // Decoding stops after `len` bytes, ignoring any longer text. Text that runs out early fails
    // through `written == len`. With "abc" and len 2, the lone 'c' is reported as truncated.
    while (*hex && written < len) {
        if (!hex[1]) {
            log_message(LOG_ERR, "hex2bin str truncated");
            return false;
        }
        // Both characters are checked: a converter that skips blanks or
        // accepts a sign would turn " f" or "-1" into a byte.
        int high = hex_digit_value(hex[0]);
        int low = hex_digit_value(hex[1]);
        if (high < 0 || low < 0) {
            char pair[3] = {hex[0], hex[1], '\0'};
            log_message(LOG_ERR, "hex2bin failed on '%s'", log_escape(pair).c_str());
            return false;
        }
        // For example, "a5" gives 10<<4 | 5 = 0xa5.
        out[written++] = uint8_t(high << 4 | low);
        hex += 2;
    }
    return written == len;
}

bool json_hex_field(const json_t *obj, const char *name, uint8_t *out, size_t len)
{
    json_t *member = obj ? json_object_get(obj, name) : nullptr;
    if (!member) {
        log_message(LOG_ERR, "JSON key '%s' not found", name);
        return false;
    }
    if (!json_is_string(member)) {
        log_message(LOG_ERR, "JSON key '%s' is not a string", name);
        return false;
    }
    const char *text = json_string_value(member);
    // An empty string fails without a log line.
    if (!text || !*text)
        return false;
    return hex2bin(out, text, len);
}

// Writes the script into opt_coinbase_script only once every check has passed, and returns its
// length. Any rejection returns 0 and leaves the buffer as it was.
std::size_t payout_address_script(const char *address)
{
    if (!address || !*address)
        return 0;

    std::array<uint8_t, address_bytes> number;
    if (!base58_decode(address, number))
        return 0;

    uint8_t check[32];
    // The first 4 bytes of the double SHA-256 of the first 21 bytes must equal bytes 21–24.
    sha256_double(check, number.data(), 21);
    if (std::memcmp(check, number.data() + 21, 4) != 0)
        return 0;

    // Leading '1's stand for leading zero bytes, one each; any other count
    // means the text is not the canonical spelling of these bytes.
    std::size_t ones = 0;
    while (address[ones] == '1')
        ones++;
    std::size_t zeros = 0;
    while (zeros < address_bytes && number[zeros] == 0)
        zeros++;
    if (ones != zeros)
        return 0;

    const uint8_t version = number[0];
    const uint8_t *hash = number.data() + 1;
    // Versions 5 and 196 get the 23-byte script around the hash; every other version gets the
    // 25-byte one.
    if (version == 5 || version == 196) {
        opt_coinbase_script[0] = 0xa9;
        opt_coinbase_script[1] = 0x14;
        std::memcpy(opt_coinbase_script + 2, hash, 20);
        opt_coinbase_script[22] = 0x87;
        return 23;
    }
    opt_coinbase_script[0] = 0x76;
    opt_coinbase_script[1] = 0xa9;
    opt_coinbase_script[2] = 0x14;
    std::memcpy(opt_coinbase_script + 3, hash, 20);
    opt_coinbase_script[23] = 0x88;
    opt_coinbase_script[24] = 0xac;
    return 25;
}

std::string bin2hex(const void *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    const auto *bytes = static_cast<const uint8_t *>(data);
    // The string is sized to 2n characters, and each byte fills its own pair of lowercase digits;
    // n = 0 gives an empty string.
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}
