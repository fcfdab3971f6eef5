// Fuzz target of the file responder's request conditions: header lines (If-Modified-Since, Range,
// If-Range and any other) are read with conditions_read_line, and decide_answer then chooses the
// answer for files of several sizes and Last-Modified dates.
//
// Layout of the input (FuzzedDataProvider): from its end, one more file size to try; the rest, from
// its start, is the header block, one line per LF (a CR before the LF is dropped, as the line reader
// does).
//
// Checked for every size and date: the status is 200, 206, 304 or 416; a 206 covers
// 0 <= first <= last < size with body_length = last - first + 1; a 200 or 304 is the whole file; a
// 416 never answers an empty file and announces no body; Content-Range goes with every 200, 206 and
// 304 about a non-empty file and never with 416; 304 comes exactly when If-Modified-Since matches the
// file's date; the value fields stay terminated within their size.
#include "content/conditions.h"

#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {
constexpr std::int64_t gib = 1024LL * 1024 * 1024;
const char* const dates[] = {nullptr, "Sun, 06 Nov 1994 08:49:37 GMT", "Thu, 01 Jan 1970 00:00:00 GMT"};

bool matches_date(const char* value, const char* date)
{
    return date != nullptr && std::strncmp(value, date, http_date_size - 1) == 0;
}

void check_answer(const request_conditions& c, const char* date, std::int64_t file_size)
{
    file_answer a;
    std::memset(&a, 0x5A, sizeof a);
    decide_answer(&c, date, file_size, &a);

    FUZZ_CHECK(a.status == 200 || a.status == 206 || a.status == 304 || a.status == 416,
               "the status is 200, 206, 304 or 416");
    bool ims_matches = c.ims_value[0] != '\0' && matches_date(c.ims_value, date);
    FUZZ_CHECK((a.status == 304) == ims_matches, "304 comes exactly when If-Modified-Since matches the date");
    switch (a.status) {
    case 206:
        FUZZ_CHECK(0 <= a.first && a.first <= a.last && a.last < file_size, "a 206 range lies in the file");
        FUZZ_CHECK(a.body_length == a.last - a.first + 1, "a 206 body is the range's length");
        FUZZ_CHECK(a.content_range == 1, "a 206 carries Content-Range");
        break;
    case 200:
    case 304:
        FUZZ_CHECK(a.first == 0, "a whole-file answer starts at the first byte");
        if (file_size >= 0)
            FUZZ_CHECK(a.body_length == file_size && a.last == file_size - 1, "a whole-file answer is the whole file");
        else
            FUZZ_CHECK(a.body_length <= 0, "a file of unknown size runs to its end");
        FUZZ_CHECK(a.content_range == (file_size > 0 ? 1 : 0), "Content-Range goes with a non-empty file");
        break;
    case 416:
        FUZZ_CHECK(file_size != 0, "an empty file is never unsatisfiable");
        FUZZ_CHECK(a.body_length <= 0, "a 416 announces no body of the file");
        FUZZ_CHECK(a.content_range == 0, "a 416 carries no Content-Range");
        break;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::int64_t extra_size = input.ConsumeIntegralInRange<std::int64_t>(-1, INT64_MAX);
    std::string block = input.ConsumeRemainingBytesAsString();

    request_conditions c;
    std::memset(&c, 0x5A, sizeof c);
    conditions_init(&c);
    std::size_t start = 0;
    while (start <= block.size()) {
        std::size_t lf = block.find('\n', start);
        std::size_t end = lf == std::string::npos ? block.size() : lf;
        std::string line = block.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A heap block of the line's own length, as the line reader's buffer ends at its terminator.
        std::string text(line.c_str()); // up to a NUL, as the reader's caller sees the line
        char* exact = new char[text.size() + 1];
        std::memcpy(exact, text.c_str(), text.size() + 1);
        conditions_read_line(&c, exact);
        delete[] exact;
        FUZZ_CHECK(std::memchr(c.ims_value, '\0', sizeof c.ims_value) != nullptr,
                   "the If-Modified-Since value is terminated within its size");
        FUZZ_CHECK(std::memchr(c.if_range_value, '\0', sizeof c.if_range_value) != nullptr,
                   "the If-Range value is terminated within its size");
        if (lf == std::string::npos)
            break;
        start = lf + 1;
    }

    const std::int64_t sizes[] = {0, 1, 1000, 5 * gib, -1, extra_size};
    for (std::int64_t file_size : sizes)
        for (const char* date : dates)
            check_answer(c, date, file_size);
    return 0;
}
