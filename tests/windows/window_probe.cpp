// Speaks to the windowless program's hidden window as Windows and its notification icon do.
//
//   window_probe TIMEOUT_MS title        writes the window's title (the icon's tip), as UTF-8
//   window_probe TIMEOUT_MS stop         posts the WM_COMMAND that the icon menu's "Stop" sends
//   window_probe TIMEOUT_MS openlog      posts the WM_COMMAND that the icon menu's "Open the log" sends
//   window_probe TIMEOUT_MS menu         posts the icon's right-click, which opens its menu
//   window_probe TIMEOUT_MS close        posts WM_CLOSE, as taskkill without /F does
//   window_probe TIMEOUT_MS menushown    waits until a pop-up menu shows, and writes its items
//   window_probe TIMEOUT_MS endsession   sends WM_QUERYENDSESSION, then WM_ENDSESSION, as the end
//                                        of a session does, and waits for each answer
//
// Exit status 0 when the window was found (and, for endsession, agreed to end), 2 when no window
// appeared in time or a message could not be delivered, 1 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>
#include <shellapi.h>

namespace {
// As the program defines them (src/shell/main_gui_win32.cpp).
const wchar_t window_class[] = L"QuarrydockServer";
constexpr UINT icon_message = WM_APP + 1;
constexpr UINT command_open_log = 2;
constexpr UINT command_stop = 3;
// How long one sent session message may take: the answer to WM_ENDSESSION comes once the server has
// written its last line.
constexpr UINT session_answer_ms = 30000;

int write_title(HWND window)
{
    wchar_t title[512] = {};
    int length = GetWindowTextW(window, title, sizeof title / sizeof title[0]);
    int n = WideCharToMultiByte(CP_UTF8, 0, title, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, title, length, out.data(), n, nullptr, nullptr);
    _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
}

// The items of the first visible pop-up menu, one a line; 2 when none shows before the deadline.
int write_menu(ULONGLONG deadline)
{
    for (;;) {
        // "#32768" is the window class of pop-up menus; MN_GETHMENU gives the menu it shows.
        HWND shown = FindWindowW(L"#32768", nullptr);
        if (shown != nullptr && IsWindowVisible(shown)) {
            auto menu = reinterpret_cast<HMENU>(SendMessageW(shown, MN_GETHMENU, 0, 0));
            std::wstring items;
            int count = menu != nullptr ? GetMenuItemCount(menu) : 0;
            for (int i = 0; i < count; i++) {
                wchar_t text[128] = {};
                GetMenuStringW(menu, static_cast<UINT>(i), text, sizeof text / sizeof text[0], MF_BYPOSITION);
                items += text;
                items += L"\n";
            }
            int n = WideCharToMultiByte(CP_UTF8, 0, items.data(), static_cast<int>(items.size()), nullptr, 0, nullptr,
                                        nullptr);
            std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
            if (n > 0)
                WideCharToMultiByte(CP_UTF8, 0, items.data(), static_cast<int>(items.size()), out.data(), n, nullptr,
                                    nullptr);
            _setmode(_fileno(stdout), _O_BINARY);
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
            return 0;
        }
        if (GetTickCount64() >= deadline)
            return 2;
        Sleep(50);
    }
}

int end_session(HWND window)
{
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, session_answer_ms,
                             &answer))
        return 2;
    if (answer == FALSE) {
        std::fputs("the program refused the end of the session\n", stderr);
        return 2;
    }
    // The program may end while it answers: a failed send is then the expected end.
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, session_answer_ms, &answer);
    return 0;
}
} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 3) {
        std::fputs("usage: window_probe TIMEOUT_MS title|stop|openlog|menu|close|endsession|menushown\n", stderr);
        return 1;
    }
    long timeout_ms = std::wcstol(argv[1], nullptr, 10);
    std::wstring what = argv[2];
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms > 0 ? timeout_ms : 0);
    HWND window = nullptr;
    for (;;) {
        window = FindWindowW(window_class, nullptr);
        if (window != nullptr || GetTickCount64() >= deadline)
            break;
        Sleep(50);
    }
    if (window == nullptr)
        return 2;
    if (what == L"menushown")
        return write_menu(deadline);
    if (what == L"title")
        return write_title(window);
    if (what == L"endsession")
        return end_session(window);
    BOOL posted = FALSE;
    if (what == L"stop")
        posted = PostMessageW(window, WM_COMMAND, MAKEWPARAM(command_stop, 0), 0);
    else if (what == L"openlog")
        posted = PostMessageW(window, WM_COMMAND, MAKEWPARAM(command_open_log, 0), 0);
    else if (what == L"menu")
        posted = PostMessageW(window, icon_message, 1, WM_RBUTTONUP);
    else if (what == L"close")
        posted = PostMessageW(window, WM_CLOSE, 0, 0);
    else
        return 1;
    return posted ? 0 : 2;
}
