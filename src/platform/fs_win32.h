// Windows only: the UTF-8 and UTF-16 conversions of the Windows files, and how a directory entry takes
// its name from the UTF-16 name that the search found.
#pragma once
#include "platform/fs.h"

// New UTF-16 text from UTF-8 (free with free()); none for none or a failed conversion.
wchar_t* utf8_to_wide(const char* text);
// New UTF-8 text from UTF-16 (free with free()); none for none or a failed conversion.
char* wide_to_utf8(const wchar_t* text);

// Writes the UTF-8 form of `wide_name` into entry->name (zero-filled to its end) and sets
// entry->name_length. 0; -1 when the name cannot be converted (the entry then holds the empty name).
int directory_entry_set_name(directory_entry* entry, const wchar_t* wide_name);
