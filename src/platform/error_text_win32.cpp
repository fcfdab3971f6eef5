#include "platform/error_text.h"

#include "platform/bounded.h"

#include <cstdio>
#include <windows.h>

namespace {
// UTF-16 units that surely fit as UTF-8 in the text: one unit takes at most 3 bytes (a surrogate
// pair, two units, takes 4), so (1024 - 1) / 3 = 341 units.
constexpr int wide_units = (sizeof(error_text::text) - 1) / 3;

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// The short names that the Windows Sockets documentation gives its errors, for a system whose
// message table lacks them (Wine's has no text for 10048, for one).
struct socket_error_name {
    int code;
    const char* text;
};
constexpr socket_error_name socket_error_names[] = {
    {10004, "Interrupted function call"},
    {10009, "File handle is not valid"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Resource temporarily unavailable"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on nonsocket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Cannot send after socket shutdown"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10091, "Network subsystem is unavailable"},
    {10092, "Winsock.dll version out of range"},
    {10093, "Successful WSAStartup not yet performed"},
};

const char* socket_error_name_of(int code)
{
    for (const socket_error_name& e : socket_error_names)
        if (e.code == code)
            return e.text;
    return nullptr;
}
} // namespace

int system_last_error() { return static_cast<int>(GetLastError()); }

error_text system_error_text(int code)
{
    error_text out{};
    // No inserts: a message with %1 keeps it as text. The width mask keeps the message's own line
    // breaks out, so that the text is one line. The system sizes the buffer: it refuses to cut.
    wchar_t* wide = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    if (wide == nullptr)
        n = 0;
    int length = static_cast<int>(n < static_cast<DWORD>(wide_units) ? n : static_cast<DWORD>(wide_units));
    // A hard line break left inside becomes a blank; the trailing blanks and the closing period go.
    for (int i = 0; i < length; i++)
        if (wide[i] == L'\r' || wide[i] == L'\n')
            wide[i] = L' ';
    while (length > 0 && is_blank(wide[length - 1]))
        length--;
    if (length > 0 && wide[length - 1] == L'.')
        length--;
    while (length > 0 && is_blank(wide[length - 1]))
        length--;
    // A cut never leaves half of a surrogate pair.
    if (length > 0 && wide[length - 1] >= 0xD800 && wide[length - 1] <= 0xDBFF)
        length--;
    int bytes = length > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide, length, out.text,
                                                 static_cast<int>(sizeof out.text) - 1, nullptr, nullptr)
                           : 0;
    LocalFree(wide);
    if (bytes > 0)
        out.text[bytes] = '\0';
    else if (const char* name = socket_error_name_of(code); name != nullptr)
        copy_bounded(out.text, name, sizeof out.text);
    else
        std::snprintf(out.text, sizeof out.text, "Unknown error %d", code);
    return out;
}
