// The decoder of request targets.
#pragma once
#include <cstddef>

// What decoding a target found.
enum decode_result {
    decode_ok = 0,
    decode_nul = 1,      // a %00 put a NUL inside what was decoded
    decode_too_long = 2, // the decoded target needs more than size - 1 bytes; dst holds its cut start
};

// Decodes the target at src into dst (size >= 1 bytes): stops at NUL, blank or "?" in src,
// turns %XX into its byte and copies everything else; dst is always terminated. decode_too_long
// wins over decode_nul.
decode_result url_decode_path(const char* src, char* dst, std::size_t size);
