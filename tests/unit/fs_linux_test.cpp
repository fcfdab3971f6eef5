/*
 * Checks the platform file layer on Linux against real files, directories, links, pipes, devices
 * and sockets. The fixture makes a temporary directory and moves into it, so the tests can use
 * short relative paths; since the working directory belongs to the whole process, two of these
 * tests cannot run at once in one process. Most tests build their objects with plain system calls
 * and then compare what the layer's stat, open, read and listing functions report. The mapping of
 * error numbers is tested without the fixture, because it touches no file.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {
// Every test runs in a fresh temporary directory that is its working directory.
class FileSystem : public testing::Test {
protected:
    void SetUp() override
    {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        // Saved before anything changes, so that TearDown can tell by an empty string that there
        // is nowhere to go back to.
        saved_cwd_ = cwd;
        std::string pattern = testing::TempDir() + "qd_fs_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with
        // its own terminator rather than the string's constant text.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr) << "mkdtemp failed";
        // Set only once the directory exists, so TearDown never removes a path that was not made
        // here.
        dir_ = buf.data();
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        // TearDown runs even when an assertion ended SetUp early, hence the tests for empty
        // strings. The move back comes before the removal: a process left in a deleted directory
        // would make the next SetUp fail at getcwd.
        if (!saved_cwd_.empty()) {
            EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
        }
        // With an error code remove_all reports a failure instead of throwing, and the result is
        // ignored, so leftovers do not fail a test. Symbolic links are removed themselves and not
        // followed, which matters for the link to /dev/zero.
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    // A failed ASSERT inside a helper records the failure but leaves only the helper; the calling
    // test goes on.
    static void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }
    static void make_file(const std::string& path, const std::string& content)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        // The content goes out in a single write, and a short count fails as well as -1 does.
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    static std::string read_stream(std::FILE* f)
    {
        std::string got;
        char buf[256];
        // The limit of 1000 rounds, at most 256000 bytes, keeps a stream that never ends from
        // hanging the test. A count of 0 stands for the end and for a read error alike.
        for (int i = 0; i < 1000; i++) {
            std::size_t n = std::fread(buf, 1, sizeof buf, f);
            if (n == 0)
                break;
            got.append(buf, n);
        }
        return got;
    }
    // All names of a directory; fails the test when the stream does not open.
    static std::multiset<std::string> names_of(const char* path)
    {
        // A multiset rather than a set, so that a name delivered twice makes the comparison fail.
        std::multiset<std::string> names;
        directory_stream* d = nullptr;
        EXPECT_EQ(u8_open_directory(path, &d), open_ok) << path;
        if (d == nullptr)
            return names;
        for (int i = 0; i < 1000; i++) {
            directory_entry* e = u8_readdir(d);
            if (e == nullptr)
                break;
            // The stored length has to agree with the terminated name, as callers may use either
            // one.
            EXPECT_EQ(e->name_length, std::strlen(e->name));
            names.insert(e->name);
        }
        EXPECT_EQ(u8_closedir(d), 0);
        return names;
    }

    std::string saved_cwd_;
    std::string dir_;
};
} // namespace

TEST_F(FileSystem, StatTellsDirectoriesFromFiles)
{
    make_dir("d");
    make_dir("d/sub");
    make_file("f.txt", "hello");
    // The first element is the access time and the second the modification time. They are set
    // after the file is written, because writing would move the modification time again.
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "f.txt", times, 0), 0);
    struct row {
        const char* path;
        bool directory;
    } rows[] = {{"d", true}, {"./d", true}, {"d/sub", true}, {".", true}, {"f.txt", false}, {"./f.txt", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        stat_record st{};
        ASSERT_EQ(u8_stat(r.path, &st), 0);
        EXPECT_EQ((st.mode & stat_mode_directory) != 0, r.directory);
        EXPECT_EQ((st.mode & stat_mode_regular) != 0, !r.directory);
        EXPECT_NE(st.creation_time, -1);
        EXPECT_NE(st.modification_time, -1);
    }
    stat_record st{};
    ASSERT_EQ(u8_stat("f.txt", &st), 0);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(st.modification_time, 1000000000);
}

TEST_F(FileSystem, FailedStatLeavesTheRecordAlone)
{
    make_file("f.txt", "x");
    const char* const paths[] = {"missing", "", "f.txt/inner", "missing/inner"};
    for (const char* p : paths) {
        SCOPED_TRACE(std::string("\"") + p + "\"");
        stat_record st;
        // The record is filled with a pattern and copied byte for byte, so the memcmp after the
        // call notices a change anywhere in it, padding included. Zeroed memory would not show a
        // function that clears the record before it fails.
        std::memset(&st, 0xAB, sizeof st);
        stat_record before;
        std::memcpy(&before, &st, sizeof st);
        EXPECT_EQ(u8_stat(p, &st), -1);
        EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0);
    }
    // The null path is tried apart from the list because the trace label there is built from the
    // path.
    stat_record st;
    std::memset(&st, 0xAB, sizeof st);
    stat_record before;
    std::memcpy(&before, &st, sizeof st);
    EXPECT_EQ(u8_stat(nullptr, &st), -1);
    EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0);
}

TEST_F(FileSystem, FopenGivesNoneForWhatIsNoFile)
{
    make_dir("d");
    // The C library opens a directory for reading without complaint and fails only at the first
    // read, so the directory rows need a check of their own in u8_fopen.
    struct row {
        const char* label;
        const char* path;
        const char* mode;
    } rows[] = {
        {"no path", nullptr, "rb"}, {"empty path", "", "rb"},       {"no mode", "d", nullptr},
        {"missing file", "missing", "rb"}, {"directory", "d", "rb"}, {"directory with slash", "d/", "rb"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::FILE* f = u8_fopen(r.path, r.mode);
        EXPECT_EQ(f, nullptr);
        if (f)
            std::fclose(f);
    }
}

TEST_F(FileSystem, FopenReadsAndAppends)
{
    make_file("f.txt", "hello\r\nworld");
    std::FILE* f = u8_fopen("f.txt", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_stream(f), "hello\r\nworld");
    std::fclose(f);

    // Each pass opens and closes its own stream, so the second one meets a file that already has
    // content. A mode that truncates would leave only the second line.
    for (const char* line : {"first\n", "second\n"}) {
        std::FILE* log = u8_fopen("x.log", "at");
        ASSERT_NE(log, nullptr);
        std::fputs(line, log);
        std::fclose(log);
    }
    f = u8_fopen("x.log", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_stream(f), "first\nsecond\n") << "text-mode append keeps what was there";
    std::fclose(f);
}

TEST_F(FileSystem, OpenTellsWhatThePathNamesAndNeverWaits)
{
    make_file("f.txt", "hello");
    make_dir("d");
    // A blocking open for reading on a pipe waits until a writer comes. No writer ever does here,
    // so an open that waits would hang the test.
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", "zero"), 0);
    ASSERT_EQ(symlink("f.txt", "link.txt"), 0);
    ASSERT_EQ(symlink("d", "link.d"), 0);
    // A socket in the file system, which no open reaches.
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The relative name keeps well within the small fixed size of sun_path, which the full
    // temporary path might not. The bind below creates the file.
    std::strcpy(address.sun_path, "sock");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // (label, path, what u8_open_object gives, what u8_open_regular gives); a pipe without a writer
    // must not hold the open.
    struct row {
        const char* label;
        const char* path;
        open_result object;
        open_result regular;
    } rows[] = {
        {"regular file", "f.txt", open_ok, open_ok},
        {"link to a regular file", "link.txt", open_ok, open_ok},
        {"missing", "missing.txt", open_missing, open_missing},
        {"a name below a file", "f.txt/x", open_missing, open_missing},
        {"no path", nullptr, open_missing, open_missing},
        {"empty path", "", open_missing, open_missing},
        {"directory", "d", open_directory, open_missing},
        {"link to a directory", "link.d", open_directory, open_missing},
        {"pipe", "pipe", open_not_file, open_not_file},
        {"link to a device", "zero", open_not_file, open_not_file},
        {"device", "/dev/null", open_not_file, open_not_file},
        {"socket", "sock", open_not_file, open_not_file},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        for (int regular = 0; regular < 2; regular++) {
            SCOPED_TRACE(regular ? "u8_open_regular" : "u8_open_object");
            // The handle starts with a value that looks open. A failing call that leaves it alone
            // would then break the next check, which wants a negative value for each result but
            // open_ok.
            disk_file f{12345};
            stat_record st{};
            open_result result = regular ? u8_open_regular(r.path, &f, &st) : u8_open_object(r.path, &f, &st);
            EXPECT_EQ(result, regular ? r.regular : r.object);
            EXPECT_EQ(f.value >= 0, result == open_ok);
            // For a directory no handle is given out, yet the record must be filled, since it is
            // what shows the caller the kind.
            if (result == open_directory) {
                EXPECT_NE(st.mode & stat_mode_directory, 0);
            }
            // Both rows that open lead to f.txt, directly or through the link, so the size of 5
            // and the text hold for either.
            if (result == open_ok) {
                EXPECT_EQ(st.size, 5);
                EXPECT_NE(st.mode & stat_mode_regular, 0);
                // An open that must not wait on a pipe may use the non-blocking flag, but the
                // handle given out must no longer carry it.
                EXPECT_EQ(fcntl(static_cast<int>(f.value), F_GETFL) & O_NONBLOCK, 0) << "the file reads blocking";
                char buf[16];
                EXPECT_EQ(file_read_at(f, 0, buf, sizeof buf), 5);
                EXPECT_EQ(std::string(buf, 5), "hello");
                file_close(f);
            }
        }
    }
    close(listener);
}

TEST_F(FileSystem, FileThatMayNotBeOpenedIsDeniedNotMissing)
{
    make_file("secret.txt", "s");
    make_dir("locked");
    ASSERT_EQ(chmod("secret.txt", 0), 0);
    ASSERT_EQ(chmod("locked", 0111), 0); // may be passed through, not read
    // mkdtemp makes the directory for its owner alone. Without this change a child that has become
    // another user could not reach the names in it, and the results would say nothing about the
    // files' own modes.
    ASSERT_EQ(chmod(".", 0755), 0);
    // Root may open every file, so the opens are made by a child that has given up root.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The change of user is needed only when the test runs as root; another user is already
        // bound by the modes. It happens in the child because a process cannot take root back
        // after this setuid.
        if (geteuid() == 0 && setuid(65534) != 0)
            _exit(100);
        disk_file f = no_disk_file;
        stat_record st{};
        // Assertions made in the child would not reach the parent's results, so each check sets
        // one bit and the exit code carries them: 5 would mean that the first and the third
        // failed.
        int failures = 0;
        if (u8_open_object("secret.txt", &f, &st) != open_denied || f.value != no_disk_file.value)
            failures |= 1;
        if (u8_open_regular("secret.txt", &f, &st) != open_denied)
            failures |= 2;
        // With mode 0111 the directory cannot be opened for reading, but it can still be
        // recognised by its stat.
        if (u8_open_object("locked", &f, &st) != open_directory || (st.mode & stat_mode_directory) == 0)
            failures |= 4;
        // _exit skips the fixture's TearDown and the exit handlers, so the child neither deletes
        // the directory under the parent nor prints buffered output a second time.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this must hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    // Ruled out before the bits are looked at: 100 has the bit of value 4 set and would otherwise
    // pass for a failed directory check. The three checks together give at most 7, so the codes
    // cannot collide.
    ASSERT_NE(WEXITSTATUS(status), 100) << "the child could not give up root";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a file without read access is denied, and nothing is kept open";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "as a regular file it is denied too: it exists";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "a directory that may not be read is still a directory";
}

// What a failed open's error says by itself; the stat by name then tells what the path names. Root
// opens every file, so no access is shown here by its error and above by a child that gave up root.
TEST(OpenFailure, SystemErrorsAreTakenByWhatTheySay)
{
    // A shortage has its own answer because it says nothing about the path: a file that exists
    // must not be called missing when descriptors or memory run out.
    struct row {
        const char* label;
        int error;
        open_failure expected;
    } rows[] = {
        {"no such file", ENOENT, failure_missing},
        {"a file where a directory was named", ENOTDIR, failure_missing},
        {"a name too long", ENAMETOOLONG, failure_missing},
        {"no descriptor left in the process", EMFILE, failure_shortage},
        {"no descriptor left in the system", ENFILE, failure_shortage},
        {"no memory", ENOMEM, failure_shortage},
        {"no buffer space", ENOBUFS, failure_shortage},
        {"no access", EACCES, failure_other},
        {"not permitted", EPERM, failure_other},
        {"a device without its driver", ENXIO, failure_other},
        {"interrupted", EINTR, failure_other},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(open_failure_of(r.error), r.expected);
    }
}

TEST_F(FileSystem, ReadsAtAPositionWithoutMovingAnother)
{
    make_file("f.txt", "0123456789");
    disk_file f = no_disk_file;
    stat_record st{};
    ASSERT_EQ(u8_open_object("f.txt", &f, &st), open_ok);
    // (label, offset, asked, result, bytes read)
    struct row {
        const char* label;
        std::int64_t offset;
        std::int64_t asked;
        std::int64_t result;
        const char* bytes;
    } rows[] = {
        {"the start", 0, 4, 4, "0123"},
        {"the middle, the same again", 3, 4, 4, "3456"},
        {"less than asked at the end", 7, 10, 3, "789"},
        {"at the end", 10, 4, 0, ""},
        {"beyond the end", 1000, 4, 0, ""},
        {"a negative offset", -1, 4, -1, ""},
        {"nothing asked", 2, 0, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        char buf[16] = {};
        std::int64_t n = file_read_at(f, r.offset, buf, r.asked);
        EXPECT_EQ(n, r.result);
        // Kept to positive counts, because -1 turned into a size would ask for an enormous string.
        if (n > 0) {
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), r.bytes);
        }
    }
    file_close(f);
    char buf[4];
    // The value for no file can be passed on without a check by the caller: reading from it fails
    // with -1, and closing it must simply return.
    EXPECT_EQ(file_read_at(no_disk_file, 0, buf, sizeof buf), -1);
    file_close(no_disk_file);
}

TEST_F(FileSystem, OpeningWhatIsNoDirectoryForListingFindsItMissing)
{
    make_file("f.txt", "x");
    const char* const paths[] = {"", "missing", "f.txt", "f.txt/"};
    for (const char* p : paths) {
        SCOPED_TRACE(std::string("\"") + p + "\"");
        // Starts as null and must still be null after the failure, so a caller can go by the
        // pointer as well as by the result.
        directory_stream* d = nullptr;
        EXPECT_EQ(u8_open_directory(p, &d), open_missing);
        EXPECT_EQ(d, nullptr);
        if (d)
            u8_closedir(d);
    }
    directory_stream* none = nullptr;
    EXPECT_EQ(u8_open_directory(nullptr, &none), open_missing);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(u8_readdir(nullptr), nullptr);
}

// A file is told by its identity whatever name or link reaches it; the enumeration's hint finds it.
TEST_F(FileSystem, IdentityFollowsTheFileNotItsName)
{
    make_file("log.txt", "records");
    make_file("other.txt", "other");
    ASSERT_EQ(link("log.txt", "hard.txt"), 0);
    ASSERT_EQ(symlink("log.txt", "soft.txt"), 0);
    // Append mode leaves the content in place, and the identity is taken from the open stream,
    // with no path involved. The stream stays open until all comparisons are done.
    std::FILE* stream = u8_fopen("log.txt", "at");
    ASSERT_NE(stream, nullptr);
    file_identity log{};
    ASSERT_EQ(stream_identity(stream, &log), 0);
    EXPECT_TRUE(log.known);
    struct row {
        const char* label;
        const char* path;
        int same;
    } rows[] = {
        {"its own name", "log.txt", 1},
        {"a hard link", "hard.txt", 1},
        {"a symbolic link", "soft.txt", 1},
        {"another spelling of the path", ".//./log.txt", 1},
        {"another file", "other.txt", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        disk_file f = no_disk_file;
        stat_record st{};
        ASSERT_EQ(u8_open_object(r.path, &f, &st), open_ok);
        // The identity is plain data in the record, so it can be compared after the handle is
        // closed.
        file_close(f);
        EXPECT_EQ(same_file(&log, &st.identity), r.same);
    }
    // The hints are collected by name first, since a directory is listed in no fixed order. The
    // symbolic link is not compared: it has an inode of its own, apart from its target's.
    std::map<std::string, std::uint64_t> hints;
    directory_stream* d = nullptr;
    ASSERT_EQ(u8_open_directory(".", &d), open_ok);
    for (directory_entry* e = u8_readdir(d); e != nullptr; e = u8_readdir(d))
        hints[e->name] = e->identity_hint;
    u8_closedir(d);
    EXPECT_EQ(hints["log.txt"], log.hint);
    EXPECT_EQ(hints["hard.txt"], log.hint) << "a hard link shows the file's own hint";
    EXPECT_NE(hints["other.txt"], log.hint);
    EXPECT_FALSE(same_file(nullptr, &log)) << "no log matches nothing";
    // Comparing the record with itself makes all its fields equal, so only the unset known flag
    // can lead to the expected refusal.
    file_identity unknown{};
    EXPECT_FALSE(same_file(&unknown, &unknown)) << "an identity the system did not tell matches nothing";
    EXPECT_EQ(stream_identity(nullptr, &unknown), -1);
    std::fclose(stream);
}

TEST_F(FileSystem, TrailingSlashMakesNoDifference)
{
    make_dir("d");
    make_file("d/a.txt", "a");
    make_file("d/.hidden", "h");
    make_dir("d/sub");
    // The dot entries and the hidden file are expected too: the listing filters nothing, and
    // callers that do not want these names have to skip them.
    const std::multiset<std::string> expected = {".", "..", "a.txt", ".hidden", "sub"};
    EXPECT_EQ(names_of("./d"), expected);
    EXPECT_EQ(names_of("./d/"), expected);
    EXPECT_EQ(names_of((dir_ + "/d").c_str()), expected);
}

TEST_F(FileSystem, EntriesTellTheirKindExceptLinks)
{
    make_dir("d");
    make_dir("d/sub");
    make_file("d/a.txt", "a");
    // The target is resolved from the directory that holds the link, so d/link leads to d/sub.
    ASSERT_EQ(symlink("sub", "d/link"), 0);
    struct row {
        const char* name;
        entry_kind kind;
    } rows[] = {
        {"sub", entry_kind_directory},
        {"a.txt", entry_kind_other},
        {"link", entry_kind_unknown}, // a link is told by its stat, which follows it
    };
    std::map<std::string, entry_kind> seen;
    directory_stream* d = nullptr;
    ASSERT_EQ(u8_open_directory("./d", &d), open_ok);
    for (int i = 0; i < 100; i++) {
        directory_entry* e = u8_readdir(d);
        if (e == nullptr)
            break;
        seen[e->name] = e->kind;
    }
    EXPECT_EQ(u8_closedir(d), 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // This must come before the lookups with brackets, which would add a missing name with a
        // default kind.
        ASSERT_EQ(seen.count(r.name), 1u);
        // A file system that reports no kinds leaves every entry unknown, which is also correct.
        if (seen[r.name] != entry_kind_unknown) {
            // For the link this can only fail: its expected kind is unknown, so a listing that
            // calls it a directory or other gets here and does not match.
            EXPECT_EQ(seen[r.name], r.kind);
        }
    }
}

TEST_F(FileSystem, EmptyDirectoryThenNoneForever)
{
    make_dir("empty");
    directory_stream* d = nullptr;
    ASSERT_EQ(u8_open_directory("./empty", &d), open_ok);
    std::multiset<std::string> names;
    // A directory without files still lists its two dot entries. Their order is not fixed, so they
    // are gathered and compared as a set.
    for (int i = 0; i < 2; i++) {
        directory_entry* e = u8_readdir(d);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->name_length, std::strlen(e->name));
        names.insert(e->name);
    }
    EXPECT_EQ(names, (std::multiset<std::string>{".", ".."}));
    // Reading on after the end must keep giving null, so a loop that asks once too often neither
    // starts over nor fails.
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE("read after the end " + std::to_string(i + 1));
        EXPECT_EQ(u8_readdir(d), nullptr);
    }
    EXPECT_EQ(u8_closedir(d), 0) << "close after the end";
}

TEST_F(FileSystem, ClosingInAnyState)
{
    make_dir("d");
    make_file("d/a", "a");
    EXPECT_EQ(u8_closedir(nullptr), -1);

    directory_stream* d = nullptr;
    ASSERT_EQ(u8_open_directory("d", &d), open_ok);
    EXPECT_EQ(u8_closedir(d), 0) << "close before the first read";

    ASSERT_EQ(u8_open_directory("d", &d), open_ok);
    // The directory has three entries, the dots and a, so after one read the stream is closed with
    // entries still to come.
    EXPECT_NE(u8_readdir(d), nullptr);
    EXPECT_EQ(u8_closedir(d), 0) << "close in the middle";
}

TEST_F(FileSystem, NamesOutsideAsciiKeepTheirBytes)
{
    // The first name is split into two literals because a hex escape takes in all hex digits that
    // follow, and the e after the split would be read as one of them.
    struct row {
        const char* label;
        const char* name;
    } rows[] = {
        {"German", "Gr\xC3\xBC\xC3\x9F" "e.txt"},
        {"Greek", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt"},
        {"Chinese", "\xE4\xB8\xAD\xE6\x96\x87.txt"},
    };
    make_dir("names");
    std::multiset<std::string> expected = {".", ".."};
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string path = std::string("names/") + r.name;
        std::FILE* w = u8_fopen(path.c_str(), "wb");
        ASSERT_NE(w, nullptr);
        // Each file holds its own label, so reading it back shows that the name led to this file
        // and not to one of the others.
        std::fputs(r.label, w);
        std::fclose(w);
        expected.insert(r.name);

        stat_record st{};
        ASSERT_EQ(u8_stat(path.c_str(), &st), 0);
        EXPECT_NE(st.mode & stat_mode_regular, 0);
        std::FILE* f = u8_fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_stream(f), r.label);
        std::fclose(f);
    }
    // The listed names are compared byte for byte, so one that was converted or normalised on the
    // way would not match.
    EXPECT_EQ(names_of("names"), expected);

    // The same is tried for the directory's own name, which goes through stat, the creation of a
    // file inside it and the listing.
    const std::string dir_name = "Verzeichnis-\xC3\xA4\xCE\xB1\xE4\xB8\xAD";
    make_dir(dir_name);
    make_file(dir_name + "/inner.txt", "i");
    stat_record st{};
    ASSERT_EQ(u8_stat(dir_name.c_str(), &st), 0);
    EXPECT_NE(st.mode & stat_mode_directory, 0);
    EXPECT_EQ(names_of(dir_name.c_str()), (std::multiset<std::string>{".", "..", "inner.txt"}));
}

TEST_F(FileSystem, ReadsBeyondFourGibibytes)
{
    constexpr std::int64_t gib = 1024LL * 1024 * 1024;
    constexpr std::int64_t size = 5 * gib;
    // The mark lies at 4294967306. An offset cut to 32 bits would become 10, where the file has
    // only zeros, so a truncated read cannot find the mark by chance.
    constexpr std::int64_t mark_at = 4 * gib + 10;
    {
        int fd = open("big.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // ftruncate sets the length without writing data, so the file takes up little room where
        // sparse files are supported. The steps stop at the first that fails.
        bool made = ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                    pwrite(fd, "MARK", 4, static_cast<off_t>(mark_at)) == 4 &&
                    pwrite(fd, "TAIL", 4, static_cast<off_t>(size - 4)) == 4;
        // Saved before close, which may overwrite errno, so that the skip message names the real
        // cause.
        int err = errno;
        close(fd);
        if (!made)
            GTEST_SKIP() << "the file system refuses a sparse 5 GiB file: " << std::strerror(err);
    }
    stat_record st{};
    ASSERT_EQ(u8_stat("big.bin", &st), 0);
    EXPECT_EQ(st.size, size);

    char buf[4];
    disk_file file = no_disk_file;
    // The open fills the same record as the stat did, so the size is checked again on this path.
    ASSERT_EQ(u8_open_object("big.bin", &file, &st), open_ok);
    EXPECT_EQ(st.size, size);
    // The count has to be 4 before the buffer is used, since buf is not initialised. It has no
    // terminator either, so the string is built with its length.
    ASSERT_EQ(file_read_at(file, mark_at, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "MARK") << "a read beyond 4 GiB";
    ASSERT_EQ(file_read_at(file, size - 4, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "TAIL");
    // An offset equal to the size is a valid place to read from and gives 0, not the -1 of an
    // error.
    EXPECT_EQ(file_read_at(file, size, buf, 4), 0) << "the end of the file";
    file_close(file);
}
