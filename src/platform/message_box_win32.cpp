#include "platform/message_box.h"

#include "platform/fs_win32.h"

#include <cstdlib>
#include <windows.h>

namespace {
// The static control that holds a message box's text.
constexpr int message_text_id = 0xFFFF;

// The hook that sees the box of this thread's message_box laid out; none between boxes.
thread_local HHOOK box_hook = nullptr;

// Moves the child `window` of `box` by (dx, dy) in the box's client coordinates.
void move_child(HWND box, HWND window, int dx, int dy)
{
    RECT r;
    GetWindowRect(window, &r);
    MapWindowPoints(HWND_DESKTOP, box, reinterpret_cast<POINT*>(&r), 2);
    SetWindowPos(window, nullptr, r.left + dx, r.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL CALLBACK move_button(HWND window, LPARAM shift)
{
    wchar_t kind[16]; /* "Button" + NUL, with room to tell a longer class name apart */
    if (GetClassNameW(window, kind, 16) > 0 && lstrcmpiW(kind, L"Button") == 0) {
        const auto* by = reinterpret_cast<const POINT*>(shift);
        move_child(GetParent(window), window, by->x, by->y);
    }
    return TRUE;
}

// Makes the box's text control as large as its text needs, and the box with it. The system sizes
// the control to the text's measured width, and the last glyph may draw past it (Wine cuts the last
// digit or letter of a one-line text): the control gets one average character more than measured.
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
    int grow_x = need.right + metrics.tmAveCharWidth - have.right;
    int grow_y = need.bottom - have.bottom;
    grow_x = grow_x > 0 ? grow_x : 0;
    grow_y = grow_y > 0 ? grow_y : 0;
    if (grow_x == 0 && grow_y == 0)
        return;
    RECT control;
    GetWindowRect(text, &control);
    SetWindowPos(text, nullptr, 0, 0, control.right - control.left + grow_x, control.bottom - control.top + grow_y,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The buttons stay centred under the text; the box grows about its centre.
    POINT shift = {grow_x / 2, grow_y};
    EnumChildWindows(box, move_button, reinterpret_cast<LPARAM>(&shift));
    RECT outer;
    GetWindowRect(box, &outer);
    SetWindowPos(box, nullptr, outer.left - grow_x / 2, outer.top - grow_y / 2, outer.right - outer.left + grow_x,
                 outer.bottom - outer.top + grow_y, SWP_NOZORDER | SWP_NOACTIVATE);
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
