// The file-system layer's pieces that are the same on every platform, built on its per-OS calls.
#include "platform/fs.h"

open_result u8_open_regular(const char* path, disk_file* file, stat_record* record)
{
    open_result result = u8_open_object(path, file, record);
    if (result == open_directory)
        return open_missing;
    return result;
}

int same_file(const file_identity* a, const file_identity* b)
{
    return a != nullptr && a->known && b->known && a->volume == b->volume && a->index == b->index;
}
