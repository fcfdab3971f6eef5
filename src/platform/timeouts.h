// How long a peer may keep a connection without doing its part. Both values come from the build
// (QD_HEAD_TIMEOUT_MS and QD_SEND_STALL_MS, 60 s each); a shorter setting is for test runs only.
#pragma once

// The whole request head, from the request line to the empty line, must arrive within this time of the accept.
constexpr int head_timeout_ms = QD_HEAD_TIMEOUT_MS;
// A send that waits this long for room ends the connection; the bound restarts whenever room comes
// (on Linux once the peer has taken half of what waits unsent, on Windows at each 16 KiB piece).
constexpr int send_stall_ms = QD_SEND_STALL_MS;

static_assert(head_timeout_ms > 0 && send_stall_ms > 0, "both bounds are positive milliseconds");
