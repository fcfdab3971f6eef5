// The order of a directory listing's entries, the same on every system.
#pragma once

// Compares two entries by name (UTF-8) and kind (is_directory 1 for a directory): ".." comes first,
// then the directories, then the files; within a group by name with the ASCII letters compared
// without case (as lower case), then, for names equal so, by their bytes. Negative when a comes
// first, 0 for the same name and kind, positive when b comes first.
int listing_order(const char* a, int a_is_directory, const char* b, int b_is_directory);
