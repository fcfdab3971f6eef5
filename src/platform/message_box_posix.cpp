#include "platform/message_box.h"

#include <cstdio>

void message_box(const char* title, const char* text, message_icon)
{
    // Without a windowing system the box becomes a line on standard error.
    std::fprintf(stderr, "[%s] %s\n", title, text);
}
