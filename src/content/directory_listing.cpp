#include "content/directory_listing.h"

#include "content/listing_order.h"
#include "content/page_text.h"
#include "http/content_type.h"
#include "http/response.h"
#include "platform/bounded.h"
#include "platform/fs.h"
#include "base/log.h"
#include "base/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// How link_of_entry lists an entry: not at all, or by its name with or without a trailing slash.
enum listed_as { listed_not, listed_plain, listed_with_slash };

// The page as it is gathered, sent whenever the next piece would not fit.
struct page_buffer {
    const answer* reply;
    int used; // bytes gathered in buf
    char buf[head_buffer_size];
};

// Sends the gathered bytes, so that the buffer starts empty again.
void flush(page_buffer* page)
{
    if (page->used == 0)
        return;
    answer_send(page->reply, page->buf, page->used);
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

// One entry gathered for the listing: where its name starts in the names, its kind, and its key
// in the listing's order, which spares most of the sort's comparisons reading the names.
struct gathered_row {
    std::size_t name_at;
    int is_directory;
    listing_key key;
};

// The entries of a directory, gathered so that they can be sorted: the names one after another, each
// with its terminator, and a row for each. Both blocks grow as entries come.
struct gathered_entries {
    char* names;
    std::size_t names_used;
    std::size_t names_size;
    gathered_row* rows;
    std::size_t count;
    std::size_t rows_size;
};

// Makes *block (of *size units of unit bytes) hold at least `need` units, doubling it: 0, or -1
// when there is no memory for it (the block stays as it was).
int make_room(void** block, std::size_t* size, std::size_t need, std::size_t unit)
{
    if (need <= *size)
        return 0;
    std::size_t grown = *size == 0 ? 64 : *size;
    while (grown < need)
        grown *= 2;
    void* moved = std::realloc(*block, grown * unit);
    if (moved == nullptr)
        return -1;
    *block = moved;
    *size = grown;
    return 0;
}

// The path of `entry` in directory `path` (which ends in "/"), whatever its length, in a new block
// (free with free()); none without memory.
char* entry_path_of(const char* path, const directory_entry* entry)
{
    std::size_t path_length = std::strlen(path);
    // The directory path + the name + NUL.
    auto* entry_path = static_cast<char*>(std::malloc(path_length + entry->name_length + 1));
    if (entry_path == nullptr)
        return nullptr;
    std::memcpy(entry_path, path, path_length);
    std::memcpy(entry_path + path_length, entry->name, entry->name_length + 1u);
    return entry_path;
}

// Whether `entry` of directory `path` is a directory: the enumeration's word, else (a link) a stat of
// the entry's path, which follows the link; an entry whose stat fails counts as a file.
int entry_is_directory(const char* path, const directory_entry* entry)
{
    if (entry->kind != entry_kind_unknown)
        return entry->kind == entry_kind_directory;
    char* entry_path = entry_path_of(path, entry);
    if (entry_path == nullptr)
        return 0;
    stat_record st{};
    int is_directory = u8_stat(entry_path, &st) == 0 && (st.mode & stat_mode_directory) != 0;
    std::free(entry_path);
    return is_directory;
}

// Whether `entry` of directory `path` is the server's own log, by its identity: only a link, or an
// entry whose identity hint is the log's, is looked at to be sure, so that a listing costs nothing per
// entry; a stat by name tells where it gives the identity (POSIX), else an open does.
int entry_is_log(const char* path, const directory_entry* entry)
{
    const file_identity* log = log_file_identity();
    if (log == nullptr || entry->kind == entry_kind_directory)
        return 0;
    if (entry->kind == entry_kind_other && entry->identity_hint != log->hint)
        return 0;
    char* entry_path = entry_path_of(path, entry);
    if (entry_path == nullptr)
        return 0;
    stat_record st{};
    if (u8_stat(entry_path, &st) != 0 || !st.identity.known) {
        disk_file file = no_disk_file;
        st = stat_record{};
        u8_open_object(entry_path, &file, &st);
        file_close(file);
    }
    std::free(entry_path);
    return same_file(log, &st.identity);
}

// Reads every entry of `dir`, the open stream of directory `path`, into *gathered, but "." and ".."
// and the server's own log: 0, or -1 when there is no memory for them all.
int gather_entries(const char* path, directory_stream* dir, gathered_entries* gathered)
{
    for (directory_entry* entry = u8_readdir(dir); entry != nullptr; entry = u8_readdir(dir)) {
        if (std::strcmp(entry->name, ".") == 0 || std::strcmp(entry->name, "..") == 0 || entry_is_log(path, entry))
            continue;
        std::size_t name_size = entry->name_length + 1u;
        if (make_room(reinterpret_cast<void**>(&gathered->names), &gathered->names_size,
                      gathered->names_used + name_size, 1) != 0 ||
            make_room(reinterpret_cast<void**>(&gathered->rows), &gathered->rows_size, gathered->count + 1,
                      sizeof(gathered_row)) != 0)
            return -1;
        std::memcpy(gathered->names + gathered->names_used, entry->name, name_size);
        int is_directory = entry_is_directory(path, entry);
        gathered->rows[gathered->count] = {gathered->names_used, is_directory,
                                           listing_key_of(entry->name, is_directory)};
        gathered->names_used += name_size;
        gathered->count++;
    }
    return 0;
}

void release_entries(gathered_entries* gathered)
{
    std::free(gathered->names);
    std::free(gathered->rows);
    *gathered = gathered_entries{};
}

// Puts the gathered rows in the listing's order: directories, then files, each by name.
void sort_entries(gathered_entries* gathered)
{
    const char* names = gathered->names;
    std::sort(gathered->rows, gathered->rows + gathered->count, [names](const gathered_row& a, const gathered_row& b) {
        return listing_order_keyed(&a.key, names + a.name_at, &b.key, names + b.name_at) < 0;
    });
}

// Sends the head of the answer and the page listing the sorted entries of directory `path`.
// Kept out of line, so that the error answer beside it does not stack on its buffers.
[[gnu::noinline]] void send_listing(answer* reply, const char* path, const gathered_entries* gathered)
{
    page_buffer page;
    page.reply = reply;
    page.used = begin_response(reply, page.buf, sizeof page.buf);
    add_page_top(&page, path);
    // The way up comes first wherever the directory stream puts it, as Windows file systems give it.
    const directory_entry up = {"..", 2, entry_kind_directory, 0};
    add_entry(&page, path, &up);
    for (std::size_t i = 0; i < gathered->count; i++) {
        const gathered_row& row = gathered->rows[i];
        directory_entry entry{};
        copy_bounded(entry.name, gathered->names + row.name_at, sizeof entry.name);
        entry.name_length = static_cast<unsigned short>(bounded_length(entry.name, sizeof entry.name));
        entry.kind = row.is_directory ? entry_kind_directory : entry_kind_other;
        add_entry(&page, path, &entry);
    }
    add_page_end(&page);
    flush(&page);
}
} // namespace

void serve_directory(answer* reply, int head_only, const char* path)
{
    directory_stream* dir = nullptr;
    open_result opened = server_settings.no_dir_list ? open_missing : u8_open_directory(path, &dir);
    if (opened != open_ok) {
        answer_error(reply, opened == open_shortage ? 503 : 404, head_only);
        return;
    }
    // The entries are read and sorted before the head goes, so that a lack of memory for them can
    // still be answered; a HEAD needs none of them.
    gathered_entries gathered{};
    int gathered_all = head_only || gather_entries(path, dir, &gathered) == 0;
    u8_closedir(dir);
    if (!gathered_all) {
        release_entries(&gathered);
        answer_error(reply, 503, head_only);
        return;
    }
    sort_entries(&gathered);
    answer_set_content_type(reply, content_type_of(".html"));
    answer_set_status(reply, 201);
    if (head_only)
        answer_head(reply);
    else
        send_listing(reply, path, &gathered);
    release_entries(&gathered);
}
