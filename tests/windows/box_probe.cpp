// Waits for a message box with the given title and writes its text, as UTF-8, to standard output.
//
//   box_probe TITLE TIMEOUT_MS
//   box_probe TITLE TIMEOUT_MS --edges
//
// With --edges it writes first, on a line of its own, whether the box's text control holds its whole
// text: "whole", "cut at the right" or "cut at the bottom" (see edges_of); then the text.
// Exit status 0 when the box was found, 2 when none appeared (or drew no text) in time, 1 on bad
// arguments. The box itself is left alone: the test dismisses it as a person would, with the keyboard.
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

// "whole" when the text control has room for its text as the box's font lays it out, with room to
// spare past the text's measured width (the last glyph draws past its measured end: Wine cut the last
// digit of a one-line text sized to it exactly); else "cut at the right" or "cut at the bottom". The
// font is the system's message font, the one message boxes use.
std::string edges_of(HWND text)
{
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        std::fprintf(stderr, "no message font: error %lu\n", GetLastError());
        return std::string();
    }
    RECT have;
    GetClientRect(text, &have);
    std::wstring shown = window_text(text);
    // A memory DC measures as the screen does, without drawing anything.
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
    HGDIOBJ before = SelectObject(dc, font);
    RECT need = {0, 0, have.right, 0};
    DrawTextW(dc, shown.c_str(), -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    SelectObject(dc, before);
    DeleteObject(font);
    DeleteDC(dc);
    if (need.right >= have.right)
        return "cut at the right";
    if (need.bottom > have.bottom)
        return "cut at the bottom";
    return "whole";
}
struct box_search {
    const wchar_t* title;
    HWND found;
};

BOOL CALLBACK look_at_window(HWND window, LPARAM search_pointer)
{
    auto* search = reinterpret_cast<box_search*>(search_pointer);
    wchar_t kind[16];  /* "#32770" + NUL, with room to tell a longer class name apart */
    wchar_t name[256]; /* the titles the tests look for are short */
    if (IsWindowVisible(window) && GetClassNameW(window, kind, 16) > 0 && std::wcscmp(kind, L"#32770") == 0 &&
        GetWindowTextW(window, name, 256) > 0 && std::wcscmp(name, search->title) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The shown message box titled `title`, or none.
HWND shown_box(const wchar_t* title)
{
    box_search search = {title, nullptr};
    EnumWindows(look_at_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}
} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    bool edges = argv != nullptr && argc == 4 && std::wcscmp(argv[3], L"--edges") == 0;
    if (argv == nullptr || (argc != 3 && !edges)) {
        std::fputs("usage: box_probe TITLE TIMEOUT_MS [--edges]\n", stderr);
        return 1;
    }
    const wchar_t* title = argv[1];
    long timeout_ms = std::wcstol(argv[2], nullptr, 10);
    _setmode(_fileno(stdout), _O_BINARY);
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        // "#32770" is the window class of dialog boxes, message boxes among them.
        HWND box = FindWindowW(L"#32770", title);
        if (edges) {
            // The box is laid out for good once it is shown: judged before, it may not be yet. A
            // hidden box of the same title (one of a program that was ended) is passed over.
            box = shown_box(title);
            HWND text = box != nullptr ? GetDlgItem(box, message_text_id) : nullptr;
            std::string judged = text != nullptr ? edges_of(text) : std::string();
            if (!judged.empty()) {
                judged += "\n" + utf8(window_text(text));
                std::fwrite(judged.data(), 1, judged.size(), stdout);
                std::fflush(stdout);
                return 0;
            }
        } else if (box != nullptr) {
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
