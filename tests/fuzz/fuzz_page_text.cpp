// Fuzz target of the listing's names: html_escape and encode_link on the same text and buffer size.
//
// Layout of the input (FuzzedDataProvider): from its end, the size of the output buffer; the rest,
// from its start and up to its first NUL, is the text.
//
// html_escape: the output is terminated within size; it holds no raw < > ", and every & starts one of
// &amp; &lt; &gt; &quot;; unescaped, it is the escaping of a prefix of the text, cut only where the
// next character's escape would not fit.
// encode_link: the output is terminated within size; it holds only A-Z a-z 0-9 - . _ ~ / and %XX with
// upper-case hex, each %XX standing for a byte outside that set; it never starts with "//"; decoded, it
// is a prefix of the text with its leading slashes collapsed to one, cut only where the next byte's
// form would not fit.
#include "content/page_text.h"

#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {
bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

int upper_hex(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A heap block of the text's own length, so that a read past its terminator is caught.
char* exact_copy(const std::string& text)
{
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

std::size_t escape_length(char c)
{
    switch (c) {
    case '&': return 5;
    case '<':
    case '>': return 4;
    case '"': return 6;
    default: return 1;
    }
}

void check_html_escape(const std::string& text, std::size_t size)
{
    char* src = exact_copy(text);
    char* dst = new char[size];
    std::memset(dst, 'Z', size);
    html_escape(src, dst, size);
    delete[] src;

    FUZZ_CHECK(std::memchr(dst, '\0', size) != nullptr, "the escaped text is terminated within size");
    std::string out(dst);
    delete[] dst;
    std::string plain;
    for (std::size_t i = 0; i < out.size(); i++) {
        char c = out[i];
        FUZZ_CHECK(c != '<' && c != '>' && c != '"', "the escaped text holds no raw < > \"");
        if (c != '&') {
            plain.push_back(c);
            continue;
        }
        static const struct {
            const char* entity;
            char byte;
        } entities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
        bool known = false;
        for (const auto& e : entities) {
            if (out.compare(i, std::strlen(e.entity), e.entity) == 0) {
                plain.push_back(e.byte);
                i += std::strlen(e.entity) - 1;
                known = true;
                break;
            }
        }
        FUZZ_CHECK(known, "every & of the escaped text starts &amp; &lt; &gt; or &quot;");
    }
    FUZZ_CHECK(text.compare(0, plain.size(), plain) == 0, "the escaped text stands for a prefix of the text");
    if (plain.size() < text.size())
        FUZZ_CHECK(out.size() + escape_length(text[plain.size()]) > size - 1,
                   "the text is cut only where the next escape does not fit");
}

void check_encode_link(const std::string& text, std::size_t size)
{
    char* src = exact_copy(text);
    char* dst = new char[size];
    std::memset(dst, 'Z', size);
    encode_link(src, dst, size);
    delete[] src;

    FUZZ_CHECK(std::memchr(dst, '\0', size) != nullptr, "the link is terminated within size");
    std::string out(dst);
    delete[] dst;
    FUZZ_CHECK(out.compare(0, 2, "//") != 0, "the link never starts with \"//\"");
    std::string decoded;
    for (std::size_t i = 0; i < out.size(); i++) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c != '%') {
            FUZZ_CHECK(unreserved(c), "the link holds only A-Z a-z 0-9 - . _ ~ / besides its escapes");
            decoded.push_back(static_cast<char>(c));
            continue;
        }
        int high = i + 1 < out.size() ? upper_hex(static_cast<unsigned char>(out[i + 1])) : -1;
        int low = i + 2 < out.size() ? upper_hex(static_cast<unsigned char>(out[i + 2])) : -1;
        FUZZ_CHECK(high >= 0 && low >= 0, "every % of the link starts %XX with upper-case hex");
        auto byte = static_cast<unsigned char>(high * 16 + low);
        FUZZ_CHECK(!unreserved(byte), "only bytes outside the allowed set are escaped");
        decoded.push_back(static_cast<char>(byte));
        i += 2;
    }
    std::size_t slashes = 0;
    while (slashes < text.size() && text[slashes] == '/')
        slashes++;
    std::string collapsed = slashes > 1 ? text.substr(slashes - 1) : text;
    FUZZ_CHECK(collapsed.compare(0, decoded.size(), decoded) == 0,
               "the link stands for a prefix of the text with its leading slashes collapsed");
    if (decoded.size() < collapsed.size()) {
        std::size_t next = unreserved(static_cast<unsigned char>(collapsed[decoded.size()])) ? 1 : 3;
        FUZZ_CHECK(out.size() + next > size - 1, "the link is cut only where the next byte's form does not fit");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // The listing uses buffers of a few KiB; small sizes test the cut.
    std::size_t out_size = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(1, 40)
                                               : input.ConsumeIntegralInRange<std::size_t>(1, 8192);
    std::string text = input.ConsumeRemainingBytesAsString();
    text.resize(std::strlen(text.c_str()));

    check_html_escape(text, out_size);
    check_encode_link(text, out_size);
    return 0;
}
