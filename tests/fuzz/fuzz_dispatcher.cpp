// Fuzz target of the dispatcher, end to end: the input is the whole request as a client sends it.
// It goes into one end of a socket pair, whose sending side is then shut; connection_thread answers
// on the other end with a fresh connection record (and frees it and closes that end); the response
// is read to its end.
//
// The working directory is a small document root made once at start-up; secret files lie beside it,
// outside the root. Checked for every request: the response starts with "HTTP/1.1 " and a status the
// server can give, and neither the secret files' content nor the secret name appears in it, so no
// request reached a file or a listing outside the root.
#include "net/dispatcher.h"
#include "platform/clock.h"
#include "base/settings.h"
#include "base/variant.h"
#include "platform/timeouts.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

const int gui_build = 0;

namespace {
// Blanks and control bytes keep the content from appearing in an escaped Location or listing.
const char secret_content[] = "Quarrydock fuzz secret \x01 9f3c7a1e-outside-the-root";
const char secret_name[] = "qd-secret-4e1b77.txt";
constexpr std::size_t max_request = 65536;
constexpr std::size_t max_response = 1 << 20;
const int allowed_status[] = {200, 201, 206, 301, 304, 400, 403, 404, 408, 414, 416, 501, 503};

std::filesystem::path base_dir;

void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
    FUZZ_CHECK(out.good(), "a file of the document root is written");
}

void remove_base_dir()
{
    std::error_code ignored;
    if (!base_dir.empty())
        std::filesystem::remove_all(base_dir, ignored);
}

// Sends all n bytes; false when the other end is gone.
bool send_all(int s, const std::uint8_t* data, std::size_t n)
{
    while (n > 0) {
        ssize_t sent = send(s, data, n, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qd-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "a scratch directory is made");
    base_dir = pattern;
    std::atexit(remove_base_dir);

    // Outside the root: a default document (what "GET /../" would serve), a file, and a directory
    // without a default document that lists the secret name.
    write_file(base_dir / "index.html", secret_content);
    write_file(base_dir / "outside.txt", secret_content);
    std::filesystem::create_directories(base_dir / "outside");
    write_file(base_dir / "outside" / secret_name, secret_content);
    std::filesystem::path root = base_dir / "root";
    std::filesystem::create_directories(root / "docs" / "deeper");
    std::filesystem::create_directories(root / "sub");
    std::filesystem::create_directories(root / "a b");
    write_file(root / "index.html", "<html><body>home</body></html>\n");
    write_file(root / "a.txt", "alpha\nbeta\ngamma\n");
    write_file(root / "b.HTM", "<p>b</p>");
    write_file(root / "empty.txt", "");
    write_file(root / "x y.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'p'));
    write_file(root / "docs" / "note.log", "a note\n");
    write_file(root / "docs" / "<b>&\"q\".txt", "odd name\n");
    write_file(root / "docs" / "deeper" / "leaf.c", "int leaf;\n");
    write_file(root / "sub" / "index.html", "<p>sub</p>");
    write_file(root / "a b" / "c.ini", "[c]\n");
    // Objects that are no files: a pipe nobody writes (an open that waits would hang the run) and a
    // device that never ends (streaming it would pass the bound on the response's size).
    std::filesystem::create_directories(root / "pipe");
    std::filesystem::create_directories(root / "zero");
    FUZZ_CHECK(mkfifo((root / "pipe" / "index.html").c_str(), 0644) == 0, "a pipe is made");
    FUZZ_CHECK(mkfifo((root / "fifo.txt").c_str(), 0644) == 0, "a pipe is made");
    FUZZ_CHECK(symlink("/dev/zero", (root / "zero" / "index.html").c_str()) == 0, "a device link is made");
    FUZZ_CHECK(symlink("/dev/zero", (root / "zero.bin").c_str()) == 0, "a device link is made");
    FUZZ_CHECK(chdir(root.c_str()) == 0, "the document root becomes the working directory");

    server_settings.logging_enabled = 0;
    server_settings.no_dir_list = 0;
    server_settings.show_server_name = 1;
    server_settings.default_doc = "index.html";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > max_request)
        return 0; // more than the socket buffer holds before anyone reads

    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "a socket pair is made");
    FUZZ_CHECK(send_all(pair[1], data, size), "the request is sent");
    shutdown(pair[1], SHUT_WR);

    auto* conn = static_cast<connection*>(std::calloc(1, sizeof(connection)));
    conn->sock = pair[0];
    conn->head_deadline_ms = clock_monotonic_ms() + head_timeout_ms;
    connection_thread(conn); // frees the record and closes pair[0]

    std::string response;
    char chunk[16384];
    for (;;) {
        ssize_t n = recv(pair[1], chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        response.append(chunk, static_cast<std::size_t>(n));
        FUZZ_CHECK(response.size() <= max_response, "the response is of a bounded size");
    }
    close(pair[1]);

    FUZZ_CHECK(response.compare(0, 9, "HTTP/1.1 ") == 0, "the response starts with \"HTTP/1.1 \"");
    FUZZ_CHECK(response.size() >= 13 && response[12] == ' ', "a three-digit status and a blank follow");
    int status = std::atoi(response.substr(9, 3).c_str());
    bool known = false;
    for (int s : allowed_status)
        known = known || s == status;
    FUZZ_CHECK(known, "the status is one of 200 201 206 301 304 400 403 404 408 416 501 503");
    FUZZ_CHECK(response.find(secret_content) == std::string::npos, "the file outside the root is never served");
    FUZZ_CHECK(response.find(secret_name) == std::string::npos, "the directory outside the root is never listed");
    return 0;
}
