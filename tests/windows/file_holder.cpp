// Does to a file what another program would while the server serves it, for the sharing tests:
//
//   file_holder hold PATH         opens PATH for reading and writing without sharing it (as an editor may)
//   file_holder lock PATH         opens PATH shared for every use and locks all its bytes (LockFileEx)
//   file_holder read PATH         reads the first byte of PATH, opened shared for every use
//   file_holder short PATH        writes the short (8.3) name of PATH's last segment and a line end
//   file_holder delete PATH       deletes PATH (DeleteFileW)
//   file_holder move FROM TO      renames FROM to the free name TO (MoveFileExW)
//   file_holder replace FROM TO   moves FROM over TO (MoveFileExW with MOVEFILE_REPLACE_EXISTING)
//   file_holder replace-open DIR  tells whether the system lets MoveFileExW replace a file that is open,
//                                 shared for every use: status 0 when it does, 3 when it refuses
//                                 (NTFS without POSIX rename semantics, Wine); two files in DIR
//
// hold and lock write "ready" and a line end to standard output once the file is held, then hold it
// until a line or the end of standard input arrives, and let it go. Exit status 0 on success; on a
// failure "error N" (the system's error code) on standard output and status 1; 2 for bad arguments.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <windows.h>

namespace {
int fail(const char* what)
{
    std::printf("error %lu (%s)\n", static_cast<unsigned long>(GetLastError()), what);
    std::fflush(stdout);
    return 1;
}

// Tells the test that the file is held and waits for it to say that it may go.
void hold_until_told()
{
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    DWORD got = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    // One read of up to 1 byte at a time until a line end or the end of the input; bounded by the
    // test, which always sends the line or closes the pipe.
    while (ReadFile(in, &byte, 1, &got, nullptr) != 0 && got == 1 && byte != '\n') {
    }
}

int hold(const char* path, int lock)
{
    DWORD share = lock ? (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) : 0;
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail("open");
    OVERLAPPED whole{};
    if (lock && LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole) == 0)
        return fail("lock");
    hold_until_told();
    if (lock)
        UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file);
    return 0;
}
// Whether a reader gets past what holds the file: Wine does not keep readers out of locked bytes.
int read_first_byte(const char* path)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail("open");
    char byte;
    DWORD got = 0;
    int read = ReadFile(file, &byte, 1, &got, nullptr) != 0 && got == 1;
    int result = read ? 0 : fail("read");
    CloseHandle(file);
    return result;
}
int replace_open(const char* dir)
{
    char target[MAX_PATH];
    char source[MAX_PATH];
    std::snprintf(target, sizeof target, "%s\\replace-open-target.tmp", dir);
    std::snprintf(source, sizeof source, "%s\\replace-open-source.tmp", dir);
    for (const char* path : {target, source}) {
        HANDLE made = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (made == INVALID_HANDLE_VALUE)
            return fail("create");
        CloseHandle(made);
    }
    HANDLE open = CreateFileA(target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (open == INVALID_HANDLE_VALUE)
        return fail("open");
    int replaced = MoveFileExA(source, target, MOVEFILE_REPLACE_EXISTING) != 0;
    CloseHandle(open);
    DeleteFileA(source);
    DeleteFileA(target);
    return replaced ? 0 : 3;
}
int short_name(const char* path)
{
    char shorter[MAX_PATH];
    DWORD n = GetShortPathNameA(path, shorter, sizeof shorter);
    if (n == 0 || n >= sizeof shorter)
        return fail("short name");
    const char* last = std::strrchr(shorter, '\\');
    std::printf("%s\n", last != nullptr ? last + 1 : shorter);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0)
        return hold(argv[2], 0);
    if (argc == 3 && std::strcmp(argv[1], "lock") == 0)
        return hold(argv[2], 1);
    if (argc == 3 && std::strcmp(argv[1], "read") == 0)
        return read_first_byte(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "short") == 0)
        return short_name(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "delete") == 0)
        return DeleteFileA(argv[2]) != 0 ? 0 : fail("delete");
    if (argc == 4 && std::strcmp(argv[1], "move") == 0)
        return MoveFileExA(argv[2], argv[3], 0) != 0 ? 0 : fail("move");
    if (argc == 3 && std::strcmp(argv[1], "replace-open") == 0)
        return replace_open(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "replace") == 0)
        return MoveFileExA(argv[2], argv[3], MOVEFILE_REPLACE_EXISTING) != 0 ? 0 : fail("replace");
    std::fprintf(stderr, "usage: file_holder hold|lock|read|short|delete PATH, file_holder move|replace FROM TO, or "
                         "file_holder replace-open DIR\n");
    return 2;
}
