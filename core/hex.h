// Hexadecimal text to bytes, for pool messages and JSON members, and the
// payout address given with coinbase-addr turned into its output script.
#pragma once

#include <string>

#include <cstddef>
#include <cstdint>
#include <jansson.h>

// Decodes hex text into `len` bytes; true when exactly `len` bytes were
// written. Text beyond 2 * len characters is ignored; len 0 is true at once.
bool hex2bin(uint8_t *out, const char *hex, size_t len);

// The same for a string member `name` of a JSON object.
bool json_hex_field(const json_t *obj, const char *name, uint8_t *out, size_t len);

// Decodes a Base58 payout address and writes its output script into
// opt_coinbase_script: 23 bytes (pay to script hash, versions 5 and 196) or
// 25 bytes (pay to public-key hash). Returns that length, or 0 for an invalid
// address, in which case the buffer is left as it was.
std::size_t payout_address_script(const char *address);

// Lower-case hex text, two digits per byte.
std::string bin2hex(const void *data, size_t n);
