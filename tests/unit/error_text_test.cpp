#include "platform/error_text.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {
// What every text must be, whatever the system says: one line of text, no line end, no closing period.
void expect_one_clean_line(const std::string& text)
{
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text.back(), ' ') << text;
    EXPECT_NE(text.front(), ' ') << text;
}

struct row {
    const char* label;
    int code;
    const char* expected;
};
} // namespace

TEST(SystemErrorText, TheSystemsWordsForTheListenersErrors)
{
    // The Windows texts are the system's message table's (Wine's under Wine), the POSIX ones the C
    // library's.
    const row posix_rows[] = {
        {"address in use", EADDRINUSE, "Address already in use"},
        {"address not local", EADDRNOTAVAIL, "Cannot assign requested address"},
        {"no permission", EACCES, "Permission denied"},
        {"too many open files", EMFILE, "Too many open files"},
        {"a number the system does not know", 98765, "Unknown error 98765"},
    };
    const row windows_rows[] = {
        {"address in use (WSAEADDRINUSE)", 10048, nullptr},
        {"address not local (WSAEADDRNOTAVAIL)", 10049, nullptr},
        {"no permission (WSAEACCES)", 10013, nullptr},
        {"file not found", 2, nullptr},
        {"a number the system does not know", 98765, "Unknown error 98765"},
    };
    for (const row& r : windows_path_style ? windows_rows : posix_rows) {
        SCOPED_TRACE(r.label);
        std::string text = system_error_text(r.code).text;
        expect_one_clean_line(text);
        if (r.expected != nullptr)
            EXPECT_EQ(text, r.expected);
        else
            EXPECT_EQ(text.find("Unknown error"), std::string::npos) << "the system knows " << r.code << ": " << text;
    }
}
