#include "live_threads.h"

#include <fstream>
#include <string>

int live_threads()
{
    // The count the kernel keeps in /proc/self/status.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}
