// The file responder: files, default documents, directory redirects, validators and byte ranges.
#pragma once
#include "net/connection.h"

// Answers a GET or HEAD for `path` ("./" + decoded target, in a buffer of path_size bytes, which it may
// extend with the default document); reads the remaining header lines and sends the whole response.
void serve_file(connection* conn, int head_only, char* path, int path_size);
