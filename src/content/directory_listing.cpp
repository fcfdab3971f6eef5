#include "content/directory_listing.h"

#include "content/page_text.h"
#include "http/content_type.h"
#include "http/response.h"
#include "platform/bounded.h"
#include "platform/fs.h"
#include "shell/settings.h"

#include <cstdio>
#include <cstring>

namespace {
// How link_of_entry lists an entry: not at all, or by its name with or without a trailing slash.
enum listed_as { listed_not, listed_plain, listed_with_slash };

// The page as it is gathered, sent whenever the next piece would not fit.
struct page_buffer {
    connection* conn;
    int used; // bytes gathered in buf
    char buf[head_buffer_size];
};

// Sends the gathered bytes, so that the buffer starts empty again.
void flush(page_buffer* page)
{
    if (page->used == 0)
        return;
    sock_send(page->conn->sock, page->buf, page->used);
    page->used = 0;
}

// Adds n bytes, first sending what was gathered when they would not fit; more than the buffer holds
// goes out a full buffer at a time.
void add_to_page(page_buffer* page, const char* text, std::size_t n)
{
    if (page->used + n > head_buffer_size)
        flush(page);
    while (n > 0) {
        std::size_t room = static_cast<std::size_t>(head_buffer_size - page->used);
        std::size_t piece = n < room ? n : room;
        std::memcpy(page->buf + page->used, text, piece);
        page->used += static_cast<int>(piece);
        text += piece;
        n -= piece;
        if (n > 0)
            flush(page);
    }
}

// Adds a text whole.
void add_text(page_buffer* page, const char* text)
{
    add_to_page(page, text, std::strlen(text));
}

// Writes the link path of one entry of dir_path into link (size bytes); returns how the entry is listed:
// with a slash when it is a directory whose link path gains one, listed_not for no way up from the root.
listed_as link_of_entry(const char* dir_path, const directory_entry* entry, char* link, std::size_t size)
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
            return listed_with_slash;
        }
        return listed_plain;
    }
    if (bounded_length(dir_path, size) <= 3)
        return listed_not;
    std::size_t length = bounded_length(link, size);
    if (length > 0 && link[length - 1] == '/')
        link[--length] = '\0';
    char* slash = std::strrchr(link, '/');
    if (slash != nullptr)
        slash[1] = '\0';
    return listed_with_slash;
}

// Adds the page's top, its title and heading naming `path`, to the head gathered in page.
void add_page_top(page_buffer* page, const char* path)
{
    // Page text shows names HTML-escaped; links carry them percent-encoded.
    char shown[u8_path_size * 6]; /* the longest path (u8_path_size - 1 bytes) with every byte as "&quot;" */
    html_escape(path + 2, shown, sizeof shown);
    add_text(page, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2//EN\">\n<HTML><HEAD><META "
                   "http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\"><TITLE>Index of ");
    add_text(page, shown);
    add_text(page, "</TITLE></HEAD><BODY><H1>Index of ");
    add_text(page, shown);
    add_text(page, "</H1><PRE><HR>\n");
}

// Adds the line of one entry of directory `path`, unless it is not listed; its link is written whole.
void add_entry(page_buffer* page, const char* path, const directory_entry* entry)
{
    // The directory's path (at most u8_path_size - 1 bytes), the entry's name (at most
    // sizeof entry->name - 1), "/" and NUL.
    char link_path[u8_path_size + sizeof entry->name];
    listed_as listed = link_of_entry(path, entry, link_path, sizeof link_path);
    if (listed == listed_not)
        return;
    char link[sizeof link_path * 3];          /* every byte of the link path as %XX */
    char name_shown[sizeof entry->name * 6]; /* every byte of the name as "&quot;" */
    encode_link(link_path + 2, link, sizeof link);
    html_escape(entry->name, name_shown, sizeof name_shown);
    add_text(page, "<A href=\"");
    add_text(page, link);
    add_text(page, "\">");
    add_text(page, name_shown);
    add_text(page, listed == listed_with_slash ? "/</A>\n" : "</A>\n");
}

// Adds the page's end, naming the server and its port when the server's name is shown.
void add_page_end(page_buffer* page)
{
    const char* tail = "</PRE><HR></BODY></HTML>";
    char epilogue[128]; /* "</PRE><HR><ADDRESS>" + name + " Server Port 65535</ADDRESS></BODY></HTML>" */
    if (server_settings.show_server_name) {
        std::snprintf(epilogue, sizeof epilogue, "</PRE><HR><ADDRESS>%s Server Port %d</ADDRESS></BODY></HTML>",
                      server_string, server_settings.port);
        tail = epilogue;
    }
    add_text(page, tail);
}

// Sends the head of the status set and the page listing `dir`, the open stream of directory `path`.
// Kept out of line, so that the error answer beside it does not stack on its buffers.
[[gnu::noinline]] void send_listing(connection* conn, const char* path, directory_stream* dir)
{
    page_buffer page;
    page.conn = conn;
    page.used = begin_response(conn, page.buf, sizeof page.buf);
    add_page_top(&page, path);
    // The way up comes first wherever the directory stream puts it, as Windows file systems give it.
    const directory_entry up = {"..", 2, entry_kind_directory};
    add_entry(&page, path, &up);
    for (directory_entry* entry = u8_readdir(dir); entry != nullptr; entry = u8_readdir(dir)) {
        if (std::strcmp(entry->name, ".") != 0 && std::strcmp(entry->name, "..") != 0)
            add_entry(&page, path, entry);
    }
    add_page_end(&page);
    flush(&page);
}
} // namespace

void serve_directory(connection* conn, int head_only, const char* path)
{
    directory_stream* dir = nullptr;
    open_result opened = server_settings.no_dir_list ? open_missing : u8_open_directory(path, &dir);
    if (opened != open_ok) {
        answer_error(conn, opened == open_shortage ? 503 : 404, head_only);
        return;
    }
    set_content_type(conn, ".html");
    set_status(conn, 201);
    if (head_only)
        answer_head(conn);
    else
        send_listing(conn, path, dir);
    u8_closedir(dir);
}
