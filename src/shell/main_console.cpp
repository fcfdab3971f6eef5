// The console program: banner and messages on the console.
#include "shell/shell.h"
#include "shell/variant.h"

const int gui_build = 0;

int main(int argc, char** argv)
{
    return shell_main(argc, argv);
}
