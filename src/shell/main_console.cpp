// The console program: banner and messages on the console.
#include "base/variant.h"
#include "platform/process.h"
#include "shell/shell.h"

const int gui_build = 0;

int main(int argc, char** argv)
{
    int count = argc;
    char** arguments = process_arguments(argc, argv, &count);
    return shell_main(count, arguments);
}
