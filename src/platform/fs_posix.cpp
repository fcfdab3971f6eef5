/*
 * Wraps POSIX file calls for callers that pass UTF-8 paths: stat records, stdio streams and
 * directory listings. Paths go to the system unconverted, and a null or empty one fails before any
 * system call. A listing runs from u8_opendir through repeated u8_readdir calls to u8_closedir,
 * with its state in one heap block that the last call frees. The seek, position and length helpers
 * work on an already open stream.
 */
#include "platform/fs.h"

#include "platform/bounded.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

struct directory_stream {
    DIR* dir;
    int ended;
    // Overwritten by each successful read, so an entry pointer holds its contents only until the
    // next u8_readdir and dies with u8_closedir.
    directory_entry entry;
};

int u8_stat(const char* path, stat_record* record)
{
    struct stat st;
    if (path == nullptr || path[0] == '\0' || stat(path, &st) != 0)
        return -1;
    // Keeps the permission, set-id and sticky bits; the file type is added below as a flag. A
    // regular file of 0100644 gives 0644 plus stat_mode_regular, while a socket or device gets
    // neither flag.
    unsigned short mode = static_cast<unsigned short>(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode))
        mode |= stat_mode_directory;
    else if (S_ISREG(st.st_mode))
        mode |= stat_mode_regular;
    record->mode = mode;
    record->size = static_cast<std::int64_t>(st.st_size);
    record->modification_time = static_cast<std::int64_t>(st.st_mtime);
    // Linux keeps no creation time in struct stat; the status-change time stands in for it.
    record->creation_time = static_cast<std::int64_t>(st.st_ctime);
    return 0;
}

std::FILE* u8_fopen(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr || path[0] == '\0')
        return nullptr;
    // Text mode means nothing here; "t" is dropped so that the C library accepts the mode.
    char plain_mode[8]; /* "rb", "at", "w+b" and the like + NUL */
    std::size_t n = 0;
    // The bound leaves one byte for the NUL, so at most 7 characters are kept: "w+bt" becomes
    // "w+b".
    for (const char* m = mode; *m != '\0' && n + 1 < sizeof plain_mode; m++)
        if (*m != 't')
            plain_mode[n++] = *m;
    plain_mode[n] = '\0';
    std::FILE* file = std::fopen(path, plain_mode);
    if (file == nullptr)
        return nullptr;
    // A directory opens as a stream on Linux but cannot be read as a file.
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

directory_stream* u8_opendir(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return nullptr;
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return nullptr;
    // Zeroed memory starts the stream with `ended` at 0.
    auto* stream = static_cast<directory_stream*>(std::calloc(1, sizeof(directory_stream)));
    if (stream == nullptr) {
        closedir(dir);
        return nullptr;
    }
    stream->dir = dir;
    return stream;
}

directory_entry* u8_readdir(directory_stream* stream)
{
    if (stream == nullptr || stream->ended)
        return nullptr;
    struct dirent* found = readdir(stream->dir);
    if (found == nullptr) {
        // An error from readdir also lands here; once set, later calls return null without
        // touching `dir`.
        stream->ended = 1;
        return nullptr;
    }
    std::memset(stream->entry.name, 0, sizeof stream->entry.name);
    copy_bounded(stream->entry.name, found->d_name, sizeof stream->entry.name);
    stream->entry.name_length =
        static_cast<unsigned short>(bounded_length(stream->entry.name, sizeof stream->entry.name));
    // d_type describes a link itself, not its target, and some file systems report no type; both
    // are left unknown.
    switch (found->d_type) {
    case DT_DIR:
        stream->entry.kind = entry_kind_directory;
        break;
    case DT_LNK:
    case DT_UNKNOWN:
        stream->entry.kind = entry_kind_unknown;
        break;
    default:
        stream->entry.kind = entry_kind_other;
        break;
    }
    return &stream->entry;
}

int u8_closedir(directory_stream* stream)
{
    if (stream == nullptr)
        return -1;
    int result = closedir(stream->dir);
    std::free(stream);
    return result;
}

int u8_chdir(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return -1;
    return chdir(path) == 0 ? 0 : -1;
}

int file_seek(std::FILE* file, std::int64_t offset, int from_end)
{
    // With `from_end` set, an offset of -10 lands ten bytes before the end.
    return fseeko(file, static_cast<off_t>(offset), from_end ? SEEK_END : SEEK_SET) == 0 ? 0 : -1;
}

std::int64_t file_position(std::FILE* file)
{
    off_t pos = ftello(file);
    return pos < 0 ? -1 : static_cast<std::int64_t>(pos);
}

std::int64_t file_length(std::FILE* file)
{
    // Asking the descriptor leaves the stream's position alone, but bytes still in its write
    // buffer are not counted.
    struct stat st;
    if (fstat(fileno(file), &st) != 0)
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

int u8_path_names_device(const char*)
{
    // Device names and colons are ordinary names on POSIX; devices are told by what an open finds.
    return 0;
}
