// Built into the program only under ThreadSanitizer (QD_SANITIZE=thread), for a fault of its runtime.
//
// The runtime that comes with GCC 12 catches every signal the program handles, and keeps for each
// thread a record of the signals it has yet to hand on. It makes that record when the thread first
// needs it (at its first blocking call) and does not guard the making against a signal that comes
// meanwhile: the catching makes a second record and notes the signal there, then the interrupted
// call puts its own record in place, and the noted signal is never handed to the program's handler.
// The main thread is the only one that takes stop signals, and its first blocking call is the
// listener's first wait, right after the "Listening on port" line: a stop signal sent on seeing that
// line was lost now and then, and the server ran on. Its handlers are set in shell_main; one wait
// for nothing before main makes the record while no signal can yet be caught.
#include <poll.h>

namespace {
// Makes the main thread's signal record of the sanitizer's runtime before any handler is set.
__attribute__((constructor)) void make_signal_record_early()
{
    poll(nullptr, 0, 0);
}
} // namespace
