// The windowless GUI-subsystem program: arguments from the wide command line, messages in boxes, and
// a hidden top-level window with an icon in the notification area, through which Windows and the
// user stop the server cleanly (a close request, the end of the session, the icon menu's "Stop").
#include "base/log.h"
#include "base/settings.h"
#include "base/variant.h"
#include "platform/fs_win32.h"
#include "platform/process.h"
#include "resource_ids.h"
#include "shell/command_line.h"
#include "shell/shell.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <windows.h>
#include <shellapi.h>

const int gui_build = 1;

namespace {
// Stands in for the arguments when the command line cannot be split or converted.
char no_program_name[] = "";
char* no_arguments[] = {no_program_name, nullptr};

// The window's class: the tests and helpers find the server's window by it.
const wchar_t window_class[] = L"QuarrydockServer";
// The notification icon's messages to the window, and the window's own message to go away.
constexpr UINT icon_message = WM_APP + 1;
constexpr UINT quit_message = WM_APP + 2;
constexpr UINT icon_id = 1;
// The menu's commands, as its WM_COMMAND carries them in the low word of wParam.
constexpr UINT command_open_browser = 1;
constexpr UINT command_open_log = 2;
constexpr UINT command_stop = 3;
// How long the end of a session waits for the shutdown work on the main thread, which ends the
// process (and this wait) once the termination line is written: the listener notices a stop within
// a second; Windows itself ends a process a few seconds after its WM_ENDSESSION.
constexpr DWORD session_end_wait_ms = 20000;

// What the window thread needs, written by WinMain before the thread starts.
struct window_state {
    // "http://" (7) + at most 15 characters of a dotted address + ":" + 5 digits + "/" + NUL = 30.
    wchar_t root_url[30];
    // The tip holds at most 127 characters and its NUL (NOTIFYICONDATAW's szTip).
    wchar_t tip[128];
    wchar_t* log_path; // full path; none when logging is off
    HANDLE main_thread;
    HANDLE ready;      // set once the window exists (or could not be made)
    HWND window;
    int icon_shown;
};

window_state state;
// Set by the first stop request: a later one writes no second line, as a repeated signal is ignored.
std::atomic<int> stop_requested{0};
// Set when the session ends: the main thread then does not wait for the window thread, which waits
// for the process to end.
std::atomic<int> session_ending{0};

// The stop of the server, as a stop signal does it: its line, then the run flag is cleared; the
// listener returns after its current wait and the shutdown work writes the termination line.
void request_stop(const char* cause)
{
    if (stop_requested.exchange(1) != 0)
        return;
    log_message("Caught %s", cause);
    server_running.store(0);
}

void remove_icon(HWND window)
{
    if (!state.icon_shown)
        return;
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = icon_id;
    Shell_NotifyIconW(NIM_DELETE, &data);
    state.icon_shown = 0;
}

void add_icon(HWND window)
{
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = icon_id;
    data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    data.uCallbackMessage = icon_message;
    data.hIcon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(QD_ICON_ID), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    wcsncpy(data.szTip, state.tip, sizeof data.szTip / sizeof data.szTip[0] - 1);
    state.icon_shown = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

int log_file_exists()
{
    return state.log_path != nullptr && GetFileAttributesW(state.log_path) != INVALID_FILE_ATTRIBUTES;
}

// Opens the log in the program that its file type names, or in Notepad where the type names none.
void open_log()
{
    if (state.log_path == nullptr)
        return;
    // ShellExecuteW's result is above 32 on success (an old convention of its return type).
    auto opened = [](HINSTANCE result) { return reinterpret_cast<INT_PTR>(result) > 32; };
    if (opened(ShellExecuteW(nullptr, L"open", state.log_path, nullptr, nullptr, SW_SHOWNORMAL)))
        return;
    // Notepad's argument is the path in quotes: its length, two quotes and the NUL.
    std::size_t length = std::wcslen(state.log_path);
    auto* quoted = static_cast<wchar_t*>(std::calloc(length + 3, sizeof(wchar_t)));
    if (quoted == nullptr)
        return;
    swprintf(quoted, length + 3, L"\"%ls\"", state.log_path);
    ShellExecuteW(nullptr, L"open", L"notepad.exe", quoted, nullptr, SW_SHOWNORMAL);
    std::free(quoted);
}

void show_menu(HWND window)
{
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr)
        return;
    AppendMenuW(menu, MF_STRING, command_open_browser, L"Open in browser");
    if (log_file_exists())
        AppendMenuW(menu, MF_STRING, command_open_log, L"Open the log");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, command_stop, L"Stop");
    SetMenuDefaultItem(menu, command_open_browser, FALSE);
    POINT at = {};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if its owner is the foreground window, and
    // the message posted after it lets a second opening work (the documented pattern).
    SetForegroundWindow(window);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_CLOSE:
        // taskkill without /F, and anything else that asks the program's windows to close.
        request_stop("WM_CLOSE");
        return 0;
    case WM_QUERYENDSESSION:
        // The session may end; the server stops when it does (WM_ENDSESSION), not before, since
        // another program may still cancel the end.
        return TRUE;
    case WM_ENDSESSION:
        if (wparam != FALSE) {
            session_ending.store(1);
            remove_icon(window);
            request_stop("WM_ENDSESSION");
            // Windows may end the process once this message is answered: the answer waits for the
            // shutdown work, whose end ends the process.
            WaitForSingleObject(state.main_thread, session_end_wait_ms);
        }
        return 0;
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case command_open_browser:
            ShellExecuteW(nullptr, L"open", state.root_url, nullptr, nullptr, SW_SHOWNORMAL);
            return 0;
        case command_open_log:
            open_log();
            return 0;
        case command_stop:
            request_stop("Stop from the notification icon's menu");
            return 0;
        }
        break;
    case icon_message:
        // Without a chosen version the icon reports the mouse message itself in lParam.
        if (lparam == WM_RBUTTONUP || lparam == WM_CONTEXTMENU)
            show_menu(window);
        else if (lparam == WM_LBUTTONDBLCLK)
            SendMessageW(window, WM_COMMAND, command_open_browser, 0);
        return 0;
    case quit_message:
        remove_icon(window);
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

