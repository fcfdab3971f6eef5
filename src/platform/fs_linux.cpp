#include "platform/fs.h"

#include "platform/bounded.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct directory_stream {
    DIR* dir;
    int ended;
    directory_entry entry;
};

namespace {
file_identity identity_of(const struct stat& st)
{
    auto inode = static_cast<std::uint64_t>(st.st_ino);
    // A directory entry shows the inode of what it names (d_ino).
    return {true, true, static_cast<std::uint64_t>(st.st_dev), inode, inode};
}

void fill_record(const struct stat& st, stat_record* record)
{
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
    record->identity = identity_of(st);
}

int is_shortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}
} // namespace

int u8_stat(const char* path, stat_record* record)
{
    struct stat st;
    if (path == nullptr || path[0] == '\0' || stat(path, &st) != 0)
        return -1;
    fill_record(st, record);
    return 0;
}

open_failure open_failure_of(int error)
{
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG)
        return failure_missing;
    if (is_shortage(error))
        return failure_shortage;
    // POSIX has no mandatory locks and no sharing modes: no other program can keep a file from a reader.
    return failure_other;
}

namespace {
// Tells from a stat by name why the open of `path` failed with `failure`; only taken when the open
// did not find the path missing, so that the road of every ordinary request has no stat.
open_result failed_open(const char* path, open_failure failure, stat_record* record)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return open_missing;
    if (S_ISDIR(st.st_mode)) {
        // A directory needs no descriptor here: a shortage does not hide it.
        fill_record(st, record);
        return open_directory;
    }
    if (!S_ISREG(st.st_mode))
        return open_not_file; // a socket, which no open reaches, or a device that refused the open
    // The file's identity too, so that the caller can tell which file it may not open.
    fill_record(st, record);
    if (failure == failure_shortage)
        return open_shortage;
    return failure == failure_in_use ? open_in_use : open_denied;
}
} // namespace

open_result u8_open_object(const char* path, disk_file* file, stat_record* record)
{
    *file = no_disk_file;
    if (path == nullptr || path[0] == '\0')
        return open_missing;
    // Without O_NONBLOCK the open of a pipe waits for a writer; O_NOCTTY keeps a terminal from
    // becoming the server's.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        open_failure failure = open_failure_of(errno);
        if (failure == failure_missing)
            return open_missing;
        return failed_open(path, failure, record);
    }
    struct stat st;
    open_result result = open_ok;
    if (fstat(fd, &st) != 0)
        result = is_shortage(errno) ? open_shortage : open_missing;
    else if (S_ISDIR(st.st_mode))
        result = open_directory;
    else if (!S_ISREG(st.st_mode))
        result = open_not_file;
    // The file is read blocking, as any file is; O_NONBLOCK was only for the open. F_SETFL 0 clears
    // it and every other flag it may change, none of which the open set.
    else if (fcntl(fd, F_SETFL, 0) < 0)
        result = open_missing;
    if (result == open_ok || result == open_directory)
        fill_record(st, record);
    if (result != open_ok) {
        close(fd);
        return result;
    }
    file->value = fd;
    return open_ok;
}

std::int64_t file_read_at(disk_file file, std::int64_t offset, char* buf, std::int64_t n)
{
    if (file.value < 0 || offset < 0 || n < 0)
        return -1;
    for (;;) {
        ssize_t got = pread(static_cast<int>(file.value), buf, static_cast<size_t>(n), static_cast<off_t>(offset));
        if (got >= 0)
            return static_cast<std::int64_t>(got);
        if (errno != EINTR)
            return -1;
    }
}

void file_close(disk_file file)
{
    if (file.value >= 0)
        close(static_cast<int>(file.value));
}

int file_append_whole(std::FILE* file, const char* data, std::size_t n)
{
    // One write to a descriptor opened for appending lands whole at the end of the file, whatever
    // the other threads write at the same time; a write cut short (a full disk) goes on from there.
    int fd = fileno(file);
    while (n > 0) {
        ssize_t written = write(fd, data, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        data += written;
        n -= static_cast<std::size_t>(written);
    }
    return 0;
}

std::FILE* u8_fopen(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr || path[0] == '\0')
        return nullptr;
    // Text mode means nothing here; "t" is dropped so that the C library accepts the mode.
    char plain_mode[8]; /* "rb", "at", "w+b" and the like + NUL */
    std::size_t n = 0;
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

open_result u8_open_directory(const char* path, directory_stream** out)
{
    *out = nullptr;
    if (path == nullptr || path[0] == '\0')
        return open_missing;
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return is_shortage(errno) ? open_shortage : open_missing;
    auto* stream = static_cast<directory_stream*>(std::calloc(1, sizeof(directory_stream)));
    if (stream == nullptr) {
        closedir(dir);
        return open_shortage;
    }
    stream->dir = dir;
    *out = stream;
    return open_ok;
}

directory_entry* u8_readdir(directory_stream* stream)
{
    if (stream == nullptr || stream->ended)
        return nullptr;
    struct dirent* found = readdir(stream->dir);
    if (found == nullptr) {
        stream->ended = 1;
        return nullptr;
    }
    std::memset(stream->entry.name, 0, sizeof stream->entry.name);
    copy_bounded(stream->entry.name, found->d_name, sizeof stream->entry.name);
    stream->entry.name_length =
        static_cast<unsigned short>(bounded_length(stream->entry.name, sizeof stream->entry.name));
    stream->entry.identity_hint = static_cast<std::uint64_t>(found->d_ino);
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

int stream_identity(std::FILE* stream, file_identity* identity)
{
    struct stat st;
    if (stream == nullptr || fstat(fileno(stream), &st) != 0)
        return -1;
    *identity = identity_of(st);
    return 0;
}

int u8_chdir(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return -1;
    return chdir(path) == 0 ? 0 : -1;
}

bool u8_path_names_device(const char*)
{
    // Device names and colons are ordinary names on POSIX; devices are told by what an open finds.
    return false;
}
