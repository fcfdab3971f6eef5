// The request line's first byte, the request target's path: the absolute form's path and the segments
// that climb out of a folder.
#pragma once
#include "http/url_decode.h"

// The path of request target `target`: the target itself, or in the absolute form ("http://" or
// "https://" in any case, then host and port) what follows the host; "/" when nothing does.
const char* target_path(const char* target);

// 1 when a segment of decoded `path`, split at "/" and at "\", is dots and blanks alone with at
// least two dots ("..", "...", ".. ", ". ."); 0 otherwise.
int path_has_dot_segment(const char* path);

// 0 when byte `c` cannot begin any request line: a control byte other than CR and LF (DEL
// included) or a byte of 0x80 or more, as a TLS handshake's first byte 0x16; 1 otherwise.
int can_begin_request_line(unsigned char c);

// What is known of a GET or HEAD request's target before anything is looked up.
struct target_facts {
    int line_cut;          // 1 when the request line did not fit the reader
    int raw_nul;           // 1 when the line holds a NUL byte after the method
    decode_result decoded; // how the target's path decoded into the path buffer
    int empty;             // 1 when nothing was decoded
};

// 414 when the request line or its decoded path did not fit; else 400 for an empty path or a NUL
// in it, raw or escaped; 0 when the target may be looked up.
int target_refusal(const target_facts& facts);
