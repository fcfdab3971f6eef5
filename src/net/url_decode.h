// The decoder of request targets.
#pragma once
#include <cstddef>

// Decodes the target at src into dst (size >= 1 bytes): stops at NUL, blank or "?" in src,
// turns %XX into its byte and copies everything else; dst is always terminated. Returns 0, or -1
// when a %00 put a NUL inside what was decoded.
int url_decode_path(const char* src, char* dst, std::size_t size);
