// Fuzz target of the request-target decoder: dst stays terminated within its size, never gets
// more than size - 1 bytes, and holds exactly the decoding of the target.
#include "net/url_decode.h"

#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {
int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The decoding the target must yield: stop at NUL, blank or "?"; %XX gives one byte; at most
// size - 1 bytes.
std::string expected_decoding(const char* src, std::size_t size)
{
    std::string out;
    std::size_t i = 0;
    while (src[i] != '\0' && src[i] != ' ' && src[i] != '?' && out.size() < size - 1) {
        if (src[i] == '%' && hex_digit(static_cast<unsigned char>(src[i + 1])) >= 0 &&
            hex_digit(static_cast<unsigned char>(src[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hex_digit(static_cast<unsigned char>(src[i + 1])) * 16 +
                                            hex_digit(static_cast<unsigned char>(src[i + 2]))));
            i += 3;
        } else {
            out.push_back(src[i]);
            i++;
        }
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // The dispatcher passes 1022; small sizes test the cut.
    std::size_t dst_size = input.ConsumeBool() ? 1022 : input.ConsumeIntegralInRange<std::size_t>(1, 64);
    std::string text = input.ConsumeRemainingBytesAsString();

    // Exact heap blocks, so that a read past the source's NUL or a write past dst is caught.
    char* src = new char[text.size() + 1];
    std::memcpy(src, text.c_str(), text.size() + 1);
    char* dst = new char[dst_size];
    std::memset(dst, 0x5A, dst_size);

    int result = url_decode_path(src, dst, dst_size);

    const void* nul = std::memchr(dst, '\0', dst_size);
    FUZZ_CHECK(nul != nullptr, "dst is terminated within its size");
    std::string want = expected_decoding(src, dst_size);
    FUZZ_CHECK(want.size() <= dst_size - 1, "the decoding holds at most size - 1 bytes");
    FUZZ_CHECK(std::memcmp(dst, want.data(), want.size()) == 0, "dst holds the decoded target");
    FUZZ_CHECK(dst[want.size()] == '\0', "the decoded target is followed by its terminator");
    FUZZ_CHECK((result == -1) == (want.find('\0') != std::string::npos), "a decoded NUL is reported, and only then");
    for (std::size_t i = want.size() + 1; i < dst_size; i++)
        FUZZ_CHECK(dst[i] == 0x5A, "nothing is written after the terminator");

    delete[] dst;
    delete[] src;
    return 0;
}
