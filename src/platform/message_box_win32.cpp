#include "platform/message_box.h"

#include "platform/fs_win32.h"

#include <cstdlib>
#include <windows.h>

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
    // The texts are UTF-8, so that a path outside ASCII reads correctly; the wide call shows them.
    wchar_t* wide_title = utf8_to_wide(title);
    wchar_t* wide_text = utf8_to_wide(text);
    if (wide_title != nullptr && wide_text != nullptr)
        MessageBoxW(nullptr, wide_text, wide_title, flags);
    else
        MessageBoxA(nullptr, text, title, flags);
    std::free(wide_title);
    std::free(wide_text);
}
