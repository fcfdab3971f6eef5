// The program's arguments come from the wide command line, converted to UTF-8. CTest starts this
// test with the extra arguments below after the GoogleTest options.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>

namespace {
int saved_argc = 0;
char** saved_argv = nullptr;
} // namespace

TEST(Arguments, WideCommandLineArrivesAsUtf8)
{
    int count = -1;
    char** args = process_arguments(saved_argc, saved_argv, &count);
    ASSERT_NE(args, nullptr);
    ASSERT_GE(count, 4);
    EXPECT_EQ(args[count], nullptr) << "the vector ends in a null pointer";
    // The last three arguments, as CTest passed them.
    EXPECT_EQ(std::string(args[count - 3]), "--root");
    EXPECT_EQ(std::string(args[count - 2]), "Gr\xC3\xBC\xC3\x9F" "e-\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1-\xE4\xB8\xAD\xE6\x96\x87")
        << "German, Greek and Chinese survive, which the ANSI code page cannot hold";
    EXPECT_EQ(std::string(args[count - 1]), "with space");
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    saved_argc = argc;
    saved_argv = argv;
    return RUN_ALL_TESTS();
}
