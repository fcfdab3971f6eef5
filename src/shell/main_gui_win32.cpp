// The windowless GUI-subsystem program: arguments from the wide command line, messages in boxes.
#include "shell/shell.h"
#include "shell/variant.h"

#include <windows.h>
#include <shellapi.h>

const int gui_build = 1;

namespace {
// Stands in for the arguments when the command line cannot be split or converted.
char no_program_name[] = "";
char* no_arguments[] = {no_program_name, nullptr};

// Builds the argument table from the wide command line, each argument converted to UTF-8 so that
// roots, log paths and default documents outside the ANSI code page reach the file layer intact.
// Gives the count and fills *table (count + 1 pointers, the last one null); -1 on any failure.
// The table and its strings live as long as the process.
int build_argv(char*** table)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return -1;
    auto** args = static_cast<char**>(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(char*) * (count + 1u)));
    int result = args != nullptr ? count : -1;
    for (int i = 0; result >= 0 && i < count; i++) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        if (size <= 0) {
            result = -1;
            break;
        }
        args[i] = static_cast<char*>(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, static_cast<SIZE_T>(size)));
        if (args[i] == nullptr || WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, args[i], size, nullptr, nullptr) <= 0)
            result = -1;
    }
    LocalFree(wide);
    if (result < 0) {
        if (args != nullptr) {
            for (int i = 0; i < count; i++)
                if (args[i] != nullptr)
                    GlobalFree(args[i]);
            GlobalFree(args);
        }
        return -1;
    }
    *table = args;
    return count;
}
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    char** argv = nullptr;
    int argc = build_argv(&argv);
    if (argc < 0) {
        // As if the program had been started without arguments.
        argv = no_arguments;
        argc = 1;
    }
    return shell_main(argc, argv);
}
