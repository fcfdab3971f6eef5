// The windowless GUI-subsystem program: arguments from the wide command line, messages in boxes.
#include "platform/process.h"
#include "shell/shell.h"
#include "shell/variant.h"

#include <windows.h>

const int gui_build = 1;

namespace {
// Stands in for the arguments when the command line cannot be split or converted.
char no_program_name[] = "";
char* no_arguments[] = {no_program_name, nullptr};
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // Roots, log paths and default documents outside the ANSI code page reach the file layer intact;
    // a command line that cannot be split or converted counts as one without arguments.
    int count = 1;
    char** arguments = process_arguments(1, no_arguments, &count);
    return shell_main(count, arguments);
}
