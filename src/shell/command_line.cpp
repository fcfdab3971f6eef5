#include "shell/command_line.h"

#include "base/log.h"
#include "base/settings.h"
#include "base/variant.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/path_end.h"
#include "platform/process.h"
#include "shell/version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The port text read as atoi does: blanks, a sign, digits up to the first non-digit.
// Returns 0 for a value outside 1 to 65535, text without a leading digit included.
int read_port(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        p++;
    int negative = 0;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > 65535)
            return 0;
    }
    if (negative || value < 1)
        return 0;
    return static_cast<int>(value);
}

// The value of a value option given as the last argument.
char missing_value[] = "";

bool names_directory(const char* path)
{
    stat_record st{};
    return u8_stat(path, &st) == 0 && (st.mode & stat_mode_directory) != 0;
}

// Whether `root` names a directory; a trailing separator names the same folder (the system's stat
// refuses "C:\site\" on Windows), so on success the text loses its trailing separators, except one
// that makes a root ("/", "C:\"). On failure it stays as given, for the message.
bool accept_root(char* root)
{
    std::size_t length = std::strlen(root);
    std::size_t kept = path_length_without_trailing_separators(root, windows_path_style);
    if (kept == length)
        return names_directory(root);
    char first_cut = root[kept];
    root[kept] = '\0';
    if (names_directory(root))
        return true;
    root[kept] = first_cut;
    return names_directory(root);
}
} // namespace

// The program's name and version belongs to the program: the lower layers read it through settings.h.
const char server_string[] = QD_SERVER_STRING;

int match_option(const char* arg, const char* name)
{
    if (arg[0] == '/')
        return std::strcmp(arg + 1, name) == 0;
    if (arg[0] == '-' && arg[1] == '-')
        return std::strcmp(arg + 2, name) == 0;
    if (arg[0] == '-')
        return std::strcmp(arg + 1, name) == 0;
    return 0;
}

parse_outcome parse_arguments(int argc, char** argv, settings_record* out, const char** offending)
{
    *out = default_settings;
    *offending = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        auto value = [&]() -> char* { return i + 1 < argc ? argv[++i] : missing_value; };
        if (match_option(arg, "port") || match_option(arg, "p")) {
            const char* text = value();
            out->port = read_port(text);
            if (out->port == 0) {
                *offending = text;
                return parse_bad_port;
            }
        } else if (match_option(arg, "log") || match_option(arg, "l")) {
            out->log_path = value();
        } else if (match_option(arg, "root") || match_option(arg, "r")) {
            char* root = value();
            out->doc_root = root;
            if (!accept_root(root)) {
                *offending = root;
                return parse_invalid_root;
            }
        } else if (match_option(arg, "interface") || match_option(arg, "i")) {
            out->interface_addr = value();
        } else if (match_option(arg, "nolog") || match_option(arg, "nl")) {
            out->logging_enabled = 0;
        } else if (match_option(arg, "nodirlist") || match_option(arg, "nd")) {
            out->no_dir_list = 1;
        } else if (match_option(arg, "default") || match_option(arg, "d")) {
            out->default_doc = value();
        } else if (match_option(arg, "noname") || match_option(arg, "nn")) {
            out->show_server_name = 0;
        } else if (match_option(arg, "help") || match_option(arg, "?") || match_option(arg, "h")) {
            return parse_usage;
        } else {
            *offending = arg;
            return parse_unknown_parameter;
        }
    }
    return parse_accepted;
}

int format_usage(char* out, std::size_t size, const char* argv0)
{
    return std::snprintf(
        out, size,
        "Usage: %s [options] (%s)\n"
        "Options:\n"
        " -h, /?, --help           Display this information\n"
        " -p, --port <port>        Listen on port <port> (default %d)\n"
        " -i, --interface <ip>     Specify the interface the server listens on (default: ALL)\n"
        " -l, --log <file>         Save the log file as <file> (default: %s)\n"
        " -nl, --nolog             Disables logging, overrides any '--log' setting\n"
        " -r, --root <path>        Specify the document root directory (default: %s)\n"
        " -d, --default <filename> Specify the default document filename in a directory (default: %s)\n"
        " -nd, --nodirlist         Do not do any directory listings, just return a '404 File not found'\n"
        " -nn, --noname            Do not specify server name in directory listings or HTTP headers\n",
        argv0, server_string, default_settings.port, default_settings.log_path, default_settings.doc_root,
        default_settings.default_doc);
}

void parse_command_line(int argc, char** argv)
{
    const char* offending = nullptr;
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    switch (parse_arguments(argc, argv, &server_settings, &offending)) {
    case parse_accepted:
        return;
    case parse_usage: {
        char text[8192]; /* the usage text, cut after 8190 characters as the message box shows it */
        format_usage(text, sizeof text - 1, program);
        if (gui_build) {
            message_box("Usage", text, message_icon_information);
        } else {
            // Handed to the system in one piece before exit begins: unbuffered (a console, a
            // character device) the runtime writes it a byte at a time, and Wine's runtime writes
            // a buffered stream out only from within ExitProcess, once the process is ending.
            static char usage_stream_buffer[sizeof text];
            std::setvbuf(stdout, usage_stream_buffer, _IOFBF, sizeof usage_stream_buffer);
            std::fputs(text, stdout);
            std::fflush(stdout);
        }
        break;
    }
    case parse_unknown_parameter:
        log_critical("Unknown parameter \"%s\". Type \"%s --help\" for more info.\n", offending, program);
        break;
    case parse_bad_port:
        log_critical("Bad port \"%s\". Must be integer from 1 to 65535.\n", offending);
        break;
    case parse_invalid_root:
        log_critical("Invalid root \"%s\". Must be a valid directory.\n", offending);
        break;
    }
    std::exit(0);
}
