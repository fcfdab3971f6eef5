// The listener: the accept loop that gives every connection a record and a thread of its own.
#pragma once

// With the socket library started, listens on `interface_addr` (dotted IPv4 text; none for all interfaces) and `port` while
// server_running is set (a stop during start-up ends it at once): 0 after an orderly stop, -1 after
// a failure (reported as critical).
int run_listener(const char* interface_addr, unsigned short port);
