#include "platform/message_box.h"

#include "platform/fs_win32.h"

#include <cstdlib>
#include <windows.h>

namespace {
// The static control that holds a message box's text.
constexpr int message_text_id = 0xFFFF;

// The hook that sees the box of this thread's message_box laid out; none between boxes.
thread_local HHOOK box_hook = nullptr;

// Widens the box's text control to its text with one average character to spare, within the box.
// The system sizes the control to the text's measured width, and the last glyph may draw past it
// (Wine cut the last digit or letter of a one-line text); the box itself keeps its size and place,
// which has room to the right of the control.
void fit_text(HWND box)
{
    HWND text = GetDlgItem(box, message_text_id);
    if (text == nullptr)
        return;
    int length = GetWindowTextLengthW(text);
    auto* shown = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (static_cast<std::size_t>(length) + 1)));
    if (shown == nullptr)
        return;
    GetWindowTextW(text, shown, length + 1);
    RECT have;
    GetClientRect(text, &have);
    HDC dc = GetDC(text);
    HGDIOBJ before = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(text, WM_GETFONT, 0, 0)));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    RECT need = {0, 0, have.right, 0};
    DrawTextW(dc, shown, -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    SelectObject(dc, before);
    ReleaseDC(text, dc);
    std::free(shown);
    int grow = need.right + metrics.tmAveCharWidth - have.right;
    RECT control;
    GetWindowRect(text, &control);
    MapWindowPoints(HWND_DESKTOP, box, reinterpret_cast<POINT*>(&control), 2);
    RECT inside;
    GetClientRect(box, &inside);
    int room = inside.right - control.right;
    grow = grow < room ? grow : room;
    if (grow <= 0)
        return;
    SetWindowPos(text, nullptr, 0, 0, control.right - control.left + grow, control.bottom - control.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CALLBACK watch_box(int code, WPARAM wparam, LPARAM lparam)
{
    HHOOK hook = box_hook;
    const auto* done = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
    if (code == HC_ACTION && hook != nullptr && done->message == WM_INITDIALOG) {
        // The box has laid itself out and is not shown yet: it is shown at the size it gets here.
        box_hook = nullptr;
        UnhookWindowsHookEx(hook);
        fit_text(done->hwnd);
        return 0;
    }
    return CallNextHookEx(hook, code, wparam, lparam);
}
} // namespace

void message_box(const char* title, const char* text, message_icon icon)
{
    UINT flags = MB_OK;
    switch (icon) {
    case message_icon_information:
        flags |= MB_ICONINFORMATION;
        break;
    case message_icon_warning:
        flags |= MB_ICONWARNING;
        break;
    case message_icon_error:
        flags |= MB_ICONERROR;
        break;
    }
    box_hook = SetWindowsHookExW(WH_CALLWNDPROCRET, watch_box, nullptr, GetCurrentThreadId());
    // The texts are UTF-8, so that a path outside ASCII reads correctly; the wide call shows them.
    wchar_t* wide_title = utf8_to_wide(title);
    wchar_t* wide_text = utf8_to_wide(text);
    if (wide_title != nullptr && wide_text != nullptr)
        MessageBoxW(nullptr, wide_text, wide_title, flags);
    else
        MessageBoxA(nullptr, text, title, flags);
    std::free(wide_title);
    std::free(wide_text);
    if (box_hook != nullptr) {
        UnhookWindowsHookEx(box_hook);
        box_hook = nullptr;
    }
}
