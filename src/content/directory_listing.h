// The directory listing, and the server's only 404 answer.
#pragma once
#include "http/answer.h"

// Lists directory `path` ("./" + decoded target ending in "/") as an HTML page answered with 201,
// or answers 404 when listings are off or the path opens as no directory (503 for lack of resources).
void serve_directory(answer* reply, int head_only, const char* path);
