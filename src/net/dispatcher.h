// The request dispatcher: one request per connection, answered by method.
#pragma once
#include "net/connection.h"

// Thread routine of every connection: answers one request, then closes and frees `arg`, a connection
// whose reader is fresh or holds what connection_first_input took in.
void connection_thread(void* arg);
