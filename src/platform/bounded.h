// Bounded text helpers: every write into a fixed-size text buffer goes through these.
#pragma once
#include <cstddef>

// Copies at most size - 1 bytes of src and terminates (nothing when size is 0); returns strlen(src).
std::size_t copy_bounded(char* dst, const char* src, std::size_t size);

// Appends src to the text in dst, a buffer of size bytes in all; returns existing length + strlen(src),
// or size + strlen(src) when dst holds no terminator within size bytes (nothing is then written).
std::size_t append_bounded(char* dst, const char* src, std::size_t size);

// Appends the decimal text of value (a '-' first when negative) as append_bounded appends a text.
std::size_t append_decimal(char* dst, long long value, std::size_t size);

// Length of text before its terminator, never more than max; reads no byte beyond the first max.
std::size_t bounded_length(const char* text, std::size_t max);
