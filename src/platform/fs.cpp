// The file-system layer's pieces that are the same on every platform, built on its per-OS calls.
#include "platform/fs.h"

open_result u8_open_regular(const char* path, disk_file* file, stat_record* record)
{
    stat_record found{};
    open_result result = u8_open_object(path, file, &found);
    // A directory counts as missing, served or not: the record tells one that is not served.
    if (result == open_directory || (result == open_not_file && (found.mode & stat_mode_directory)))
        return open_missing;
    *record = found;
    return result;
}

bool same_file(const file_identity* a, const file_identity* b)
{
    return a != nullptr && a->known && b->known && a->volume_known && b->volume_known && a->volume == b->volume &&
           a->index == b->index;
}
