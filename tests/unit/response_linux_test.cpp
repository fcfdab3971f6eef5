// The response head and the error answer, sent over a local socket pair.
#include "http/response.h"
#include "http/time_text.h"
#include "platform/clock.h"
#include "record_holder.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "socket_pair_linux.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// Keeps the process-wide settings as they were before each test.
class ResponseHead : public testing::Test {
protected:
    void SetUp() override { saved_ = server_settings; }
    void TearDown() override { server_settings = saved_; }

private:
    settings_record saved_{};
};

[[maybe_unused]] std::string error_page(int code, const char* reason, const char* shown)
{
    std::string c = std::to_string(code);
    return "<HTML><HEAD><TITLE>HTTP " + c + " - " + reason + "</TITLE></HEAD><BODY><H1>HTTP " + c + " - " +
           reason + "</H1><H3>" + shown + "</H3></BODY></HTML>";
}

// The head's lines without their CR LF; the empty line that ends the head is the last element.
[[maybe_unused]] std::vector<std::string> head_lines(const std::string& head)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (int i = 0; i < 200; i++) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            break;
        lines.push_back(head.substr(pos, end - pos));
        pos = end + 2;
        if (lines.back().empty())
            break;
    }
    return lines;
}

// Checks that `line` is the Date line for an instant between `before` and `after`.
[[maybe_unused]] void expect_date_line(const std::string& line, std::int64_t before, std::int64_t after)
{
    static const std::regex form("Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{2} "
                                 "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                 "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    ASSERT_LE(after - before, 60) << "the clock went back or jumped";
    bool found = false;
    for (std::int64_t t = before; t <= after && !found; t++) {
        calendar_time utc{};
        ASSERT_EQ(clock_to_utc(t, &utc), 0);
        char date[64];
        format_http_date(date, sizeof date, utc);
        found = line == std::string("Date: ") + date;
    }
    EXPECT_TRUE(found) << line << " is not the UTC time of the call";
}
} // namespace

namespace {
struct head_result {
    int result = -2;
    std::string buffer; // the caller's buffer up to the returned length
    std::string sent;   // what reached the peer
};

// Runs `act` (given the record and a buffer of head_buffer_size bytes; returns a length or a result) on
// a record over a socket pair after `prepare` has set it up.
template <typename Prepare, typename Act>
head_result run_on_record(Prepare prepare, Act act, std::int64_t* before = nullptr, std::int64_t* after = nullptr)
{
    head_result out;
    socket_pair pair;
    if (!pair.open()) {
        ADD_FAILURE() << "socketpair failed";
        return out;
    }
    record_holder rec(pair.server);
    if (rec.conn == nullptr) {
        ADD_FAILURE() << "no record";
        return out;
    }
    std::strcpy(rec.conn->log_info, "\"127.0.0.1:5000\" /x");
    prepare(rec.conn);
    std::vector<char> buf(head_buffer_size, 'x');
    if (before)
        *before = clock_now();
    out.result = act(rec.conn, buf.data());
    if (after)
        *after = clock_now();
    if (out.result > 0 && out.result < static_cast<int>(buf.size()))
        out.buffer.assign(buf.data(), static_cast<std::size_t>(out.result));
    out.sent = pair.peer_read_available();
    return out;
}

// Builds the head with begin_response after `prepare`; the result is the head's length.
template <typename Prepare>
head_result run_head(Prepare prepare, std::int64_t* before = nullptr, std::int64_t* after = nullptr)
{
    return run_on_record(
        prepare, [](connection* c, char* buf) { return begin_response(c, buf, head_buffer_size); }, before, after);
}

// Answers `code` with answer_error after `prepare`.
template <typename Prepare>
head_result run_error(int code, int head_only, Prepare prepare, std::int64_t* before = nullptr,
                      std::int64_t* after = nullptr)
{
    return run_on_record(
        prepare,
        [&](connection* c, char*) {
            answer_error(c, code, head_only);
            return 0;
        },
        before, after);
}
} // namespace

