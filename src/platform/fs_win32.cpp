// The UTF-8 file-system layer over the runtime's wide-character calls (UTF-16 only inside this file).
#include "platform/fs.h"
#include "platform/fs_win32.h"

#include "platform/bounded.h"
#include "platform/device_name.h"
#include "platform/lock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#include <winternl.h>

namespace {
constexpr unsigned utf8_code_page = 65001;

// Whether the failure the runtime and the system just reported is a lack of handles, streams or memory.
int is_shortage()
{
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
        return 1;
    switch (GetLastError()) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
        return 1;
    default:
        return 0;
    }
}

void fill_record(const struct _stati64& st, stat_record* record)
{
    record->mode = static_cast<unsigned short>(st.st_mode);
    record->size = static_cast<std::int64_t>(st.st_size);
    record->modification_time = static_cast<std::int64_t>(st.st_mtime);
    // On Windows the stat's st_ctime is the file's creation time.
    record->creation_time = static_cast<std::int64_t>(st.st_ctime);
    // The runtime's stat tells no file index.
    record->identity = file_identity{};
}
} // namespace

// A directory is listed through its own handle, which gives each entry's file index with its name.
constexpr std::size_t listing_buffer_size = 16384; /* many entries of at most 104 + 2 x 255 bytes */

struct directory_stream {
    HANDLE directory;      // the directory, open for listing
    int queried;           // 1 once the first batch of entries has been asked for
    int ended;             // 1 once a read has given none
    std::size_t next;      // offset in `batch` of the entry to hand out next; listing_buffer_size: none left
    directory_entry entry; // what u8_readdir hands out
    alignas(8) char batch[listing_buffer_size]; // FILE_ID_BOTH_DIR_INFO records, one after another
};

wchar_t* utf8_to_wide(const char* text)
{
    if (text == nullptr)
        return nullptr;
    int n = MultiByteToWideChar(utf8_code_page, 0, text, -1, nullptr, 0);
    if (n <= 0)
        return nullptr;
    auto* wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<std::size_t>(n)));
    if (wide == nullptr)
        return nullptr;
    if (MultiByteToWideChar(utf8_code_page, 0, text, -1, wide, n) <= 0) {
        std::free(wide);
        return nullptr;
    }
    return wide;
}

char* wide_to_utf8(const wchar_t* text)
{
    if (text == nullptr)
        return nullptr;
    int n = WideCharToMultiByte(utf8_code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return nullptr;
    auto* utf8 = static_cast<char*>(std::malloc(static_cast<std::size_t>(n)));
    if (utf8 == nullptr)
        return nullptr;
    if (WideCharToMultiByte(utf8_code_page, 0, text, -1, utf8, n, nullptr, nullptr) <= 0) {
        std::free(utf8);
        return nullptr;
    }
    return utf8;
}

namespace {
// The longest full path that the system's calls take in its ordinary form, with room for the \*
// of a search pattern and for the 8.3 name that a folder's path must leave room for (MAX_PATH - 12).
constexpr std::size_t short_path_limit = MAX_PATH - 12;

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// Whether `wide` is resolved against the working directory: it starts with neither a separator nor C:.
bool is_relative(const wchar_t* wide)
{
    return !is_separator(wide[0]) && !(wide[0] != L'\0' && wide[1] == L':');
}

// The long (\\?\ prefixed) name of the full path of `wide`, as a new text; none when the system
// cannot make the full path. The full path has its / turned into \, . and .. resolved, and its
// repeated separators are taken out here, since the long form passes names to the file system as
// they stand.
wchar_t* long_name(const wchar_t* wide)
{
    DWORD need = GetFullPathNameW(wide, 0, nullptr, nullptr);
    if (need == 0)
        return nullptr;
    auto* full = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * need));
    if (full == nullptr)
        return nullptr;
    DWORD got = GetFullPathNameW(wide, need, full, nullptr);
    if (got == 0 || got >= need) {
        std::free(full);
        return nullptr;
    }
    // C:\dir becomes \\?\C:\dir, and \\server\share becomes \\?\UNC\server\share.
    int unc = full[0] == L'\\' && full[1] == L'\\';
    const wchar_t* prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
    const wchar_t* rest = unc ? full + 1 : full;
    std::size_t prefix_length = std::wcslen(prefix);
    auto* named = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (prefix_length + got + 1)));
    if (named == nullptr) {
        std::free(full);
        return nullptr;
    }
    std::wmemcpy(named, prefix, prefix_length);
    std::size_t end = prefix_length;
    for (const wchar_t* c = rest; *c != L'\0'; c++) {
        if (is_separator(*c) && end > prefix_length && named[end - 1] == L'\\')
            continue;
        named[end++] = is_separator(*c) ? L'\\' : *c;
    }
    named[end] = L'\0';
    std::free(full);
    return named;
}

