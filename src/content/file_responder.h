// The file responder: files, default documents, directory redirects, validators and byte ranges.
#pragma once
#include "content/conditions.h"
#include "http/answer.h"

// Answers a GET or HEAD for `path` ("./" + decoded target, in a buffer of path_size bytes, which it may
// extend with the default document) under the request's `conditions`; sends the whole response.
void serve_file(answer* reply, int head_only, char* path, int path_size, const request_conditions* conditions);