TEST_F(ResponseHead, ErrorAnswersCarryThePageOfTheirRow)
{
    server_settings.show_server_name = 1;
    struct row {
        int code;
        const char* status_line;
        int has_page;
    } rows[] = {
        {200, "HTTP/1.1 200 OK", 0},
        {201, "HTTP/1.1 201 Created", 0},
        {206, "HTTP/1.1 206 Partial Content", 0},
        {304, "HTTP/1.1 304 Not Modified", 0},
        {307, "HTTP/1.1 307 Tempory Redirect", 0},
        {301, "HTTP/1.1 301 Moved Permanently", 1},
        {400, "HTTP/1.1 400 Bad Request", 1},
        {403, "HTTP/1.1 403 Forbidden", 1},
        {404, "HTTP/1.1 404 Not Found", 1},
        {408, "HTTP/1.1 408 Request Timeout", 1},
        {414, "HTTP/1.1 414 URI Too Long", 1},
        {416, "HTTP/1.1 416 Requested Range Not Satisfiable", 1},
        {501, "HTTP/1.1 501 Not Implemented", 1},
        {500, "HTTP/1.1 501 Not Implemented", 1},
        {100, "HTTP/1.1 501 Not Implemented", 1},
    };
    for (const row& r : rows) {
        for (int head_only = 0; head_only <= 1; head_only++) {
            SCOPED_TRACE(std::to_string(r.code) + (head_only ? " HEAD" : " GET"));
            head_result answered = run_error(r.code, head_only, [](connection*) {});
            std::size_t end = answered.sent.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << answered.sent;
            std::string head = answered.sent.substr(0, end + 4);
            std::string body = answered.sent.substr(end + 4);
            EXPECT_EQ(head_lines(head).front(), r.status_line);
            if (r.has_page && !head_only) {
                std::string reason = std::string(r.status_line).substr(13);
                int code = std::atoi(std::string(r.status_line).substr(9, 3).c_str());
                EXPECT_EQ(body, error_page(code, reason.c_str(), server_string));
            } else {
                EXPECT_EQ(body, "") << "the head alone";
            }

            head_result built = run_head([&](connection* c) { set_status(c, r.code); });
            EXPECT_EQ(built.sent, "") << "building the head sends nothing";
            ASSERT_GT(built.result, 0);
            EXPECT_EQ(built.buffer.find("\r\n\r\n"), built.buffer.size() - 4) << "the result is the head's length";
            EXPECT_EQ(head_lines(built.buffer).front(), r.status_line);
        }
    }
}

