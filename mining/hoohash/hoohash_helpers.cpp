// The helpers of the HooHash module that nothing in the program calls: byte
// and hex utilities, the big-integer buffer, a second name for the proof of
// work and a few diagnostic printers kept for debugging.
#include "mining/hoohash/hoohash_helpers.h"

#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void print_rounding_mode()
{
    printf("current rounding direction:  ");
    switch (fegetround()) {
    case FE_TONEAREST: printf("FE_TONEAREST"); break;
    case FE_DOWNWARD: printf("FE_DOWNWARD"); break;
    case FE_UPWARD: printf("FE_UPWARD"); break;
    case FE_TOWARDZERO: printf("FE_TOWARDZERO"); break;
    default: printf("unknown"); break;
    }
    printf("\n");
}

uint8_t *memdup_bytes(const uint8_t *src, size_t n)
{
    // Allocating one byte when n is zero keeps a null result meaning only out of memory; the copy
    // is skipped for n of zero, so src may then be null.
    auto *copy = static_cast<uint8_t *>(malloc(n ? n : 1));
    if (copy && n)
        memcpy(copy, src, n);
    return copy;
}

uint8_t *reverse_copy_bytes(const uint8_t *src, size_t n)
{
    auto *copy = static_cast<uint8_t *>(malloc(n ? n : 1));
    if (!copy)
        return nullptr;
    // Byte k takes byte n - 1 - k, so 01 02 03 becomes 03 02 01.
    for (size_t k = 0; k < n; k++)
        copy[k] = src[n - 1 - k];
    return copy;
}

bool bigint_alloc(BigInt *value, size_t n)
{
    // calloc zero-fills the bytes; on failure length stays 0, so loops over length, such as
    // bigint_print's, do nothing.
    value->bytes = static_cast<uint8_t *>(calloc(n ? n : 1, 1));
    value->length = value->bytes ? n : 0;
    return value->bytes != nullptr;
}

void bigint_free(BigInt *value)
{
    free(value->bytes);
    // Resetting the pointer makes a second bigint_free harmless, since free of null does nothing.
    value->bytes = nullptr;
    value->length = 0;
}

void bigint_print(const BigInt *value)
{
    for (size_t k = 0; k < value->length; k++)
        printf("%d", value->bytes[k]);
    printf("\n");
}

bool bigint_big_endian(BigInt *out, const uint8_t *buffer, size_t n)
{
    // On success out owns a buffer the caller releases with bigint_free; the hex lines are skipped
    // when either conversion fails, and the result is still true.
    if (!bigint_alloc(out, n))
        return false;
    for (size_t k = 0; k < n; k++)
        out->bytes[k] = buffer[n - 1 - k];
    char *before = bytes_to_hex(buffer, n);
    char *after = bytes_to_hex(out->bytes, n);
    if (before && after) {
        printf("Before Big endian: %s\n", before);
        printf("Big endian: %s\n", after);
    }
    free(before);
    free(after);
    return true;
}

char *bytes_to_hex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    // Two characters per byte plus the terminator.
    auto *text = static_cast<char *>(malloc(2 * n + 1));
    if (!text)
        return nullptr;
    for (size_t k = 0; k < n; k++) {
        // High nibble first: 0xA7 gives "a7".
        text[2 * k] = digits[bytes[k] >> 4];
        text[2 * k + 1] = digits[bytes[k] & 0x0F];
    }
    text[2 * n] = '\0';
    return text;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Anything else, uppercase digits included, gives -1, which makes hex_to_bytes reject the
    // whole string.
    return -1;
}

uint8_t *hex_to_bytes(const char *hex, size_t *count)
{
    size_t len = strlen(hex);
    if (len % 2 != 0) {
        fprintf(stderr, "Invalid hex string length.\n");
        return nullptr;
    }
    auto *bytes = static_cast<uint8_t *>(malloc(len / 2 ? len / 2 : 1));
    if (!bytes)
        return nullptr;
    // *count is written only once every pair has converted.
    for (size_t k = 0; k < len / 2; k++) {
        int hi = hex_digit(hex[2 * k]);
        int lo = hex_digit(hex[2 * k + 1]);
        if (hi < 0 || lo < 0) {
            free(bytes);
            return nullptr;
        }
        bytes[k] = (uint8_t)(hi << 4 | lo);
    }
    *count = len / 2;
    return bytes;
}

void bytes_to_u64x4_be(const uint8_t in[32], uint64_t out[4])
{
    for (int w = 0; w < 4; w++) {
        uint64_t word = 0;
        for (int b = 0; b < 8; b++)
            word = (word << 8) | in[w * 8 + b];
        out[w] = word;
    }
}

void copy_hash32(uint8_t dst[32], const uint8_t src[32])
{
    memcpy(dst, src, 32);
}

void bswap_words8(const uint32_t in[8], uint32_t out[8])
{
    for (int w = 0; w < 8; w++)
        out[w] = __builtin_bswap32(in[w]);
}

void print_hex_line(const uint8_t *bytes, size_t n)
{
    for (size_t k = 0; k < n; k++)
        printf("%02x", bytes[k]);
    printf("\n");
}

void hoohash_pow_copy(hoohash_state *state, uint8_t out[32])
{
    hoohash_pow(state, out);
}
