#include "platform/error_text.h"

#include "platform/bounded.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// strerror_r comes in two forms: the GNU one gives the text (in buf or a constant), the XSI one 0
// and the text in buf.
[[maybe_unused]] const char* text_of(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* text_of(int xsi_result, const char* buf) { return xsi_result == 0 ? buf : nullptr; }
} // namespace

int system_last_error() { return errno; }

error_text system_error_text(int code)
{
    error_text out{};
    char buf[sizeof out.text];
    const char* text = text_of(strerror_r(code, buf, sizeof buf), buf);
    if (text == nullptr || text[0] == '\0')
        std::snprintf(out.text, sizeof out.text, "Unknown error %d", code);
    else
        copy_bounded(out.text, text, sizeof out.text);
    return out;
}
