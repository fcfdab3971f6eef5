// The closer: one thread that waits out the clean close of many connections at once, so that a
// connection's own thread can end as soon as its response is sent.
#pragma once
#include "net/connection.h"

#include <cstdint>

// How long a closing connection waits for the peer to close its side.
constexpr int drain_quiet_ms = 2000;
constexpr std::int64_t drain_total_ms = 10000;

// Starts the closer where the platform has one, so that it is there before the first close: 0 when
// it runs, -1 when connections wait out their closes themselves.
int closer_start();

// Takes over a connection whose sending side is shut: reads and drops what the peer still sends
// until it closes its side, nothing has come for drain_quiet_ms or drain_total_ms have passed, then
// closes the socket and frees the record. 0 when taken (the record is no longer the caller's); -1
// when the platform or the system has no closer to offer, and the caller must wait out the close itself.
int closer_take(connection* conn);
