// The request dispatcher: one request per connection, answered by method.
#pragma once
#include "net/connection.h"

// Thread routine of every connection: answers one request, then closes and frees `arg`, a connection.
void connection_thread(void* arg);
