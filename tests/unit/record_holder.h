// A connection record for the unit tests, as the listener hands it over: zero-filled, with its socket
// and the head's deadline set; freed at the end of scope.
#pragma once

#include "net/connection.h"
#include "platform/clock.h"
#include "platform/timeouts.h"

#include <cstdlib>

struct record_holder {
    connection* conn;

    // A record on `sock` (none by default), or conn == nullptr when no memory was left.
    explicit record_holder(socket_handle sock = invalid_socket)
        : conn(static_cast<connection*>(std::calloc(1, sizeof(connection))))
    {
        if (conn != nullptr) {
            conn->sock = sock;
            conn->head_deadline_ms = clock_monotonic_ms() + head_timeout_ms;
        }
    }
    ~record_holder() { std::free(conn); }
    record_holder(const record_holder&) = delete;
    record_holder& operator=(const record_holder&) = delete;
};