// The UTF-16 name of `path` for the system's file calls, as a new text: the path itself while its
// full path is short, else its long name (up to 32767 units); *is_long tells which. None for none or
// a failed conversion.
wchar_t* system_path(const char* path, int* is_long)
{
    *is_long = 0;
    wchar_t* wide = utf8_to_wide(path);
    if (wide == nullptr)
        return nullptr;
    if (is_separator(wide[0]) && is_separator(wide[1]) && (wide[2] == L'?' || wide[2] == L'.') &&
        is_separator(wide[3]))
        return wide; // a long name or a device name already
    std::size_t full_length = std::wcslen(wide);
    if (is_relative(wide))
        full_length += GetCurrentDirectoryW(0, nullptr);
    if (full_length < short_path_limit)
        return wide;
    wchar_t* named = long_name(wide);
    if (named == nullptr)
        return wide; // the call then fails as the system fails a name too long for it
    std::free(wide);
    *is_long = 1;
    return named;
}
} // namespace

int directory_entry_set_name(directory_entry* entry, const wchar_t* wide_name)
{
    std::memset(entry->name, 0, sizeof entry->name);
    char* utf8 = wide_to_utf8(wide_name);
    int converted = utf8 != nullptr;
    if (converted) {
        // The field holds every name a search gives whole.
        copy_bounded(entry->name, utf8, sizeof entry->name);
        std::free(utf8);
    }
    entry->name_length = static_cast<unsigned short>(bounded_length(entry->name, sizeof entry->name));
    return converted ? 0 : -1;
}

namespace {
int attributes_stat(const wchar_t* wide, stat_record* record);
} // namespace

int u8_stat(const char* path, stat_record* record)
{
    int is_long = 0;
    wchar_t* wide = system_path(path, &is_long);
    if (wide == nullptr)
        return -1;
    // The runtime's stat takes no long names: their record comes from the attributes the system keeps.
    if (is_long) {
        int result = attributes_stat(wide, record);
        std::free(wide);
        return result;
    }
    struct _stati64 st;
    int result = _wstati64(wide, &st);
    std::free(wide);
    if (result != 0)
        return -1;
    fill_record(st, record);
    return 0;
}

namespace {
// 100-nanosecond steps from 1601-01-01, where the system counts file times from, to 1970-01-01.
constexpr std::int64_t file_time_of_1970 = 116444736000000000LL;
// The runtime's last representable second, 3000-12-31 23:59:59 UTC.
constexpr std::int64_t last_runtime_second = 32535215999LL;

// Seconds since 1970 UTC of a file time, or -1 where the runtime's stat has none either (before 1970,
// after the year 3000).
std::int64_t unix_seconds(const FILETIME& t)
{
    std::int64_t steps = static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    if (steps < file_time_of_1970)
        return -1;
    std::int64_t seconds = (steps - file_time_of_1970) / 10000000;
    return seconds > last_runtime_second ? -1 : seconds;
}

// The identity from what the handle told; its volume serial number counts only when `volume_known`.
file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info, bool volume_known)
{
    std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // A directory listing shows the file index of what each entry names as its file id.
    return {true, volume_known, volume_known ? info.dwVolumeSerialNumber : 0, index, index};
}

// The file indexes of the identities stream_identity told, whose files an open asks the volume of.
// The server tells one (its log's); once more than told_room were told, every open asks.
constexpr int told_room = 8;
program_lock told_lock; // held by the one who adds an index; readers take none
std::atomic<std::uint64_t> told_indexes[told_room];
std::atomic<int> told_count{0};         // the indexes filled, in order
std::atomic<bool> told_overflow{false}; // more were told than kept

void remember_told(std::uint64_t index)
{
    system_lock_held guard(&told_lock.lock);
    int n = told_count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++)
        if (told_indexes[i].load(std::memory_order_relaxed) == index)
            return;
    if (n == told_room) {
        told_overflow.store(true, std::memory_order_release);
        return;
    }
    told_indexes[n].store(index, std::memory_order_relaxed);
    told_count.store(n + 1, std::memory_order_release);
}

