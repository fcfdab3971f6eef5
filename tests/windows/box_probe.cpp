// Waits for a message box with the given title and writes its text, as UTF-8, to standard output.
//
//   box_probe TITLE TIMEOUT_MS
//
// Exit status 0 when the box was found, 2 when none appeared in time, 1 on bad arguments. The box
// itself is left alone: the test dismisses it as a person would, with the keyboard.
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>
#include <shellapi.h>

namespace {
// The static control that holds a message box's text.
constexpr int message_text_id = 0xFFFF;

std::wstring window_text(HWND window)
{
    int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    int got = GetWindowTextW(window, text.data(), length + 1);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

std::string utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}
} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 3) {
        std::fputs("usage: box_probe TITLE TIMEOUT_MS\n", stderr);
        return 1;
    }
    const wchar_t* title = argv[1];
    long timeout_ms = std::wcstol(argv[2], nullptr, 10);
    _setmode(_fileno(stdout), _O_BINARY);
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        // "#32770" is the window class of dialog boxes, message boxes among them.
        HWND box = FindWindowW(L"#32770", title);
        if (box != nullptr) {
            HWND text = GetDlgItem(box, message_text_id);
            std::string shown = text != nullptr ? utf8(window_text(text)) : std::string();
            std::fwrite(shown.data(), 1, shown.size(), stdout);
            std::fflush(stdout);
            return 0;
        }
        if (GetTickCount64() >= deadline)
            return 2;
        Sleep(50);
    }
}