DWORD WINAPI window_thread(void*)
{
    WNDCLASSEXW type = {};
    type.cbSize = sizeof type;
    type.lpfnWndProc = window_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.hIcon = LoadIconW(type.hInstance, MAKEINTRESOURCEW(QD_ICON_ID));
    type.lpszClassName = window_class;
    // A top-level window that is never shown: taskkill and the end of a session reach top-level
    // windows only, a message-only window would miss both.
    HWND window = nullptr;
    if (RegisterClassExW(&type) != 0)
        window = CreateWindowExW(0, window_class, state.tip, WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, type.hInstance, nullptr);
    state.window = window;
    if (window != nullptr)
        add_icon(window);
    SetEvent(state.ready);
    if (window == nullptr)
        return 0;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

// The full form of a UTF-8 path, as the starting directory resolves it; none when it cannot be had.
wchar_t* full_path(const char* path)
{
    wchar_t* wide = utf8_to_wide(path);
    if (wide == nullptr)
        return nullptr;
    DWORD needed = GetFullPathNameW(wide, 0, nullptr, nullptr);
    wchar_t* full = needed != 0 ? static_cast<wchar_t*>(std::calloc(needed, sizeof(wchar_t))) : nullptr;
    if (full != nullptr && GetFullPathNameW(wide, needed, full, nullptr) == 0) {
        std::free(full);
        full = nullptr;
    }
    std::free(wide);
    return full;
}

// Fills the window's texts from the settings the command line gives; they are read again by the
// shell, which alone reports a fault in them.
void describe_server(const settings_record& settings)
{
    // A server on every interface is reached from this computer through the loopback address.
    const char* host = settings.interface_addr != nullptr && settings.interface_addr[0] != '\0' &&
                               std::strcmp(settings.interface_addr, "0.0.0.0") != 0
                           ? settings.interface_addr
                           : "127.0.0.1";
    swprintf(state.root_url, sizeof state.root_url / sizeof state.root_url[0], L"http://%.15hs:%d/", host,
             settings.port);
    // The prefix, at most 26 characters, always fits; a folder too long for the rest is cut.
    constexpr std::size_t tip_room = sizeof state.tip / sizeof state.tip[0];
    swprintf(state.tip, tip_room, L"Quarrydock on port %d: ", settings.port);
    wchar_t* folder = full_path(settings.doc_root);
    if (folder != nullptr)
        wcsncat(state.tip, folder, tip_room - 1 - std::wcslen(state.tip));
    std::free(folder);
    state.log_path = settings.logging_enabled ? full_path(settings.log_path) : nullptr;
}

// Starts the window thread and waits until its window exists; none when it could not be started.
HANDLE start_window(const settings_record& settings)
{
    describe_server(settings);
    HANDLE pseudo = GetCurrentThread();
    if (!DuplicateHandle(GetCurrentProcess(), pseudo, GetCurrentProcess(), &state.main_thread, SYNCHRONIZE, FALSE, 0))
        state.main_thread = nullptr;
    state.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = state.ready != nullptr ? CreateThread(nullptr, 0, window_thread, nullptr, 0, nullptr) : nullptr;
    if (thread != nullptr)
        WaitForSingleObject(state.ready, INFINITE);
    return thread;
}

// Takes the icon away and ends the window thread, unless the session is ending, when that thread waits
// for the process to end.
void end_window(HANDLE thread)
{
    if (thread == nullptr)
        return;
    if (session_ending.load() == 0 && state.window != nullptr && PostMessageW(state.window, quit_message, 0, 0))
        WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // Roots, log paths and default documents outside the ANSI code page reach the file layer intact;
    // a command line that cannot be split or converted counts as one without arguments.
    int count = 1;
    char** arguments = process_arguments(1, no_arguments, &count);
    // The window exists only for a command line that starts the server: the usage text and the
    // command-line errors end the process from inside the shell.
    settings_record settings = {};
    const char* offending = nullptr;
    HANDLE thread = nullptr;
    if (parse_arguments(count, arguments, &settings, &offending) == parse_accepted)
        thread = start_window(settings);
    int status = shell_main(count, arguments);
    end_window(thread);
    return status;
}