TEST_F(ResponseHead, LinesInTheirFixedOrder)
{
    struct row {
        const char* label;
        const char* content_type;
        std::vector<std::string> extra;
        int show_server_name;
        std::vector<std::string> expected; // without the Date and Connection lines and the empty line
    } rows[] = {
        {"everything", "text/html", {"Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n", "Content-Length: 5\r\n"}, 1,
         {"HTTP/1.1 200 OK", "Content-Type: text/html", "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT",
          "Content-Length: 5", std::string("Server: ") + server_string}},
        {"no content type, no extra lines", "", {}, 1, {"HTTP/1.1 200 OK", std::string("Server: ") + server_string}},
        {"server name hidden", "image/png", {"A: 1\r\n"}, 0, {"HTTP/1.1 200 OK", "Content-Type: image/png", "A: 1"}},
        {"nothing but status and date", "", {}, 0, {"HTTP/1.1 200 OK"}},
        {"plain text names its charset", "text/plain", {}, 0,
         {"HTTP/1.1 200 OK", "Content-Type: text/plain; charset=utf-8"}},
        {"comma-separated values name their charset", "text/csv", {"A: 1\r\n"}, 0,
         {"HTTP/1.1 200 OK", "Content-Type: text/csv; charset=utf-8", "A: 1"}},
        {"two extra lines keep their order", "", {"B: 2\r\n", "A: 1\r\n"}, 1,
         {"HTTP/1.1 200 OK", "B: 2", "A: 1", std::string("Server: ") + server_string}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        server_settings.show_server_name = r.show_server_name;
        std::int64_t before = 0, after = 0;
        head_result h = run_head(
            [&](connection* c) {
                std::strcpy(c->content_type, r.content_type);
                for (const std::string& e : r.extra)
                    add_header(c, e.c_str());
                set_status(c, 200);
            },
            &before, &after);
        std::vector<std::string> lines = head_lines(h.buffer);
        ASSERT_EQ(lines.size(), r.expected.size() + 3) << h.buffer;
        for (std::size_t i = 0; i < r.expected.size(); i++) {
            EXPECT_EQ(lines[i], r.expected[i]);
        }
        expect_date_line(lines[r.expected.size()], before, after);
        EXPECT_EQ(lines[r.expected.size() + 1], "Connection: close") << "the last line of every head";
        EXPECT_EQ(lines.back(), "");
        EXPECT_EQ(h.buffer.find("Content-Type") != std::string::npos, r.content_type[0] != '\0');
        EXPECT_EQ(h.buffer.find("Server:") != std::string::npos, r.show_server_name != 0);
        EXPECT_EQ(h.buffer.find("Connection:"), h.buffer.rfind("Connection:")) << "one Connection line";
    }
}

TEST_F(ResponseHead, ErrorPageFollowsTheServerNameSetting)
{
    for (int shown = 0; shown <= 1; shown++) {
        SCOPED_TRACE(shown ? "name shown" : "name hidden");
        server_settings.show_server_name = shown;
        std::int64_t before = 0, after = 0;
        head_result h = run_error(404, 0, [](connection*) {}, &before, &after);
        std::size_t end = h.sent.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        std::vector<std::string> lines = head_lines(h.sent.substr(0, end + 4));
        ASSERT_EQ(lines.size(), shown ? 5u : 4u);
        EXPECT_EQ(lines[0], "HTTP/1.1 404 Not Found");
        if (shown) {
            EXPECT_EQ(lines[1], std::string("Server: ") + server_string);
        }
        expect_date_line(lines[lines.size() - 3], before, after);
        EXPECT_EQ(lines[lines.size() - 2], "Connection: close");
        EXPECT_EQ(h.sent.substr(end + 4),
                  "<HTML><HEAD><TITLE>HTTP 404 - Not Found</TITLE></HEAD><BODY><H1>HTTP 404 - Not Found</H1>"
                  "<H3>" +
                      std::string(shown ? QD_EXPECTED_SERVER_STRING : "") + "</H3></BODY></HTML>");
    }
}

TEST_F(ResponseHead, PageRowKeepsContentTypeAndExtraLines)
{
    server_settings.show_server_name = 1;
    head_result h = run_error(301, 0, [](connection* c) {
        std::strcpy(c->content_type, "text/plain");
        add_header(c, "Location: /docs/\r\n");
    });
    std::vector<std::string> lines = head_lines(h.sent);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(lines[1], "Content-Type: text/plain; charset=utf-8");
    EXPECT_EQ(lines[2], "Location: /docs/");
    EXPECT_EQ(lines[3], std::string("Server: ") + server_string);
}

TEST_F(ResponseHead, FullExtraHeadersStillFit)
{
    server_settings.show_server_name = 1;
    std::string extra;
    const std::string line64 = "X-Fill: " + std::string(54, 'a') + "\r\n";
    for (int i = 0; i < 31; i++)
        extra += line64;
    extra += "X-Last: " + std::string(53, 'b') + "\r\n";
    ASSERT_EQ(extra.size(), 2047u);
    head_result h = run_head([&](connection* c) {
        std::strcpy(c->content_type, "text/html");
        add_header(c, extra.c_str());
        set_status(c, 206);
    });
    std::string expected_start = "HTTP/1.1 206 Partial Content\r\nContent-Type: text/html\r\n" + extra +
                                 "Server: " + server_string + "\r\nDate: ";
    EXPECT_EQ(h.buffer.substr(0, expected_start.size()), expected_start);
    EXPECT_EQ(h.buffer.substr(expected_start.size() + 29), "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(h.buffer.size(), expected_start.size() + 29 + 2 + 19 + 2)
        << "the date, the Connection line and the empty line close the head";
}

// A redirect's Location line for the longest path (12295 bytes), after full extra lines, still goes
// into the head whole, with the page behind it; connection_reset drops it.
TEST_F(ResponseHead, LongestLocationLineGoesWhole)
{
    server_settings.show_server_name = 1;
    const std::string location = "Location: /" + std::string(12282, 'a') + "\r\n";
    ASSERT_EQ(location.size(), 12295u);
    const std::string extra = "X-Fill: " + std::string(2037, 'x') + "\r\n";
    ASSERT_EQ(extra.size(), 2047u);
    for (int with_extra = 0; with_extra <= 1; with_extra++) {
        SCOPED_TRACE(with_extra ? "after 2047 bytes of extra lines" : "alone");
        head_result h = run_error(301, 0, [&](connection* c) {
            if (with_extra)
                add_header(c, extra.c_str());
            c->location_line = location.c_str();
        });
        std::string expected_start = "HTTP/1.1 301 Moved Permanently\r\n" + (with_extra ? extra : std::string()) +
                                     location + "Server: " + server_string + "\r\nDate: ";
        EXPECT_EQ(h.sent.substr(0, expected_start.size()), expected_start);
        std::string page = error_page(301, "Moved Permanently", server_string);
        ASSERT_GT(h.sent.size(), page.size());
        EXPECT_EQ(h.sent.substr(h.sent.size() - page.size()), page);
    }
    record_holder rec(invalid_socket);
    ASSERT_NE(rec.conn, nullptr);
    rec.conn->location_line = location.c_str();
    connection_reset(rec.conn);
    EXPECT_EQ(rec.conn->location_line, nullptr);
}

TEST_F(ResponseHead, SmallBufferIsNeverOverrun)
{
    server_settings.show_server_name = 1;
    socket_pair pair;
    ASSERT_TRUE(pair.open());
    record_holder rec(pair.server);
    ASSERT_NE(rec.conn, nullptr);
    add_header(rec.conn, ("X-Big: " + std::string(100, 'z') + "\r\n").c_str());
    set_status(rec.conn, 200);
    char buf[48];
    std::memset(buf, 'x', sizeof buf);
    int result = begin_response(rec.conn, buf, 40);
    EXPECT_GE(result, 0);
    EXPECT_LE(result, 39);
    EXPECT_EQ(std::strlen(buf), static_cast<std::size_t>(result));
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(std::string(buf).find("X-Big"), std::string::npos) << "extra lines that do not fit are left out whole";
    for (std::size_t i = 40; i < sizeof buf; i++) {
        EXPECT_EQ(buf[i], 'x') << "byte " << i << " written past size";
    }
}

namespace {
// Begins the response of `conn` with the log open on a fresh file; gives the lines the log got.
std::string logged_by_begin_response(connection* conn)
{
    char dir[] = "/tmp/qd-response-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return "";
    }
    std::string path = std::string(dir) + "/access.log";
    server_settings.logging_enabled = 1;
    log_open(path.c_str());
    char buf[head_buffer_size];
    begin_response(conn, buf, sizeof buf);
    log_close();
    std::string lines;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char piece[512];
        for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;)
            lines.append(piece, n);
        std::fclose(file);
    }
    std::remove(path.c_str());
    rmdir(dir);
    return lines;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
} // namespace

TEST_F(ResponseHead, LogSubjectFallsBackToTheContentType)
{
    socket_pair pair;
    ASSERT_TRUE(pair.open());
    record_holder rec(pair.server);
    ASSERT_NE(rec.conn, nullptr);
    std::strcpy(rec.conn->log_info, "\"127.0.0.1:5000\" /x");
    std::strcpy(rec.conn->content_type, "text/html");
    set_status(rec.conn, 200);
    std::string logged = logged_by_begin_response(rec.conn);
    EXPECT_TRUE(ends_with(logged, " 200 OK : text/html\n")) << logged;
    EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one record";

    static const char subject[] = "OPTIONS";
    connection_reset(rec.conn);
    std::strcpy(rec.conn->content_type, "text/html");
    rec.conn->log_subject = subject;
    set_status(rec.conn, 200);
    logged = logged_by_begin_response(rec.conn);
    EXPECT_TRUE(ends_with(logged, " 200 OK : OPTIONS\n")) << logged << "a subject that was set is kept";
    EXPECT_EQ(rec.conn->log_subject, subject);
}
