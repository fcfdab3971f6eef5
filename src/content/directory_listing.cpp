#include "content/directory_listing.h"

#include "content/url_text.h"
#include "http/content_type.h"
#include "http/response.h"
#include "platform/bounded.h"
#include "platform/fs.h"
#include "shell/settings.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr int page_buffer_size = 16384;

// Sends the gathered bytes, so that the buffer starts empty again; the result of the last send.
int flush(connection* conn, char* buf, int* used, int last_result)
{
    if (*used == 0)
        return last_result;
    int result = 0;
    for (int done = 0; done < *used; done += result) {
        result = sock_send(conn->sock, buf + done, *used - done);
        if (result <= 0)
            break;
    }
    *used = 0;
    return result;
}

// Builds the link path of one entry into link (1024 bytes); returns its suffix, or none to skip it.
const char* entry_link(const char* dir_path, const directory_entry* entry, char* link, std::size_t size)
{
    copy_bounded(link, dir_path, size);
    if (std::strcmp(entry->name, "..") != 0) {
        std::size_t length = append_bounded(link, entry->name, size);
        int is_directory = 0;
        // The enumeration's own word saves a stat per entry; a cut name or link path, which the
        // stat would not find, and a link are still asked of the stat.
        if (entry->kind != entry_kind_unknown && length < size && entry->name_length < sizeof entry->name - 1) {
            is_directory = entry->kind == entry_kind_directory;
        } else {
            stat_record st{};
            is_directory = u8_stat(link, &st) == 0 && (st.mode & stat_mode_directory) != 0;
        }
        length = bounded_length(link, size);
        if (is_directory && length > 0 && link[length - 1] != '/') {
            append_bounded(link, "/", size);
            return "/";
        }
        return "";
    }
    if (bounded_length(dir_path, size) <= 3)
        return nullptr;
    std::size_t length = bounded_length(link, size);
    if (length > 0 && link[length - 1] == '/')
        link[--length] = '\0';
    char* slash = std::strrchr(link, '/');
    if (slash != nullptr)
        slash[1] = '\0';
    return "/";
}
} // namespace

int serve_directory(connection* conn, int head_only, const char* path, int /*path_size*/)
{
    char buf[page_buffer_size];
    directory_stream* dir = nullptr;
    open_result opened = server_settings.no_dir_list ? open_missing : u8_open_directory(path, &dir);
    if (opened != open_ok) {
        set_status(conn, opened == open_shortage ? 503 : 404);
        return send_response_head(conn, head_only, buf, sizeof buf);
    }
    set_content_type(conn, ".html");
    set_status(conn, 201);
    int used = send_response_head(conn, head_only, buf, sizeof buf);
    if (head_only) {
        int result = sock_send(conn->sock, buf, used);
        u8_closedir(dir);
        return result;
    }

    // Page text shows names HTML-escaped; links carry them percent-encoded.
    char shown[1024 * 6]; /* the 1023-byte path with every byte escaped as "&quot;" */
    html_escape(path + 2, shown, sizeof shown);
    int written = std::snprintf(buf + used, static_cast<std::size_t>(page_buffer_size - used),
                                "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2//EN\">\n<HTML><HEAD><META "
                                "http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\"><TITLE>Index of "
                                "%s</TITLE></HEAD><BODY><H1>Index of %s</H1><PRE><HR>\n",
                                shown, shown);
    used = written < page_buffer_size - used ? used + written : page_buffer_size - 1;
    int result = 0;

    char link_path[1024];
    char link[1024 * 3];     /* every byte of the link path as %XX */
    char name_shown[260 * 6]; /* every byte of a 259-byte name as "&quot;" */
    char line[sizeof link + sizeof name_shown + 32]; /* "<A href=\"" link "\">" name "/</A>\n" */
    auto add_entry = [&](const directory_entry* entry) {
        const char* suffix = entry_link(path, entry, link_path, sizeof link_path);
        if (suffix == nullptr)
            return;
        encode_link(link_path + 2, link, sizeof link);
        html_escape(entry->name, name_shown, sizeof name_shown);
        int n = std::snprintf(line, sizeof line, "<A href=\"%s\">%s%s</A>\n", link, name_shown, suffix);
        if (n >= static_cast<int>(sizeof line))
            n = static_cast<int>(sizeof line) - 1;
        // Entry lines are gathered and sent whenever the next one would not fit.
        if (used + n > page_buffer_size)
            result = flush(conn, buf, &used, result);
        std::memcpy(buf + used, line, static_cast<std::size_t>(n));
        used += n;
    };
    // The way up comes first wherever the directory stream puts it, as Windows file systems give it.
    const directory_entry up = {"..", 2, entry_kind_directory};
    add_entry(&up);
    for (directory_entry* entry = u8_readdir(dir); entry != nullptr; entry = u8_readdir(dir)) {
        if (std::strcmp(entry->name, ".") != 0 && std::strcmp(entry->name, "..") != 0)
            add_entry(entry);
    }
    u8_closedir(dir);

    const char* tail = "</PRE><HR></BODY></HTML>";
    char epilogue[128]; /* "</PRE><HR><ADDRESS>" + name + " Server Port 65535</ADDRESS></BODY></HTML>" */
    if (server_settings.show_server_name) {
        std::snprintf(epilogue, sizeof epilogue, "</PRE><HR><ADDRESS>%s Server Port %d</ADDRESS></BODY></HTML>",
                      server_string, server_settings.port);
        tail = epilogue;
    }
    int tail_length = static_cast<int>(std::strlen(tail));
    if (used + tail_length > page_buffer_size)
        result = flush(conn, buf, &used, result);
    std::memcpy(buf + used, tail, static_cast<std::size_t>(tail_length));
    used += tail_length;
    return flush(conn, buf, &used, result);
}
