// The access record: one log line per response, "stamp : info code reason : subject", with the
// request-derived texts escaped so that they can neither forge nor hide anything, and cut so that the
// line always ends with its code, reason and subject.
#pragma once
#include <cstddef>

// Room the record's own parts take at most besides the two request texts: a stamp of up to 31
// characters, " : ", and " %d %s : " with an int of up to 11 characters and a reason of up to 40.
constexpr std::size_t access_record_fixed_room = 31 + 3 + (1 + 11 + 1 + 40 + 3);

// Copies src into dst (size bytes) as the log shows request text: printable ASCII other than the
// backslash and valid UTF-8 stay as they are; control bytes, DEL, the backslash, every byte outside a
// valid UTF-8 sequence, and each byte of U+0080-U+009F, U+2028 and U+2029 become \xHH (upper-case
// hex). Only whole characters are written: a cut never splits an escape or a UTF-8 sequence. Returns
// the length of the whole escaped text, so size 0 (dst may then be none) measures it.
std::size_t escape_log_text(const char* src, char* dst, std::size_t size);

// Builds the access record "%s : %s %d %s : %s" of stamp, info, code, reason and subject into line
// (size bytes, at least access_record_fixed_room + 16), info and subject escaped. When the line would
// not fit, info is cut, keeping at least half the room for the two texts; a long subject is cut to
// the rest. A cut text ends in "..."; the code and reason are always there. Returns the line's length.
std::size_t format_access_record(char* line, std::size_t size, const char* stamp, const char* info, int code,
                                 const char* reason, const char* subject);
