// Fuzz target of the request-target decoder, checked by a round trip: arbitrary bytes x are written
// as a target (each byte plain where the decoder copies it, else as %XX in upper, lower or mixed
// case), followed by a blank, a "?" or the end; decoding that target gives back x, cut to size - 1
// bytes. dst stays terminated within its size, nothing is written after the terminator, a target
// longer than size - 1 bytes is reported as too long, and otherwise a decoded NUL is reported, and
// only then.
#include "http/url_decode.h"

#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The target that must decode to `x`: form[i] says how byte i is written (0 plain where it may be,
// 1 %XX, 2 %xx, 3 %Xx), `stop` (" ", "?" or "") ends it and `after` is what a request has beyond it.
std::string encode(const std::string& x, const std::vector<int>& form, const char* stop, const std::string& after)
{
    static const char upper[] = "0123456789ABCDEF";
    static const char lower[] = "0123456789abcdef";
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < x.size(); i++) {
        unsigned char b = static_cast<unsigned char>(x[i]);
        // NUL, blank and "?" end the target, so they can only come escaped.
        bool may_be_plain = b != '\0' && b != ' ' && b != '?';
        if (form[i] == 0 && may_be_plain) {
            pieces.emplace_back(1, static_cast<char>(b));
        } else {
            const char* high = form[i] == 2 ? lower : upper;
            const char* low = form[i] == 1 ? upper : lower;
            pieces.push_back({'%', high[b >> 4], low[b & 15]});
        }
    }
    std::string tail = std::string(stop) + after;
    // A plain "%" stays a "%" only when no two hex digits follow it; else it must be written %25.
    for (std::size_t i = pieces.size(); i-- > 0;) {
        if (pieces[i] != "%")
            continue;
        std::string next;
        for (std::size_t j = i + 1; j < pieces.size() && next.size() < 2; j++)
            next += pieces[j];
        if (next.size() < 2)
            next += tail;
        if (next.size() >= 2 && is_hex(next[0]) && is_hex(next[1]))
            pieces[i] = "%25";
    }
    std::string out;
    for (const std::string& p : pieces)
        out += p;
    return out + tail;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // The dispatcher passes 4094; small sizes test the cut.
    std::size_t dst_size = input.ConsumeBool() ? 4094 : input.ConsumeIntegralInRange<std::size_t>(1, 64);
    static const char* const stops[] = {" ", "?", ""};
    const char* stop = stops[input.ConsumeIntegralInRange<int>(0, 2)];
    std::string after = *stop != '\0' ? input.ConsumeRandomLengthString(32) : std::string();
    std::string x;
    std::vector<int> form;
    while (input.remaining_bytes() > 0) {
        x.push_back(static_cast<char>(input.ConsumeIntegral<std::uint8_t>()));
        form.push_back(input.ConsumeIntegralInRange<int>(0, 3));
    }
    std::string target = encode(x, form, stop, after);

    // Exact heap blocks, so that a read past the source's NUL or a write past dst is caught.
    char* src = new char[target.size() + 1];
    std::memcpy(src, target.c_str(), target.size() + 1);
    char* dst = new char[dst_size];
    std::memset(dst, 0x5A, dst_size);

    decode_result result = url_decode_path(src, dst, dst_size);

    const void* nul = std::memchr(dst, '\0', dst_size);
    FUZZ_CHECK(nul != nullptr, "dst is terminated within its size");
    std::string want = x.substr(0, dst_size - 1);
    FUZZ_CHECK(std::memcmp(dst, want.data(), want.size()) == 0, "decoding the encoded bytes gives them back");
    FUZZ_CHECK(dst[want.size()] == '\0', "the decoded target is followed by its terminator");
    bool too_long = x.size() > dst_size - 1;
    FUZZ_CHECK((result == decode_too_long) == too_long, "a target that does not fit is reported, and only then");
    if (!too_long)
        FUZZ_CHECK((result == decode_nul) == (want.find('\0') != std::string::npos),
                   "a decoded NUL is reported, and only then");
    for (std::size_t i = want.size() + 1; i < dst_size; i++)
        FUZZ_CHECK(dst[i] == 0x5A, "nothing is written after the terminator");

    delete[] dst;
    delete[] src;
    return 0;
}
