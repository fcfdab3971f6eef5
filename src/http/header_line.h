// The name of a request header line, matched in any case.
#pragma once

// The value of header line `line` when its name is `name` in any case: what follows the colon and
// its blanks and tabs; nullptr for a line of another name.
const char* header_value(const char* line, const char* name);
