// The runtime's limit of open streams: once the process is prepared for serving, more files can be
// open at once than the 512 streams the runtime starts with, so that hundreds of connections that
// each hold a file do not make the next open fail.
#include "platform/fs.h"
#include "platform/fs_win32.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>
#include <windows.h>

namespace fs = std::filesystem;

TEST(StreamLimit, SixHundredStreamsAreOpenAtOnceAfterPreparing)
{
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec) / (L"qd-win-streams-" + std::to_wstring(GetCurrentProcessId()));
    ASSERT_FALSE(ec) << ec.message();
    fs::create_directories(dir, ec);
    ASSERT_FALSE(ec) << ec.message();
    {
        std::ofstream out(dir / L"a.txt", std::ios::binary);
        out << "abc";
    }
    char* dir_utf8 = wide_to_utf8(dir.c_str());
    ASSERT_NE(dir_utf8, nullptr);
    std::string path = std::string(dir_utf8) + "\\a.txt";
    std::free(dir_utf8);

    process_prepare_for_serving();

    // More than the 512 the runtime starts with (three of which the standard streams hold).
    constexpr int wanted = 600;
    std::vector<std::FILE*> files;
    for (int i = 0; i < wanted; i++) {
        std::FILE* file = u8_fopen(path.c_str(), "rb");
        if (file == nullptr)
            break;
        files.push_back(file);
    }
    EXPECT_EQ(static_cast<int>(files.size()), wanted) << "streams open at once";
    if (!files.empty()) {
        char got[4] = {};
        EXPECT_EQ(std::fread(got, 1, 3, files.back()), 3u) << "the last stream opened reads its file";
        EXPECT_EQ(std::string(got), "abc");
    }
    for (std::FILE* file : files)
        std::fclose(file);
    // Once closed, the streams can be had again.
    std::FILE* again = u8_fopen(path.c_str(), "rb");
    EXPECT_NE(again, nullptr);
    if (again != nullptr)
        std::fclose(again);
    fs::remove_all(dir, ec);
}
