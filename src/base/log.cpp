#include "base/log.h"

#include "platform/bounded.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/message_box.h"
#include "base/loss_book.h"
#include "base/settings.h"
#include "base/variant.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
std::FILE* log_file = nullptr;
constexpr int line_size = 1024; /* 1023 bytes of text + NUL */
// The stream's buffer holds a whole line and its line end, so that where a line goes through the
// stream (Windows) it reaches the system at once.
char log_stream_buffer[2 * line_size];
// Shared by the writers, whose lines the file system keeps whole; held alone by the open and the
// close, so that a line is written whole before the close or dropped after it.
program_lock log_lock;
// Of the open log file, so that the file responder and the listing never hand it out; written by
// log_open before any connection thread starts, read-only afterwards.
file_identity log_identity{};

// The lines that could not be written, with the reason of the latest; under their own lock, taken only
// after a failure or while a count waits for its report.
program_lock loss_lock;
loss_book losses = empty_loss_book;
int latest_loss_reason = 0;
std::atomic<bool> loss_pending{false};

// One line on standard error for `count` lost lines; the log itself cannot carry it.
void report_losses(std::uint64_t count, int reason)
{
    if (count == 0)
        return;
    std::fprintf(stderr, "Error: %llu log line%s could not be written: %s\n", static_cast<unsigned long long>(count),
                 count == 1 ? "" : "s", system_error_text(reason).text);
    std::fflush(stderr);
}

// Books one lost line (reason: the system's error number), or, with none lost, a report that has
// come due; reports when the book says so.
void book_write(bool lost, int reason)
{
    std::uint64_t count = 0;
    {
        system_lock_held guard(&loss_lock.lock);
        std::int64_t now = clock_monotonic_ms();
        if (lost) {
            latest_loss_reason = reason;
            count = loss_book_note(&losses, now);
        } else {
            count = loss_book_due(&losses, now);
        }
        reason = latest_loss_reason;
        loss_pending.store(losses.unreported > 0);
    }
    report_losses(count, reason);
}

// Writes text (length bytes, with room for one more) and its line end as one piece; the text stays
// as it was. True when the line went to standard output (the log's fallback).
bool write_line(char* text, std::size_t length)
{
    if (!server_settings.logging_enabled)
        return false;
    bool on_stdout = false;
    bool lost = false;
    int reason = 0;
    text[length] = '\n';
    {
        system_lock_shared guard(&log_lock.lock);
        if (log_file != nullptr) {
            lost = file_append_whole(log_file, text, length + 1) != 0;
            if (lost)
                reason = system_last_error();
            on_stdout = log_file == stdout;
        }
    }
    text[length] = '\0';
    // A line written after a loss brings the count lost meanwhile to its report once it is due.
    if (lost || loss_pending.load())
        book_write(lost, reason);
    return on_stdout;
}
} // namespace

log_open_result log_open(const char* path)
{
    if (!server_settings.logging_enabled)
        return log_open_ok;
    std::FILE* file = u8_fopen(path, "at");
    log_open_result result = log_open_ok;
    if (file == nullptr) {
        if (gui_build) {
            // The windowless program has no standard output to fall back to: its records would be lost.
            int reason = system_last_error();
            const char* why = path[0] == '\0' ? "No path was given"
                              : reason == 0    ? "The system gave no reason"
                                               : nullptr;
            log_critical("Failed to open logfile \"%s\": %s. Use -nl to run without a log.", path,
                         why != nullptr ? why : system_error_text(reason).text);
            return log_open_unavailable;
        }
        std::printf("Warning: Failed to open logfile \"%s\", printing logs to stdout.\n", path);
        // The log's lines go to the descriptor past the stream's buffer: the warning goes first.
        std::fflush(stdout);
        file = stdout;
        result = log_open_on_stdout;
    } else if (stream_identity(file, &log_identity) != 0) {
        log_identity = file_identity{};
    }
    std::setvbuf(file, log_stream_buffer, _IOFBF, sizeof log_stream_buffer);
    system_lock_held guard(&log_lock.lock);
    log_file = file;
    return result;
}

void log_write(const char* line)
{
    char text[line_size + 1]; /* a line of at most 1023 bytes, its line end and NUL */
    std::size_t length = copy_bounded(text, line, line_size);
    write_line(text, length < line_size ? length : line_size - 1);
}

namespace {
// Formats prefix + message into line (line_size + 1 bytes, the last for the line end), cut silently
// after line_size - 1 bytes; the result is the line's length.
std::size_t format_line(char* line, const char* prefix, const char* format, std::va_list args)
{
    int prefix_length = 0;
    for (; prefix[prefix_length] != '\0'; prefix_length++)
        line[prefix_length] = prefix[prefix_length];
    std::vsnprintf(line + prefix_length, static_cast<std::size_t>(line_size - prefix_length), format, args);
    line[line_size - 1] = '\0';
    // Measured rather than taken from the formatting, so that a line ends at its first NUL as printed.
    return bounded_length(line, line_size);
}

// Formats prefix + message into line (as format_line) and writes it: whether it went to standard
// output (the log's fallback).
bool write_formatted(char* line, const char* prefix, const char* format, std::va_list args)
{
    return write_line(line, format_line(line, prefix, format, args));
}
} // namespace

void log_critical(const char* format, ...)
{
    char line[line_size + 1];
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    write_formatted(line, "Critical: ", format, args);
    va_end(args);
    if (gui_build) {
        format_line(line, "", format, again);
        message_box("Critical", line, message_icon_error);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
    va_end(again);
}

void log_error(const char* format, ...)
{
    char line[line_size + 1];
    std::va_list args;
    va_start(args, format);
    write_formatted(line, "Error: ", format, args);
    va_end(args);
}

void log_message(const char* format, ...)
{
    char line[line_size + 1];
    std::va_list args;
    va_start(args, format);
    bool on_stdout = write_formatted(line, "", format, args);
    va_end(args);
    // Where the log itself is standard output, the line is there already.
    if (!on_stdout && !gui_build) {
        std::puts(line);
        std::fflush(stdout);
    }
}

void log_access(const char* format, ...)
{
    char line[line_size + 1];
    std::va_list args;
    va_start(args, format);
    write_formatted(line, "", format, args);
    va_end(args);
}

void log_close()
{
    if (!server_settings.logging_enabled)
        return;
    {
        system_lock_held guard(&log_lock.lock);
        if (log_file == nullptr)
            return;
        std::fflush(log_file);
        if (log_file != stdout)
            std::fclose(log_file);
        log_file = nullptr;
    }
    // The lines lost since the last report are told now, within the minute or not: no later line
    // would bring them.
    std::uint64_t count = 0;
    int reason = 0;
    {
        system_lock_held guard(&loss_lock.lock);
        count = loss_book_take_rest(&losses, clock_monotonic_ms());
        reason = latest_loss_reason;
        loss_pending.store(false);
    }
    report_losses(count, reason);
}

const file_identity* log_file_identity()
{
    return log_identity.known ? &log_identity : nullptr;
}
