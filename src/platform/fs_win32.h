// Windows only: how a directory entry takes its name from the UTF-16 name that the search found.
#pragma once
#include "platform/fs.h"

// Writes the UTF-8 form of `wide_name` into entry->name (cut to 259 bytes, zero-filled to 260) and sets
// entry->name_length. 0; -1 when the name cannot be converted (the entry then holds the empty name).
int directory_entry_set_name(directory_entry* entry, const wchar_t* wide_name);
