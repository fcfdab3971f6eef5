// How long a peer may keep a connection without doing its part. Both values come from the build
// (QD_HEAD_TIMEOUT_MS and QD_SEND_STALL_MS, 60 s each); a shorter setting is for test runs only.
#pragma once

// The whole request head, from the request line to the empty line, must arrive within this time of the accept.
constexpr int head_timeout_ms = QD_HEAD_TIMEOUT_MS;
// A send that makes no progress for this long ends the connection; every byte that goes restarts it.
constexpr int send_stall_ms = QD_SEND_STALL_MS;

static_assert(head_timeout_ms > 0 && send_stall_ms > 0, "both bounds are positive milliseconds");
