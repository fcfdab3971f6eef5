// File system by UTF-8 path: stat, streams, directory enumeration, working directory.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr unsigned short stat_mode_directory = 0x4000;
constexpr unsigned short stat_mode_regular = 0x8000;

// What tells one file from every other while it exists, whatever name, case or link it is reached by:
// the device and inode on POSIX, the volume serial number and file index on Windows.
struct file_identity {
    bool known;            // false: the system did not tell, and the identity matches none
    bool volume_known;     // false: the volume was not asked for (see u8_open_object), and it matches none
    std::uint64_t volume;
    std::uint64_t index;
    std::uint64_t hint;    // what an enumeration shows of the file (directory_entry::identity_hint)
};

// Room for a path below the working directory as the server names it, "./" and a decoded target,
// with its NUL: the longest path Linux takes (PATH_MAX: 4095 bytes + NUL). The Windows layer takes
// paths of this length and longer (up to the system's 32767 UTF-16 units) through long names.
constexpr std::size_t u8_path_size = 4096;

struct stat_record {
    unsigned short mode;          // stat_mode_directory / stat_mode_regular and permission bits
    std::int64_t size;
    std::int64_t modification_time; // seconds since 1970 UTC; -1 when not representable
    std::int64_t creation_time;     // seconds since 1970 UTC; -1 when not representable
    file_identity identity;         // from an open (u8_open_object); from u8_stat on POSIX only
};

// What an enumeration tells of an entry without a stat; unknown where it cannot tell (a link).
enum entry_kind { entry_kind_unknown, entry_kind_directory, entry_kind_other };

struct directory_entry {
    // UTF-8, terminated. Room for the longest name a search gives, 259 UTF-16 units (MAX_PATH - 1), at
    // most 3 bytes each (a pair of surrogates takes 4 for 2), + NUL: 778 bytes; a Linux name has at
    // most 255. A longer name would be cut to 777 bytes.
    char name[778];
    unsigned short name_length;
    entry_kind kind;
    // Equal to the hint of the identity of the file the entry names, unless it is a link (kind
    // unknown): its inode on POSIX, its file id (the file index) on Windows. Equal hints may still
    // be other files (another volume).
    std::uint64_t identity_hint;
};

// The identity of the file open as `stream`: 0 with *identity filled, -1 when the system cannot tell.
// Opens made after it (u8_open_object) tell that file's identity whole, whatever name reaches it.
int stream_identity(std::FILE* stream, file_identity* identity);

// Whether both identities are known, with their volumes, and name the same file; `a` may be none.
bool same_file(const file_identity* a, const file_identity* b);

struct directory_stream;          // one per platform

// 0 on success with record filled; -1 on failure, record untouched. `path` may be none.
int u8_stat(const char* path, stat_record* record);

// Opens a stream by UTF-8 path and stdio mode; none on failure. `path` and `mode` may be none.
std::FILE* u8_fopen(const char* path, const char* mode);

// What an open for serving found, or why it failed.
enum open_result {
    open_ok = 0,
    open_missing = -1,   // no such object
    open_not_file = -2,  // it exists but is not served as a file: a device, a pipe, a socket, or see u8_open_object
    open_shortage = -3,  // it could not be opened for lack of descriptors, handles or memory
    open_directory = -4, // a directory (u8_open_object only)
    open_denied = -5,    // a regular file that this process has no right to read
    open_in_use = -6,    // a regular file that another program holds: opened without sharing, or locked
    open_too_long = -7,  // never from this layer: a caller's path, with what it adds, does not fit its buffer
};

// What the system's error of a failed open (errno on POSIX, GetLastError() on Windows) says by
// itself, before anything is asked about the path.
enum open_failure {
    failure_missing,  // nothing of that name is there
    failure_shortage, // no descriptor, handle or memory was left
    failure_in_use,   // another program holds the file: a sharing or lock violation
    failure_other,    // no access, or anything else: what the path names decides
};

// How the system's error `error` of a failed open is taken.
open_failure open_failure_of(int error);

// An open regular file, read by position: the descriptor on POSIX, the system's handle on Windows.
struct disk_file {
    std::intptr_t value;
};
constexpr disk_file no_disk_file{-1};

// Opens `path` once and tells from the open object what it names, without waiting on it (a pipe or a
// device is never read): open_ok with *file open for reading and record filled from it for a regular
// file; open_directory with record filled for a directory, which is not kept open; open_not_file with
// record filled for a file or directory that is not served (on Windows, one whose creation time the
// runtime's stat cannot show); else (the record filled where a stat by name tells, on POSIX for a
// regular file that did not open) open_not_file,
// open_denied, open_in_use, open_missing or open_shortage. *file is no_disk_file unless the result is
// open_ok. While it is open, other programs may delete, rename or replace the file; it keeps its bytes.
// On Windows a path with a segment that ends in "." or a blank (but "." and "..") is missing: the
// system would strip them and reach another name. On POSIX such names are ordinary.
// The record's identity is whole on POSIX. On Windows it has its volume only for a file whose index
// is that of one stream_identity told: same_file tells it from those by the index alone.
open_result u8_open_object(const char* path, disk_file* file, stat_record* record);

// As u8_open_object for a file that must be a regular file: a directory counts as missing.
open_result u8_open_regular(const char* path, disk_file* file, stat_record* record);

// Reads at most n bytes from `offset` of the file into buf: the count, 0 at the end of the file, -1 on
// failure. The file has no position of its own that callers rely on.
std::int64_t file_read_at(disk_file file, std::int64_t offset, char* buf, std::int64_t n);

// Closes a file from u8_open_object or u8_open_regular; nothing for no_disk_file.
void file_close(disk_file file);

// Appends n bytes to the stream's file in one piece that no other writer of the process splits: on
// POSIX by one system write on its descriptor, past the stream's buffer (which must hold nothing); on
// Windows through the stream, flushed, under the stream's own lock. 0, or -1 when a byte was not written.
int file_append_whole(std::FILE* file, const char* data, std::size_t n);

// Opens a directory for enumeration: open_ok with *dir set; open_missing (*dir none) for an empty or
// missing path or a non-directory, or open_shortage. A path that u8_open_object takes for missing by
// its segments is missing here too.
open_result u8_open_directory(const char* path, directory_stream** dir);

// Next entry ("." and ".." included where the system reports them), or none at the end. `dir` may be none.
directory_entry* u8_readdir(directory_stream* dir);

// Closes and frees the stream: 0 or the system's close result; -1 for none.
int u8_closedir(directory_stream* dir);

// Makes `path` the working directory: 0 on success, -1 on failure.
int u8_chdir(const char* path);

// Whether the system would take `path` for a device, a stream or a drive rather than a file below
// the working directory (Windows: see path_names_windows_device); never on POSIX.
bool u8_path_names_device(const char* path);
