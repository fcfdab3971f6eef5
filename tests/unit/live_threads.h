// What the thread tests count of the process's threads, one file per system.
#pragma once

// The threads of this process as the system counts them; -1 when they cannot be counted.
int live_threads();
