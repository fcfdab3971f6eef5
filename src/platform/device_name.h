// Which paths Windows would resolve to a device (or to a stream or a drive) rather than to a file
// below the working directory, and which it would take for another name. Pure text work, the same on
// every system; the file-system layer tells whether it applies (fs.h).
#pragma once

// 1 when `path` holds a ':' anywhere, or a segment (split at "/" and "\") whose name, cut at its
// first "." or ":" and with trailing blanks and dots taken off, is CON, PRN, AUX, NUL, COM1-COM9,
// LPT1-LPT9, COM or LPT with a superscript 1, 2 or 3 (UTF-8), CONIN$, CONOUT$ or CLOCK$ in any case
// of ASCII letters; false otherwise, and false for none.
bool path_names_windows_device(const char* path);

// Whether a segment of `path` (split at "/" and "\") other than "." and ".." ends in "." or a blank,
// which Windows strips, so that the path would reach a file of another name; false for none.
bool path_has_windows_trimmed_segment(const char* path);
