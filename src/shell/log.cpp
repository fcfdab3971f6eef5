/*
 * Formats log lines into fixed-size stack buffers and appends them to one shared stream, which is
 * the log file or, when that cannot be opened, stdout. The variadic functions each build a line
 * and pass it to log_write, which takes the lock only for the output, so formatting runs in
 * parallel. Before log_open and after log_close the stream is null and log_write drops the line,
 * while critical errors and console messages still reach the user by their own route.
 */
#include "shell/log.h"

#include "platform/console.h"
#include "platform/fs.h"
#include "shell/settings.h"
#include "shell/variant.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::FILE* log_file = nullptr;
// Static because the stream keeps using it until it is closed; setbuf requires at least BUFSIZ
// bytes.
char log_stream_buffer[BUFSIZ];
// Held over each write + flush and over the close, so that a line is whole or dropped.
std::mutex log_lock;

constexpr int line_size = 1024; /* 1023 bytes of text + NUL */
} // namespace

void log_open(const char* path)
{
    if (!server_settings.logging_enabled)
        return;
    std::FILE* file = u8_fopen(path, "at");
    if (file == nullptr) {
        if (gui_build) {
            char text[256]; /* the warning cut after 254 characters, as the box shows it */
            std::snprintf(text, 255, "Failed to open logfile \"%s\", printing logs to stdout.\n", path);
            message_box("Warning", text, message_icon_warning);
        } else {
            std::printf("Warning: Failed to open logfile \"%s\", printing logs to stdout.\n", path);
        }
        file = stdout;
    }
    std::setbuf(file, log_stream_buffer);
    std::lock_guard<std::mutex> guard(log_lock);
    log_file = file;
}

void log_write(const char* line)
{
    if (!server_settings.logging_enabled)
        return;
    std::lock_guard<std::mutex> guard(log_lock);
    if (log_file == nullptr)
        return;
    std::fprintf(log_file, "%s\n", line);
    // Flushed line by line, so a line already written survives an abrupt end of the process.
    std::fflush(log_file);
}

namespace {
// Formats prefix + message into line (line_size bytes), cut silently; the last byte is always NUL.
void format_line(char* line, const char* prefix, const char* format, std::va_list args)
{
    int prefix_length = 0;
    for (; prefix[prefix_length] != '\0'; prefix_length++)
        line[prefix_length] = prefix[prefix_length];
    // The prefix uses up part of the room: "Critical: " takes 10 bytes, leaving 1014, so at most
    // 1013 characters of message and the NUL.
    std::vsnprintf(line + prefix_length, static_cast<std::size_t>(line_size - prefix_length), format, args);
    line[line_size - 1] = '\0';
}
} // namespace

void log_critical(const char* format, ...)
{
    char line[line_size];
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // The first formatting consumes args, so the message box text, formatted again without the
    // prefix, needs its own copy.
    va_copy(again, args);
    format_line(line, "Critical: ", format, args);
    va_end(args);
    log_write(line);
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
    char line[line_size];
    std::va_list args;
    va_start(args, format);
    format_line(line, "Error: ", format, args);
    va_end(args);
    log_write(line);
}

void log_message(const char* format, ...)
{
    char line[line_size];
    std::va_list args;
    va_start(args, format);
    format_line(line, "", format, args);
    va_end(args);
    log_write(line);
    if (!gui_build) {
        std::puts(line);
        std::fflush(stdout);
    }
}

void log_access(const char* format, ...)
{
    char line[line_size];
    std::va_list args;
    va_start(args, format);
    format_line(line, "", format, args);
    va_end(args);
    log_write(line);
}

void log_close()
{
    if (!server_settings.logging_enabled)
        return;
    std::lock_guard<std::mutex> guard(log_lock);
    if (log_file == nullptr)
        return;
    std::fflush(log_file);
    // stdout is only flushed, since log_message may still print to it.
    if (log_file != stdout)
        std::fclose(log_file);
    // Later log_write calls find null here and return instead of using a closed stream.
    log_file = nullptr;
}
