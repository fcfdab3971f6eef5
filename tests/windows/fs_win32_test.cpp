// The UTF-8 file-system layer on Windows: conversions, stat, streams and directory enumeration by
// names outside ASCII. Files are made and checked with std::filesystem's wide-character paths, which
// do not go through the layer under test.
#include "platform/fs.h"
#include "platform/fs_win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>
#include <windows.h>

namespace fs = std::filesystem;

namespace {
// The same names as UTF-8 bytes and as UTF-16 text.
struct name_pair {
    const char* label;
    // Both spellings must stand for the same text, because tests make a file under one and look
    // for it under the other.
    const char* utf8;
    const wchar_t* wide;
};

// A hex escape takes in every hex digit that follows it, so the German literal is closed after
// \x9F and opened again before the letter e.
const name_pair non_ascii_names[] = {
    {"German", "Gr\xC3\xBC\xC3\x9F" "e \xC3\x84pfel.txt", L"Gr\u00FC\u00DFe \u00C4pfel.txt"},
    {"Greek", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1.txt", L"\u0395\u03BB\u03BB\u03AC\u03B4\u03B1.txt"},
    {"Chinese", "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE4\xBB\xB6.txt", L"\u4E2D\u6587\u6587\u4EF6.txt"},
};

// Reads in binary, so line ends show as they are on disk. A file that does not open gives an empty
// string, which then fails the caller's comparison.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held and writes the bytes unchanged, so sizes match the data. The stream
// closes on return, and the layer under test finds the file complete and no longer open.
void spit(const fs::path& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// wide_to_utf8 hands over memory that the caller must free. A failed conversion becomes an empty
// string, which SetUp checks for the test folder.
std::string utf8_of(const fs::path& path)
{
    char* text = wide_to_utf8(path.c_str());
    std::string result = text != nullptr ? text : "";
    std::free(text);
    return result;
}

// Opens `path` as the file responder does and closes it again: whether it opened; its stat in *st.
bool open_and_close(const std::string& path, stat_record* st)
{
    // The record is cleared first, so nothing from an earlier row can pass for this file's data. A
    // directory counts as not opened, since open_ok is the one result accepted.
    disk_file f = no_disk_file;
    *st = stat_record{};
    if (u8_open_object(path.c_str(), &f, st) != open_ok)
        return false;
    file_close(f);
    return true;
}

// Every test runs in a fresh temporary directory.
class WindowsFileSystem : public testing::Test {
protected:
    void SetUp() override
    {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        ASSERT_FALSE(ec) << ec.message();
        // The process id keeps test programs that run side by side apart, and the counter keeps
        // the tests within one process apart.
        dir_ = base / (L"qd-win-fs-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                       std::to_wstring(counter_++));
        // Process ids come round again, so a folder of this name may be left from an earlier run.
        // It has to go first: create_directories returns true just when it made something, and the
        // next line asks for that.
        fs::remove_all(dir_, ec);
        ASSERT_TRUE(fs::create_directories(dir_, ec)) << ec.message();
        dir_utf8_ = utf8_of(dir_);
        ASSERT_FALSE(dir_utf8_.empty());
    }
    void TearDown() override
    {
        // The error_code form does not throw, and its outcome is not looked at, so a leftover file
        // does not fail a test that passed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string in_dir(const char* name_utf8) const { return dir_utf8_ + "\\" + name_utf8; }

    // The names that u8_readdir gives for the directory at `path`, and how many reads gave none at
    // the end (two reads are made after the last entry).
    static std::multiset<std::string> list(const std::string& path)
    {
        // A multiset keeps duplicates, so an entry given twice makes the comparison with the
        // expected names fail.
        std::multiset<std::string> names;
        directory_stream* dir = nullptr;
        // This has to be EXPECT: the ASSERT macros return without a value, which a function with a
        // result cannot do. The null check below does the leaving instead.
        EXPECT_EQ(u8_open_directory(path.c_str(), &dir), open_ok) << path;
        if (dir == nullptr)
            return names;
        directory_entry* entry = nullptr;
        // The limit of 1000 keeps an enumeration that does not end from hanging the test. In that
        // case entry is still set after the loop and the next check fails.
        for (int i = 0; i < 1000 && (entry = u8_readdir(dir)) != nullptr; i++) {
            names.insert(entry->name);
            EXPECT_EQ(entry->name_length, std::strlen(entry->name)) << entry->name;
        }
        EXPECT_EQ(entry, nullptr) << "the enumeration ends";
        EXPECT_EQ(u8_readdir(dir), nullptr) << "a read after the end gives none";
        EXPECT_EQ(u8_closedir(dir), 0);
        return names;
    }

    // The same folder in two forms: dir_ goes to std::filesystem and the Windows calls, dir_utf8_
    // to the layer under test.
    fs::path dir_;
    std::string dir_utf8_;
    static int counter_;
};
int WindowsFileSystem::counter_ = 0;
} // namespace

// Null in gives null out, which differs from empty text: that gives an allocated string holding
// just the terminator, and the caller must free it.
TEST(Utf8Conversion, NoneGivesNone)
{
    EXPECT_EQ(utf8_to_wide(nullptr), nullptr);
    EXPECT_EQ(wide_to_utf8(nullptr), nullptr);
}

TEST(Utf8Conversion, EmptyTextGivesOnlyTheTerminator)
{
    wchar_t* wide = utf8_to_wide("");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide[0], L'\0');
    std::free(wide);
    char* utf8 = wide_to_utf8(L"");
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(utf8[0], '\0');
    std::free(utf8);
}

TEST(Utf8Conversion, NonAsciiTextGoesBothWaysUnchanged)
{
    // The smiley takes two 16-bit units in UTF-16 and four bytes in UTF-8, so a conversion that
    // handled units one by one would break it.
    const name_pair rows[] = {
        non_ascii_names[0],
        non_ascii_names[1],
        non_ascii_names[2],
        {"outside the basic plane (a surrogate pair)", "smile \xF0\x9F\x98\x80", L"smile \U0001F600"},
        {"plain ASCII", "index.html", L"index.html"},
    };
    for (const name_pair& r : rows) {
        SCOPED_TRACE(r.label);
        wchar_t* wide = utf8_to_wide(r.utf8);
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(std::wstring(wide), std::wstring(r.wide));
        // The way back starts from the layer's own wide text and not from the table's, so the two
        // conversions are shown to be each other's inverse for these names.
        char* back = wide_to_utf8(wide);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(back), std::string(r.utf8));
        std::free(back);
        std::free(wide);
    }
}

TEST(Utf8Conversion, InvalidUtf8IsReplacedNotRejected)
{
    // The byte FF cannot occur in UTF-8. It becomes one replacement character and its neighbours
    // stay, giving three units and the terminator. The literal is split because b would be read as
    // a further hex digit.
    wchar_t* wide = utf8_to_wide("a\xFF" "b");
    ASSERT_NE(wide, nullptr) << "invalid bytes must not make the conversion fail";
    EXPECT_EQ(wide[0], L'a');
    EXPECT_EQ(wide[1], L'\uFFFD');
    EXPECT_EQ(wide[2], L'b');
    EXPECT_EQ(wide[3], L'\0');
    std::free(wide);
}

TEST_F(WindowsFileSystem, StatReachesFilesAndDirectoriesByNonAsciiNames)
{
    for (const name_pair& r : non_ascii_names) {
        SCOPED_TRACE(r.label);
        spit(dir_ / r.wide, "12345");
        // The added ".d" lets the folder lie beside the file of the same name, so both kinds are
        // tested with the same characters.
        fs::create_directory(dir_ / (std::wstring(r.wide) + L".d"));

        stat_record st{};
        ASSERT_EQ(u8_stat(in_dir(r.utf8).c_str(), &st), 0);
        EXPECT_NE(st.mode & stat_mode_regular, 0);
        EXPECT_EQ(st.mode & stat_mode_directory, 0);
        EXPECT_EQ(st.size, 5);
        // The record started zeroed, so times above 0 show that the call filled them in.
        EXPECT_GT(st.modification_time, 0);
        EXPECT_GT(st.creation_time, 0);

        stat_record dst{};
        ASSERT_EQ(u8_stat((in_dir(r.utf8) + ".d").c_str(), &dst), 0);
        EXPECT_NE(dst.mode & stat_mode_directory, 0);
    }
}

TEST_F(WindowsFileSystem, StatFailureLeavesTheRecordUntouched)
{
    fs::create_directory(dir_ / L"docs");
    struct row {
        const char* label;
        std::string path;
    } rows[] = {
        {"missing file", in_dir("missing.txt")},
        {"empty path", ""},
        // The runtime's stat rejects a directory path that ends in a separator.
        {"directory with a trailing slash", in_dir("docs") + "/"},
        {"directory with a trailing backslash", in_dir("docs") + "\\"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        stat_record st;
        // A pattern other than zero shows a record that was cleared on failure as well as one that
        // was partly filled.
        std::memset(&st, 0xA5, sizeof st);
        stat_record before = st;
        EXPECT_EQ(u8_stat(r.path.c_str(), &st), -1);
        EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0) << "record written on failure";
    }
    stat_record none;
    EXPECT_EQ(u8_stat(nullptr, &none), -1);
    stat_record plain{};
    // Shows that the separator at the end was the reason for the two failures above, and not the
    // directory itself.
    EXPECT_EQ(u8_stat(in_dir("docs").c_str(), &plain), 0) << "the same directory without the slash";
    EXPECT_NE(plain.mode & stat_mode_directory, 0);
}

TEST_F(WindowsFileSystem, FopenReadsAndCreatesFilesByNonAsciiNames)
{
    for (const name_pair& r : non_ascii_names) {
        SCOPED_TRACE(r.label);
        // Read a file made from outside.
        spit(dir_ / r.wide, std::string("bin\r\nary\0!", 11));
        std::FILE* in = u8_fopen(in_dir(r.utf8).c_str(), "rb");
        ASSERT_NE(in, nullptr);
        char buf[32];
        std::size_t n = std::fread(buf, 1, sizeof buf, in);
        std::fclose(in);
        // The 11 bytes are ten characters, a NUL among them, and the literal's own closing NUL,
        // hence the explicit lengths. Text mode would have turned CR LF into a single LF.
        EXPECT_EQ(std::string(buf, n), std::string("bin\r\nary\0!", 11)) << "binary mode keeps every byte";

        // Create one and find it under its UTF-16 name.
        std::string made = in_dir(r.utf8) + ".log";
        std::FILE* out = u8_fopen(made.c_str(), "at");
        ASSERT_NE(out, nullptr);
        std::fputs("first\n", out);
        std::fclose(out);
        // Opening the file a second time shows that "at" keeps what is there. An open that emptied
        // the file would leave just the second line.
        out = u8_fopen(made.c_str(), "at");
        ASSERT_NE(out, nullptr);
        std::fputs("second\n", out);
        std::fclose(out);
        EXPECT_EQ(slurp(dir_ / (std::wstring(r.wide) + L".log")), "first\r\nsecond\r\n")
            << "text mode appends, and each line ends in CR LF";
    }
}

TEST_F(WindowsFileSystem, FopenFailsWithoutAFault)
{
    fs::create_directory(dir_ / L"docs");
    // A null path or a null mode has to come back as a failed open, the same answer as for a file
    // that is not there.
    EXPECT_EQ(u8_fopen(nullptr, "rb"), nullptr);
    EXPECT_EQ(u8_fopen(in_dir("x.txt").c_str(), nullptr), nullptr);
    EXPECT_EQ(u8_fopen("", "rb"), nullptr);
    EXPECT_EQ(u8_fopen(in_dir("missing.txt").c_str(), "rb"), nullptr);
    // Append mode creates a missing file but not the missing folder above it.
    EXPECT_EQ(u8_fopen(in_dir("no-such-dir\\x.log").c_str(), "at"), nullptr);
    EXPECT_EQ(u8_fopen(in_dir("docs").c_str(), "rb"), nullptr) << "a directory is no file";
}

TEST_F(WindowsFileSystem, OpenTellsFilesFromDirectoriesByNonAsciiNames)
{
    for (const name_pair& r : non_ascii_names) {
        SCOPED_TRACE(r.label);
        spit(dir_ / r.wide, "0123456789");
        fs::create_directory(dir_ / (std::wstring(r.wide) + L".d"));

        disk_file f = no_disk_file;
        stat_record st{};
        ASSERT_EQ(u8_open_object(in_dir(r.utf8).c_str(), &f, &st), open_ok);
        // Times reach the record by two routes, from the open file and from the name. They must
        // agree, or one file would show two different dates depending on the call used.
        stat_record by_name{};
        ASSERT_EQ(u8_stat(in_dir(r.utf8).c_str(), &by_name), 0);
        EXPECT_NE(st.mode & stat_mode_regular, 0);
        EXPECT_EQ(st.mode & stat_mode_directory, 0);
        EXPECT_EQ(st.size, 10);
        EXPECT_EQ(st.modification_time, by_name.modification_time) << "the same times as the stat by name";
        EXPECT_EQ(st.creation_time, by_name.creation_time);
        char buf[16] = {};
        EXPECT_EQ(file_read_at(f, 3, buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "3456");
        // From offset 8 of ten bytes just "89" is left. A short count means the end was reached,
        // and 0 means there was nothing from that offset on; an error is told apart by -1.
        EXPECT_EQ(file_read_at(f, 8, buf, 16), 2) << "less than asked at the end";
        EXPECT_EQ(file_read_at(f, 10, buf, 16), 0) << "nothing at the end";
        EXPECT_EQ(file_read_at(f, 5LL * 1024 * 1024 * 1024, buf, 16), 0) << "a 64-bit offset beyond the end";
        // Reading at 0 after reads further on shows that the offset passed in decides, so callers
        // may read ranges in whatever order they need.
        EXPECT_EQ(file_read_at(f, 0, buf, 4), 4) << "reads do not depend on a position";
        EXPECT_EQ(std::string(buf, 4), "0123");
        file_close(f);

        stat_record dst{};
        // Reset because f still holds the value of the file just closed, and the check below must
        // see what the open of a directory leaves there.
        f = no_disk_file;
        EXPECT_EQ(u8_open_object((in_dir(r.utf8) + ".d").c_str(), &f, &dst), open_directory);
        EXPECT_EQ(f.value, no_disk_file.value) << "a directory is not kept open";
        EXPECT_NE(dst.mode & stat_mode_directory, 0);
        // The two opens differ here: u8_open_object reports a directory as such, while
        // u8_open_regular treats it as though nothing were there.
        EXPECT_EQ(u8_open_regular((in_dir(r.utf8) + ".d").c_str(), &f, &dst), open_missing)
            << "a directory is no regular file";
    }
}

namespace {
// Gives `path` (a file or, with `directory`, a folder) the time `when` as its creation and last write
// time; whether the system took it.
bool set_times(const fs::path& path, bool directory, const FILETIME& when)
{
    // Changing the times needs no more than FILE_WRITE_ATTRIBUTES. Windows opens a directory as a
    // handle just when FILE_FLAG_BACKUP_SEMANTICS is given.
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, directory ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // The null in the middle leaves the last access time as it is.
    bool set = SetFileTime(h, &when, nullptr, &when) != 0;
    CloseHandle(h);
    return set;
}
} // namespace

// What the runtime's stat could not show the time of (before 1970) is not served: the open says so,
// for a file as for a directory, and as a default document such a directory is none.
TEST_F(WindowsFileSystem, OpenGivesNotAFileForATimeBefore1970)
{
    spit(dir_ / L"old.txt", "old");
    fs::create_directory(dir_ / L"old.d");
    spit(dir_ / L"new.txt", "new");
    // 1960-01-01 00:00 UTC in 100-nanosecond steps from 1601-01-01: 359 years of 365 days and 86
    // leap days, 131121 days of 864000000000 steps.
    const std::uint64_t steps_1960 = 131121ULL * 864000000000ULL;
    // FILETIME keeps its 64-bit count in two 32-bit halves, so the low and the high part are cut
    // out separately.
    FILETIME old_time;
    old_time.dwLowDateTime = static_cast<DWORD>(steps_1960 & 0xFFFFFFFFu);
    old_time.dwHighDateTime = static_cast<DWORD>(steps_1960 >> 32);
    ASSERT_TRUE(set_times(dir_ / L"old.txt", false, old_time));
    ASSERT_TRUE(set_times(dir_ / L"old.d", true, old_time));
    // object is what u8_open_object should give and regular what u8_open_regular should give. They
    // part for the old directory: the first refuses it for its time, the second finds no regular
    // file.
    struct row {
        const char* label;
        std::string path;
        open_result object;
        open_result regular;
    } rows[] = {
        {"a file of 1960", in_dir("old.txt"), open_not_file, open_not_file},
        {"a directory of 1960", in_dir("old.d"), open_not_file, open_missing},
        {"a file of today", in_dir("new.txt"), open_ok, open_ok},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        disk_file f = no_disk_file;
        stat_record st{};
        EXPECT_EQ(u8_open_object(r.path.c_str(), &f, &st), r.object);
        EXPECT_EQ(f.value == no_disk_file.value, r.object != open_ok) << "only a file that is served stays open";
        // Runs for the rows that opened nothing as well, so file_close has to accept no_disk_file.
        file_close(f);
        stat_record reg{};
        EXPECT_EQ(u8_open_regular(r.path.c_str(), &f, &reg), r.regular);
        file_close(f);
    }
}

// A file is told by its identity whatever name, case or hard link reaches it; the listing's hint finds it.
TEST_F(WindowsFileSystem, IdentityFollowsTheFileNotItsName)
{
    spit(dir_ / L"log.txt", "records");
    spit(dir_ / L"other.txt", "other");
    // Both names now lead to one file, so a comparison by path would call them different while the
    // identity must call them the same.
    ASSERT_NE(CreateHardLinkW((dir_ / L"hard.txt").c_str(), (dir_ / L"log.txt").c_str(), nullptr), 0);
    std::FILE* stream = u8_fopen(in_dir("log.txt").c_str(), "at");
    ASSERT_NE(stream, nullptr);
    file_identity log{};
    // The identity is taken from the open stream, not from a path. The opens by name below are
    // measured against it.
    ASSERT_EQ(stream_identity(stream, &log), 0);
    EXPECT_TRUE(log.known);
    struct row {
        const char* label;
        std::string path;
        int same;
    } rows[] = {
        {"its own name", in_dir("log.txt"), 1},
        {"another case", in_dir("LOG.TXT"), 1},
        {"a hard link", in_dir("hard.txt"), 1},
        {"forward slashes", dir_utf8_ + "/log.txt", 1},
        {"another file", in_dir("other.txt"), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        stat_record st{};
        ASSERT_TRUE(open_and_close(r.path, &st));
        EXPECT_EQ(same_file(&log, &st.identity), r.same);
    }
    // The hints are copied out by name during the enumeration, because they are compared after the
    // directory has been closed.
    std::map<std::string, std::uint64_t> hints;
    directory_stream* d = nullptr;
    ASSERT_EQ(u8_open_directory(dir_utf8_.c_str(), &d), open_ok);
    for (directory_entry* e = u8_readdir(d); e != nullptr; e = u8_readdir(d))
        hints[e->name] = e->identity_hint;
    u8_closedir(d);
    EXPECT_EQ(hints["log.txt"], log.hint);
    EXPECT_EQ(hints["hard.txt"], log.hint) << "a hard link shows the file's own hint";
    EXPECT_NE(hints["other.txt"], log.hint);
    stat_record by_name{};
    ASSERT_EQ(u8_stat(in_dir("log.txt").c_str(), &by_name), 0);
    // Both sides name the same file, yet they do not match, since an identity that is not known
    // equals none. Code that must recognise a file has to open it and cannot rely on u8_stat.
    EXPECT_FALSE(same_file(&log, &by_name.identity)) << "the runtime's stat tells no identity";
    std::fclose(stream);
}

// However many files had their identity told, an open tells each of them by any name, and from
// every other file.
TEST_F(WindowsFileSystem, EveryToldIdentityIsFoundByItsOpens)
{
    constexpr int told_files = 12; // more than the few whose indexes the layer keeps
    // The streams stay open until every comparison is done, so the twelve identities belong to
    // files that are in use at the same time.
    std::FILE* streams[told_files];
    file_identity told[told_files];
    for (int i = 0; i < told_files; i++) {
        // The name is plain ASCII, so building a path from a narrow string gives the same file
        // name under whatever code page the system uses.
        std::string name = "told" + std::to_string(i) + ".log";
        spit(dir_ / name, "records");
        streams[i] = u8_fopen(in_dir(name.c_str()).c_str(), "at");
        ASSERT_NE(streams[i], nullptr);
        ASSERT_EQ(stream_identity(streams[i], &told[i]), 0);
    }
    spit(dir_ / L"other.txt", "other");
    struct row {
        std::string label;
        std::string path;
        int file; // the told file it is, or -1
    };
    // The paths are in upper case while the files were made in lower case, so a match cannot come
    // from comparing the spelling.
    std::vector<row> rows;
    for (int i = 0; i < told_files; i++)
        rows.push_back({"told file " + std::to_string(i) + " in another case",
                        in_dir(("TOLD" + std::to_string(i) + ".LOG").c_str()), i});
    rows.push_back({"a file never told", in_dir("other.txt"), -1});
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        stat_record st{};
        ASSERT_TRUE(open_and_close(r.path, &st));
        // Each open is compared with all twelve identities. One must match for a told file and
        // none for other.txt, whose -1 equals no index. The comparison with a bool needs same_file
        // to return exactly 1 or 0.
        for (int i = 0; i < told_files; i++)
            EXPECT_EQ(same_file(&told[i], &st.identity), i == r.file) << "against told file " << i;
    }
    for (std::FILE* stream : streams)
        std::fclose(stream);
}

TEST_F(WindowsFileSystem, OpenTellsWhyItFailed)
{
    spit(dir_ / L"x.txt", "x");
    spit(dir_ / L"held.txt", "h");
    // A file that another opener holds without sharing it exists but may not be opened.
    HANDLE holder = CreateFileW((dir_ / L"held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The first three rows fail for different reasons in the system, a missing file, a file used
    // as a folder and a missing folder, but callers get one answer, open_missing.
    struct row {
        const char* label;
        std::string path;
        open_result object;
        open_result regular;
    } rows[] = {
        {"missing", in_dir("missing.txt"), open_missing, open_missing},
        {"a name below a file", in_dir("x.txt") + "\\y", open_missing, open_missing},
        {"in a missing directory", in_dir("none\\x.txt"), open_missing, open_missing},
        {"empty path", "", open_missing, open_missing},
        {"held without sharing", in_dir("held.txt"), open_in_use, open_in_use},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // A made-up value that is not no_disk_file, so the check shows that a failed open resets
        // f. A caller may then pass f to file_close without closing a handle that is not its own.
        disk_file f{12345};
        stat_record st{};
        EXPECT_EQ(u8_open_object(r.path.c_str(), &f, &st), r.object);
        EXPECT_EQ(f.value, no_disk_file.value);
        EXPECT_EQ(u8_open_regular(r.path.c_str(), &f, &st), r.regular);
    }
    // The holder has to let go before the open below, which shows that its lack of sharing was
    // what caused open_in_use.
    CloseHandle(holder);
    disk_file f = no_disk_file;
    stat_record st{};
    EXPECT_EQ(u8_open_object(nullptr, &f, &st), open_missing);
    EXPECT_EQ(u8_open_object(in_dir("held.txt").c_str(), &f, &st), open_ok) << "once the holder has let go";
    file_close(f);
    char buf[4];
    // Without a file the answer is -1, kept apart from the 0 that stands for the end of a file.
    EXPECT_EQ(file_read_at(no_disk_file, 0, buf, 4), -1);
}

TEST_F(WindowsFileSystem, LockedFileIsInUse)
{
    spit(dir_ / L"locked.txt", "locked bytes");
    spit(dir_ / L"empty.txt", "");
    // Shared for every use, but its bytes locked against every other handle.
    HANDLE holder = CreateFileW((dir_ / L"locked.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The zeroed structure sets the start of the range to offset 0. With MAXDWORD in both length
    // halves the lock covers the whole file, and unlocking has to name the same range.
    OVERLAPPED whole{};
    // LOCKFILE_FAIL_IMMEDIATELY makes a lock that cannot be had fail the test at once instead of
    // waiting for it.
    ASSERT_NE(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole),
              0);
    // A trial with plain system calls tells whether this system enforces the lock at all. It needs
    // a handle of its own, since a lock does not stop the handle that took it.
    HANDLE reader = CreateFileW((dir_ / L"locked.txt").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    char byte;
    DWORD got = 0;
    int read_past_lock = ReadFile(reader, &byte, 1, &got, nullptr) != 0;
    CloseHandle(reader);
    // GTEST_SKIP returns from the test at once, so the lock and the holder's handle must be
    // released before it.
    if (read_past_lock) {
        UnlockFileEx(holder, 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(holder);
        GTEST_SKIP() << "this system lets readers past locked bytes (Wine does); Windows keeps them out";
    }
    disk_file f{12345};
    stat_record st{};
    // Sharing lets the file be opened, as the trial reader showed, so the lock has to be noticed
    // inside the open. Otherwise the caller would learn of it with its first read.
    EXPECT_EQ(u8_open_object(in_dir("locked.txt").c_str(), &f, &st), open_in_use);
    EXPECT_EQ(f.value, no_disk_file.value) << "nothing is kept open";
    // Finding nothing to read in an empty file must not be mistaken for a lock.
    EXPECT_EQ(u8_open_object(in_dir("empty.txt").c_str(), &f, &st), open_ok) << "an empty file has no byte to lock";
    file_close(f);
    UnlockFileEx(holder, 0, MAXDWORD, MAXDWORD, &whole);
    EXPECT_EQ(u8_open_object(in_dir("locked.txt").c_str(), &f, &st), open_ok) << "once the lock is gone";
    file_close(f);
    CloseHandle(holder);
}

// What a failed open's error says by itself; the stat by name then tells what the path names. Wine
// gives every file to every reader, so no access is shown by its error alone.
TEST(OpenFailure, SystemErrorsAreTakenByWhatTheySay)
{
    struct row {
        const char* label;
        DWORD error;
        open_failure expected;
    } rows[] = {
        {"no such file", ERROR_FILE_NOT_FOUND, failure_missing},
        {"no such directory", ERROR_PATH_NOT_FOUND, failure_missing},
        {"a name the system refuses", ERROR_INVALID_NAME, failure_missing},
        {"a path the system refuses", ERROR_BAD_PATHNAME, failure_missing},
        {"a name too long", ERROR_FILENAME_EXCED_RANGE, failure_missing},
        {"no such drive", ERROR_INVALID_DRIVE, failure_missing},
        {"no handle left", ERROR_TOO_MANY_OPEN_FILES, failure_shortage},
        {"no memory", ERROR_NOT_ENOUGH_MEMORY, failure_shortage},
        {"out of memory", ERROR_OUTOFMEMORY, failure_shortage},
        {"no system resources", ERROR_NO_SYSTEM_RESOURCES, failure_shortage},
        {"no quota", ERROR_NOT_ENOUGH_QUOTA, failure_shortage},
        {"held without sharing", ERROR_SHARING_VIOLATION, failure_in_use},
        {"locked", ERROR_LOCK_VIOLATION, failure_in_use},
        {"no access", ERROR_ACCESS_DENIED, failure_other},
        {"not ready", ERROR_NOT_READY, failure_other},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // failure_other means the error does not settle the matter. ERROR_ACCESS_DENIED, for one,
        // also comes from Windows when a directory is opened as if it were a file.
        EXPECT_EQ(open_failure_of(static_cast<int>(r.error)), r.expected);
    }
}

TEST_F(WindowsFileSystem, ReaddirGivesNonAsciiNamesAsTheSameUtf8Bytes)
{
    // A folder of its own, so the listing holds nothing but what this test puts there.
    fs::path sub = dir_ / L"names";
    fs::create_directory(sub);
    // The layer passes on the entries for the folder itself and its parent, so each listing has
    // six names: these two, three files and one directory.
    std::multiset<std::string> expected = {".", ".."};
    for (const name_pair& r : non_ascii_names) {
        spit(sub / r.wide, r.label);
        expected.insert(r.utf8);
    }
    fs::create_directory(sub / L"\u00DCbersicht");
    expected.insert("\xC3\x9C" "bersicht");

    struct row {
        const char* label;
        std::string path;
    } rows[] = {
        {"plain", in_dir("names")},
        {"trailing slash", in_dir("names") + "/"},
        {"trailing backslash", in_dir("names") + "\\"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // A path that already ends in a separator must list the same entries as one that does not,
        // without a name lost or given twice.
        EXPECT_EQ(list(r.path), expected);
    }
}

TEST_F(WindowsFileSystem, ReaddirOfANonAsciiDirectory)
{
    // Here the characters outside ASCII are in the path of the folder being opened, not in the
    // entries, so the conversion towards the system is what counts.
    fs::create_directory(dir_ / L"\u4E2D\u6587");
    spit(dir_ / L"\u4E2D\u6587" / L"a.txt", "a");
    EXPECT_EQ(list(in_dir("\xE4\xB8\xAD\xE6\x96\x87")), (std::multiset<std::string>{".", "..", "a.txt"}));
}

TEST_F(WindowsFileSystem, EmptyDirectoryHoldsOnlyDotAndDotDot)
{
    fs::create_directory(dir_ / L"empty");
    // Callers that want to know whether a folder is empty have to pass over these two names, as
    // the listing still gives two entries.
    EXPECT_EQ(list(in_dir("empty")), (std::multiset<std::string>{".", ".."}));
}

TEST_F(WindowsFileSystem, OpeningWhatIsNoDirectoryForListingFindsItMissing)
{
    spit(dir_ / L"plain.txt", "x");
    struct row {
        const char* label;
        std::string path;
    } rows[] = {
        {"empty path", ""},
        {"missing path", in_dir("missing")},
        {"regular file", in_dir("plain.txt")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        directory_stream* dir = nullptr;
        // A regular file gets the same answer as a missing path. No separate result says that
        // something else is there, and the stream pointer stays null.
        EXPECT_EQ(u8_open_directory(r.path.c_str(), &dir), open_missing);
        EXPECT_EQ(dir, nullptr);
        u8_closedir(dir);
    }
    directory_stream* none = nullptr;
    EXPECT_EQ(u8_open_directory(nullptr, &none), open_missing);
    EXPECT_EQ(none, nullptr);
    // Reading from no stream looks like the end of a listing, while closing none is reported as a
    // failure.
    EXPECT_EQ(u8_readdir(nullptr), nullptr);
    EXPECT_EQ(u8_closedir(nullptr), -1);
}

TEST_F(WindowsFileSystem, StreamClosesBeforeItsFirstRead)
{
    // The close must work with no read before it, as when a caller gives up right after the open.
    directory_stream* dir = nullptr;
    ASSERT_EQ(u8_open_directory(dir_utf8_.c_str(), &dir), open_ok);
    EXPECT_EQ(u8_closedir(dir), 0);
}

TEST_F(WindowsFileSystem, ChdirTakesANonAsciiPath)
{
    fs::create_directory(dir_ / L"\u0395\u03BB\u03BB\u03AC\u03B4\u03B1");
    // The working directory belongs to the whole process, and Windows does not remove a folder
    // that is one. It has to be put back before TearDown, so the check in between is an EXPECT,
    // which does not leave the test.
    fs::path saved = fs::current_path();
    ASSERT_EQ(u8_chdir(in_dir("\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1").c_str()), 0);
    std::error_code ec;
    // Asks whether both paths lead to the same folder, so a different spelling of the temporary
    // path does no harm.
    EXPECT_TRUE(fs::equivalent(fs::current_path(), dir_ / L"\u0395\u03BB\u03BB\u03AC\u03B4\u03B1", ec));
    fs::current_path(saved);
    EXPECT_EQ(u8_chdir(in_dir("missing").c_str()), -1);
    EXPECT_EQ(u8_chdir(nullptr), -1);
}

// A name comes whole, however many bytes its UTF-8 form takes: a listing's link is made from it.
TEST(DirectoryEntryName, ALongNameComesWhole)
{
    auto repeated = [](const char* bytes, int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += bytes;
        return s;
    };
    // 128 pairs are 256 units and 512 bytes, two bytes per unit. Three-byte characters need more
    // room, three bytes per unit, so they set the largest size in this table.
    std::wstring emoji_pairs;
    for (int i = 0; i < 128; i++)
        emoji_pairs += L"\U0001F600";
    struct row {
        const char* label;
        std::wstring wide;
        std::string expected;
    } rows[] = {
        {"150 two-byte characters, 300 bytes", std::wstring(150, L'\u00E9'), repeated("\xC3\xA9", 150)},
        {"255 three-byte characters, the longest NTFS name: 765 bytes", std::wstring(255, L'\u4E2D'),
         repeated("\xE4\xB8\xAD", 255)},
        {"259 three-byte characters, the longest a search gives: 777 bytes", std::wstring(259, L'\u4E2D'),
         repeated("\xE4\xB8\xAD", 259)},
        {"128 surrogate pairs, 512 bytes", emoji_pairs, repeated("\xF0\x9F\x98\x80", 128)},
        {"259 ASCII letters", std::wstring(259, L'x'), std::string(259, 'x')},
        {"empty", L"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        directory_entry entry;
        // Filled with something other than zero, so that the zeros found behind the name must come
        // from the call.
        std::memset(&entry, 0x5A, sizeof entry);
        EXPECT_EQ(directory_entry_set_name(&entry, r.wide.c_str()), 0);
        EXPECT_EQ(std::string(entry.name), r.expected);
        EXPECT_EQ(entry.name_length, r.expected.size());
        // The whole rest of the field has to be zero, not just one terminator. The longest row,
        // 777 bytes, must still leave room for it, so the field needs at least 778.
        for (std::size_t i = r.expected.size(); i < sizeof entry.name; i++)
            ASSERT_EQ(entry.name[i], '\0') << "byte " << i << " of the name field";
    }
}

TEST_F(WindowsFileSystem, ReaddirGivesANameOf300BytesWhole)
{
    // 150 units stay well below the 255 that NTFS allows for a name, though they make 300 bytes in
    // UTF-8.
    std::wstring wide(150, L'\u00E9');
    std::error_code ec;
    {
        std::ofstream out(dir_ / wide, std::ios::binary);
        if (!out)
            GTEST_SKIP() << "this file system cannot hold a name of 300 UTF-8 bytes (a Unix file system "
                            "under Wine keeps at most 255 bytes per name); the name's conversion itself is "
                            "tested by DirectoryEntryName.ALongNameComesWhole";
    }
    std::string utf8;
    for (int i = 0; i < 150; i++)
        utf8 += "\xC3\xA9";
    directory_stream* dir = nullptr;
    ASSERT_EQ(u8_open_directory(dir_utf8_.c_str(), &dir), open_ok);
    int seen = 0;
    for (directory_entry* e = u8_readdir(dir); e != nullptr; e = u8_readdir(dir)) {
        // Passes over "." and "..". The file's own name starts with another character, so it is
        // not skipped.
        if (e->name[0] == '.')
            continue;
        seen++;
        EXPECT_EQ(std::string(e->name), utf8);
        EXPECT_EQ(e->name_length, 300);
    }
    u8_closedir(dir);
    // Without the count, a listing that left the long name out would pass, since the checks inside
    // the loop would not run.
    EXPECT_EQ(seen, 1);
}

TEST_F(WindowsFileSystem, ReadsAtUse64BitOffsets)
{
    spit(dir_ / L"ten.bin", "0123456789");
    disk_file file = no_disk_file;
    stat_record st{};
    ASSERT_EQ(u8_open_object(in_dir("ten.bin").c_str(), &file, &st), open_ok);
    char byte = 0;
    // Byte 4 is read first at its plain offset, to compare with the next read: 4 GiB + 4 cut to 32
    // bits would be 4 again and give one byte instead of none.
    ASSERT_EQ(file_read_at(file, 4, &byte, 1), 1);
    EXPECT_EQ(byte, '4');
    EXPECT_EQ(file_read_at(file, 4LL * 1024 * 1024 * 1024 + 4, &byte, 1), 0)
        << "4 GiB + 4 is past the end, not byte 4 again";
    file_close(file);
}

namespace {
// Makes `folder` (an absolute wide path) and its parents by long names, which take any length.
bool make_long_folders(const std::wstring& folder)
{
    std::wstring made;
    std::size_t at = 0;
    // Each turn takes the path up to the next backslash, so parents are made before their
    // children. For "C:\a\b" it sees "C:", "C:\a" and then the whole path, when find gives npos;
    // substr takes everything and the loop ends.
    while (at != std::wstring::npos) {
        std::size_t next = folder.find(L'\\', at + 1);
        made = folder.substr(0, next);
        if (made.size() > 3 && !CreateDirectoryW((L"\\\\?\\" + made).c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
        at = next;
    }
    return true;
}

bool write_long_file(const std::wstring& path, const std::string& data)
{
    // The folder must exist already. A file of the same name is emptied first.
    HANDLE h = CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(h);
    // A short write counts as a failure, since the tests rely on the exact size.
    return ok && written == data.size();
}

// Removes the file and folders that make_long_folders and write_long_file made below `base`, deepest
// first, by long names (the test folder's own removal cannot reach so deep).
struct long_tree_remover {
    // base has no backslash at its end and relative starts with one, so the two join directly.
    std::wstring base, relative, file;
    ~long_tree_remover()
    {
        // RemoveDirectoryW takes empty folders, so the file goes first. Failures are passed over,
        // which lets this run when the tree was made in part.
        DeleteFileW((L"\\\\?\\" + base + relative + L"\\" + file).c_str());
        // Each turn cuts off the last segment: "\a\b" becomes "\a" and then empty, which ends the
        // loop. base itself stays for TearDown.
        for (std::wstring rest = relative; !rest.empty(); rest.erase(rest.rfind(L'\\')))
            RemoveDirectoryW((L"\\\\?\\" + base + rest).c_str());
    }
};

// Restores the working directory when it goes out of scope.
struct working_directory_keeper {
    wchar_t saved[4096];
    working_directory_keeper() { GetCurrentDirectoryW(4096, saved); }
    // Runs on each way out of the test, a failed ASSERT included.
    ~working_directory_keeper() { SetCurrentDirectoryW(saved); }
};
} // namespace

// A path longer than the system's ordinary 260 units reaches its file and folder through every call of
// the layer, absolute or relative to the working directory as the server names it (".//a/b").
TEST_F(WindowsFileSystem, LongPathsAreReachedWhole)
{
    // Eight folders of 150 units (one of them 100 units outside ASCII, 200 bytes in UTF-8, since a Unix
    // file system under Wine keeps at most 255 bytes a name): about 1150 units below the test folder.
    std::wstring relative;
    // Built in step with relative, segment by segment, but with slashes. Both must name the same
    // folders, as one makes the tree and the other looks for it.
    std::string relative_utf8;
    for (int i = 0; i < 8; i++) {
        // The folders are named after the letters a to h, apart from the fourth. Seven of 150
        // units, one of 100 and eight separators make 1158 units.
        std::wstring segment = i == 3 ? std::wstring(100, L'\u00E9') : std::wstring(150, static_cast<wchar_t>(L'a' + i));
        relative += L"\\" + segment;
        relative_utf8 += "/" + utf8_of(fs::path(segment));
    }
    std::wstring folder = dir_.wstring() + relative;
    // Set up before the folders, so a failed ASSERT still clears what was made. Locals are
    // destroyed in reverse order: the keeper below moves the working directory out of the tree
    // before this one removes it.
    long_tree_remover remover{dir_.wstring(), relative, L"long.txt"};
    ASSERT_TRUE(make_long_folders(folder));
    ASSERT_TRUE(write_long_file(folder + L"\\long.txt", "deep bytes"));
    ASSERT_GT(folder.size(), 1150u);

    struct row {
        const char* label;
        std::string folder; // UTF-8, as the layer is given it
    };
    // The server's own form: "./" and a target starting with "/", with the working directory its root.
    working_directory_keeper keeper;
    // From here on the relative rows start at the test folder. dir_ itself is short enough for the
    // plain call.
    ASSERT_TRUE(SetCurrentDirectoryW(dir_.c_str()));
    const row rows[] = {
        {"absolute, with backslashes", dir_utf8_ + [&] { std::string s = relative_utf8; for (char& c : s) if (c == '/') c = '\\'; return s; }()},
        {"absolute, with slashes", dir_utf8_ + relative_utf8},
        {"relative, as the server names it", ".//" + relative_utf8.substr(1)},
        {"relative, with doubled slashes", "./" + [&] { std::string s; for (char c : relative_utf8) { s += c; if (c == '/') s += '/'; } return s; }()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Joined with a slash in each row, so the first row also tests a path that mixes both
        // separators.
        std::string file = r.folder + "/long.txt";
        stat_record st{};
        ASSERT_EQ(u8_stat(file.c_str(), &st), 0);
        EXPECT_NE(st.mode & stat_mode_regular, 0);
        EXPECT_EQ(st.size, 10);
        EXPECT_NE(st.modification_time, -1);
        stat_record folder_st{};
        ASSERT_EQ(u8_stat(r.folder.c_str(), &folder_st), 0);
        EXPECT_NE(folder_st.mode & stat_mode_directory, 0);
        // A missing name at the same depth must still fail, which shows that the successes above
        // come from the file and not from the length of the path.
        EXPECT_EQ(u8_stat((r.folder + "/missing.txt").c_str(), &folder_st), -1);

        disk_file f = no_disk_file;
        stat_record opened{};
        ASSERT_EQ(u8_open_object(file.c_str(), &f, &opened), open_ok);
        char buf[16] = {};
        // 16 bytes are asked for and the file has 10, so the count is the whole content.
        EXPECT_EQ(file_read_at(f, 0, buf, sizeof buf), 10);
        EXPECT_EQ(std::string(buf, 10), "deep bytes");
        EXPECT_EQ(opened.modification_time, st.modification_time) << "the same times as the stat by name";
        file_close(f);
        EXPECT_EQ(u8_open_object(r.folder.c_str(), &f, &opened), open_directory);
        EXPECT_EQ(u8_open_object((r.folder + "/missing.txt").c_str(), &f, &opened), open_missing);

        std::FILE* stream = u8_fopen(file.c_str(), "rb");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(std::fread(buf, 1, sizeof buf, stream), 10u);
        std::fclose(stream);

        // Looks for the one file by its count, so a name given twice fails as well as a missing
        // one.
        std::multiset<std::string> names = list(r.folder);
        EXPECT_EQ(names.count("long.txt"), 1u);
        names = list(r.folder + "/");
        EXPECT_EQ(names.count("long.txt"), 1u) << "a trailing slash makes no difference";
    }
}