// Whether `index` may be that of a file whose identity stream_identity told.
bool index_was_told(std::uint64_t index)
{
    if (told_overflow.load(std::memory_order_acquire))
        return true;
    int n = told_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (told_indexes[i].load(std::memory_order_relaxed) == index)
            return true;
    return false;
}

FILETIME file_time_of(const LARGE_INTEGER& t)
{
    FILETIME f;
    f.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t.QuadPart) & 0xFFFFFFFFu);
    f.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t.QuadPart) >> 32);
    return f;
}

// What the open `handle` tells, as GetFileInformationByHandle gives it, with the volume serial number
// only where *volume_known says so: 1, or 0 when the system did not tell.
int handle_information(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info, bool* volume_known)
{
    // GetFileInformationByHandle (and the file id information) asks for the file's volume, which Wine
    // answers through its mount manager in another process: about 20 round trips to Wine's server,
    // half of all a request cost. The attributes, times, size and file index come from the file
    // alone; the index through the system's own call, since no Windows call gives it without the
    // volume. The volume is asked only where the index is one that must be told apart by it.
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    FILE_INTERNAL_INFORMATION internal;
    IO_STATUS_BLOCK status;
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0 ||
        GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) == 0 ||
        NtQueryInformationFile(handle, &status, &internal, sizeof internal, FileInternalInformation) < 0)
        return 0;
    auto index = static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
    *volume_known = index_was_told(index);
    if (*volume_known)
        return GetFileInformationByHandle(handle, info) != 0;
    *info = BY_HANDLE_FILE_INFORMATION{};
    info->dwFileAttributes = basic.FileAttributes;
    info->ftCreationTime = file_time_of(basic.CreationTime);
    info->ftLastAccessTime = file_time_of(basic.LastAccessTime);
    info->ftLastWriteTime = file_time_of(basic.LastWriteTime);
    auto size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    info->nNumberOfLinks = standard.NumberOfLinks;
    info->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    info->nFileIndexLow = static_cast<DWORD>(index & 0xFFFFFFFFu);
    return 1;
}

// The record the runtime's stat gives, from what the open handle tells (its volume where `volume_known`).
void fill_record(const BY_HANDLE_FILE_INFORMATION& info, bool volume_known, stat_record* record)
{
    int directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    unsigned short mode = directory ? (stat_mode_directory | 0555) : (stat_mode_regular | 0444);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0)
        mode |= 0222;
    record->mode = mode;
    record->size = directory ? 0 : static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                                            info.nFileSizeLow);
    record->modification_time = unix_seconds(info.ftLastWriteTime);
    // A file system that keeps no creation time gives 0, for which the runtime takes the modification time.
    if (info.ftCreationTime.dwLowDateTime == 0 && info.ftCreationTime.dwHighDateTime == 0)
        record->creation_time = record->modification_time;
    else
        record->creation_time = unix_seconds(info.ftCreationTime);
    record->identity = identity_of(info, volume_known);
}

// The record of `wide` from its attributes, as the runtime's stat gives it: 0, or -1 when it has none.
int attributes_stat(const wchar_t* wide, stat_record* record)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(wide, GetFileExInfoStandard, &data) == 0)
        return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    info.dwFileAttributes = data.dwFileAttributes;
    info.ftCreationTime = data.ftCreationTime;
    info.ftLastWriteTime = data.ftLastWriteTime;
    info.nFileSizeHigh = data.nFileSizeHigh;
    info.nFileSizeLow = data.nFileSizeLow;
    fill_record(info, false, record);
    // The attributes name no file index: such a record matches no other file.
    record->identity = file_identity{};
    return 0;
}

} // namespace

open_failure open_failure_of(int error)
{
    switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
        return failure_missing;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
        return failure_shortage;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return failure_in_use;
    default:
        return failure_other; // ERROR_ACCESS_DENIED among them
    }
}

namespace {
// Tells from a stat by name why the open of `wide` failed with `failure`; only taken when the open
// did not find the path missing, so that the road of every ordinary request has no stat.
open_result failed_open(const wchar_t* wide, int is_long, open_failure failure, stat_record* record)
{
    if (is_long) {
        stat_record found{};
        if (attributes_stat(wide, &found) != 0)
            return open_missing;
        if (found.mode & stat_mode_directory) {
            *record = found;
            return open_directory;
        }
        if (failure == failure_shortage)
            return open_shortage;
        return failure == failure_in_use ? open_in_use : open_denied;
    }
    struct _stati64 st;
    if (_wstati64(wide, &st) != 0)
        return open_missing;
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
        // A directory needs no handle here: a shortage does not hide it.
        fill_record(st, record);
        return open_directory;
    }
    if ((st.st_mode & _S_IFMT) != _S_IFREG)
        return open_not_file;
    if (failure == failure_shortage)
        return open_shortage;
    return failure == failure_in_use ? open_in_use : open_denied;
}

