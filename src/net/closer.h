// The closer: one thread that waits out the clean close of many connections at once, so that a
// connection's own thread is free as soon as its response is sent.
#pragma once
#include "net/connection.h"

// Starts the closer, once, before the listener's first accept (one caller at a time), with the socket
// library started: 0 when it runs, -1 when it cannot, and every connection then waits out its own close.
int closer_start();

// For a connection whose sending side is shut: reads and drops what the peer still sends until it
// closes its side or the bounds of drain_book.h are reached, then closes the socket and frees the
// record. Returns at once when the closer runs and takes it; else waits on the calling thread.
void closer_close(connection* conn);
