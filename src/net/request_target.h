// The request target's path: the absolute form's path and the segments that climb out of a folder.
#pragma once

// The path of request target `target`: the target itself, or in the absolute form ("http://" or
// "https://" in any case, then host and port) what follows the host; "/" when nothing does.
const char* target_path(const char* target);

// 1 when a segment of decoded `path`, split at "/" and at "\", is dots and blanks alone with at
// least two dots ("..", "...", ".. ", ". ."); 0 otherwise.
int path_has_dot_segment(const char* path);
