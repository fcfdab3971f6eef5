// The directory listing, and the server's only 404 answer.
#pragma once
#include "net/connection.h"

// Lists directory `path` ("./" + decoded target ending in "/") as an HTML page answered with 201,
// or answers 404 when listings are off or the path opens as no directory. Returns the last send's result.
int serve_directory(connection* conn, int head_only, const char* path, int path_size);