// Whether another program holds a byte-range lock over the start of the file `handle`, just opened,
// which keeps every reader out of it (LockFileEx): an open does not tell, a read does.
int start_is_locked(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info)
{
    if (info.nFileSizeHigh == 0 && info.nFileSizeLow == 0)
        return 0;
    char byte;
    DWORD got = 0;
    // From the handle's own position, 0 after the open: a read given a position (an OVERLAPPED) costs
    // Wine a request to its server for the completion that a port of the handle would be sent.
    return ReadFile(handle, &byte, 1, &got, nullptr) == 0 && GetLastError() == ERROR_LOCK_VIOLATION;
}
} // namespace

open_result u8_open_object(const char* path, disk_file* file, stat_record* record)
{
    *file = no_disk_file;
    // Windows would strip a trailing dot or blank and reach the file of the name without it.
    if (path == nullptr || path[0] == '\0' || path_has_windows_trimmed_segment(path))
        return open_missing;
    int is_long = 0;
    wchar_t* wide = system_path(path, &is_long);
    if (wide == nullptr)
        return open_missing;
    // Shared for every use, so that a site can be updated while it is served: another program may
    // write, delete, rename or replace the file, and this handle keeps the bytes it opened. The backup
    // flag lets a directory open too, so that the one open tells which it is.
    errno = 0;
    SetLastError(0);
    HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        open_failure failure = open_failure_of(static_cast<int>(GetLastError()));
        // The runtime's own word on a shortage (a conversion that found no memory) counts too.
        if (failure == failure_other && is_shortage())
            failure = failure_shortage;
        open_result result = failure == failure_missing ? open_missing : failed_open(wide, is_long, failure, record);
        std::free(wide);
        return result;
    }
    std::free(wide);
    // Only a file on a disk is served: a device or a pipe that got through the names is not read.
    open_result result = open_ok;
    BY_HANDLE_FILE_INFORMATION info;
    bool volume_known = false;
    if (GetFileType(handle) != FILE_TYPE_DISK)
        result = open_not_file;
    else if (handle_information(handle, &info, &volume_known) == 0)
        result = open_missing;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        result = open_directory;
    else if (start_is_locked(handle, info))
        result = open_in_use;
    if (result == open_ok || result == open_directory) {
        fill_record(info, volume_known, record);
        // The runtime's stat has no time for a creation before 1970 or after the year 3000: an object
        // it cannot show is not served as a file or listed as a directory.
        if (record->creation_time == -1)
            result = open_not_file;
    }
    if (result != open_ok) {
        CloseHandle(handle);
        return result;
    }
    file->value = reinterpret_cast<std::intptr_t>(handle);
    return open_ok;
}

std::int64_t file_read_at(disk_file file, std::int64_t offset, char* buf, std::int64_t n)
{
    if (file.value == no_disk_file.value || offset < 0 || n < 0)
        return -1;
    // One read moves at most 1 GiB, which a DWORD count holds.
    DWORD want = n > (1 << 30) ? static_cast<DWORD>(1 << 30) : static_cast<DWORD>(n);
    // The handle's position is moved and read from, since a read given its position (an OVERLAPPED)
    // costs Wine a request to its server for the completion that a port of the handle would be sent.
    auto handle = reinterpret_cast<HANDLE>(file.value);
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) == 0)
        return -1;
    DWORD got = 0;
    if (ReadFile(handle, buf, want, &got, nullptr) == 0)
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<std::int64_t>(got);
}

void file_close(disk_file file)
{
    if (file.value != no_disk_file.value)
        CloseHandle(reinterpret_cast<HANDLE>(file.value));
}

int file_append_whole(std::FILE* file, const char* data, std::size_t n)
{
    // The stream's lock keeps the piece whole; its text mode makes each "\n" CR LF on the way out.
    _lock_file(file);
    int result = std::fwrite(data, 1, n, file) == n ? 0 : -1;
    if (std::fflush(file) != 0)
        result = -1;
    _unlock_file(file);
    return result;
}

std::FILE* u8_fopen(const char* path, const char* mode)
{
    int is_long = 0;
    wchar_t* wide_path = system_path(path, &is_long);
    wchar_t* wide_mode = utf8_to_wide(mode);
    std::FILE* file = nullptr;
    if (wide_path != nullptr && wide_mode != nullptr)
        file = _wfopen(wide_path, wide_mode);
    std::free(wide_path);
    std::free(wide_mode);
    return file;
}

open_result u8_open_directory(const char* path, directory_stream** out)
{
    *out = nullptr;
    if (path == nullptr || path[0] == '\0' || path_has_windows_trimmed_segment(path))
        return open_missing;
    int is_long = 0;
    wchar_t* wide = system_path(path, &is_long);
    if (wide == nullptr)
        return open_missing;
    auto* stream = static_cast<directory_stream*>(std::calloc(1, sizeof(directory_stream)));
    if (stream == nullptr) {
        std::free(wide);
        return open_shortage;
    }
    errno = 0;
    SetLastError(0);
    // Shared for every use, as files are; the backup flag opens a directory. A trailing separator
    // names the same directory.
    HANDLE directory = CreateFileW(wide, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    int shortage = directory == INVALID_HANDLE_VALUE && is_shortage();
    std::free(wide);
    // A file opens for listing as well: only a directory on a disk is listed. Its attributes alone
    // tell, without the volume that GetFileInformationByHandle would ask for.
    FILE_BASIC_INFO basic;
    if (directory != INVALID_HANDLE_VALUE &&
        (GetFileType(directory) != FILE_TYPE_DISK ||
         GetFileInformationByHandleEx(directory, FileBasicInfo, &basic, sizeof basic) == 0 ||
         (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)) {
        CloseHandle(directory);
        directory = INVALID_HANDLE_VALUE;
    }
    if (directory == INVALID_HANDLE_VALUE) {
        std::free(stream);
        return shortage ? open_shortage : open_missing;
    }
    stream->directory = directory;
    stream->next = listing_buffer_size;
    *out = stream;
    return open_ok;
}

directory_entry* u8_readdir(directory_stream* stream)
{
    if (stream == nullptr || stream->ended)
        return nullptr;
    if (stream->next == listing_buffer_size) {
        // The first query starts the listing from its beginning; each later one goes on from the last.
        FILE_INFO_BY_HANDLE_CLASS what = stream->queried ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
        stream->queried = 1;
        if (GetFileInformationByHandleEx(stream->directory, what, stream->batch, sizeof stream->batch) == 0) {
            // The end of the listing, or a failure in its middle: every later read gives none.
            stream->ended = 1;
            return nullptr;
        }
        stream->next = 0;
    }
    const auto* found = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(stream->batch + stream->next);
    stream->next = found->NextEntryOffset == 0 ? listing_buffer_size : stream->next + found->NextEntryOffset;
    // The name is counted, not terminated; a name of more than 260 units is cut (to 259 bytes anyway).
    wchar_t name[261];
    std::size_t units = found->FileNameLength / sizeof(wchar_t);
    if (units > 260)
        units = 260;
    std::wmemcpy(name, found->FileName, units);
    name[units] = L'\0';
    directory_entry_set_name(&stream->entry, name);
    // A reparse point (a link or junction) is told by its stat, which follows it.
    if (found->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        stream->entry.kind = entry_kind_unknown;
    else
        stream->entry.kind = (found->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? entry_kind_directory : entry_kind_other;
    stream->entry.identity_hint = static_cast<std::uint64_t>(found->FileId.QuadPart);
    return &stream->entry;
}

int u8_closedir(directory_stream* stream)
{
    if (stream == nullptr)
        return -1;
    int result = CloseHandle(stream->directory) != 0 ? 0 : -1;
    std::free(stream);
    return result;
}

int stream_identity(std::FILE* stream, file_identity* identity)
{
    if (stream == nullptr)
        return -1;
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &info) == 0)
        return -1;
    *identity = identity_of(info, true);
    remember_told(identity->index);
    return 0;
}

int u8_chdir(const char* path)
{
    wchar_t* wide = utf8_to_wide(path);
    if (wide == nullptr)
        return -1;
    int result = _wchdir(wide);
    std::free(wide);
    return result == 0 ? 0 : -1;
}

bool u8_path_names_device(const char* path)
{
    return path_names_windows_device(path);
}
