#include "http/response.h"

#include "http/time_text.h"
#include "platform/clock.h"
#include "base/log.h"
#include "base/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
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

// An answer whose output keeps what is sent, as the peer would read it, and whose detail names a
// client and a target.
struct kept_answer {
    answer reply;
    std::string sent;
    int sends = 0;

    kept_answer()
    {
        answer_start(&reply, answer_output{this, keep, no_file_call});
        answer_note_client(&reply, "127.0.0.1", 5000, "/x");
    }
    kept_answer(const kept_answer&) = delete;
    kept_answer& operator=(const kept_answer&) = delete;

    static bool keep(void* to, const char* buf, int len)
    {
        auto* self = static_cast<kept_answer*>(to);
        self->sent.append(buf, static_cast<std::size_t>(len));
        self->sends++;
        return true;
    }
    static file_send_result no_file_call(void*, disk_file, std::int64_t, std::int64_t)
    {
        return file_send_no_system_call;
    }
};

std::string error_page(int code, const char* reason, const char* shown)
{
    std::string c = std::to_string(code);
    return "<HTML><HEAD><TITLE>HTTP " + c + " - " + reason + "</TITLE></HEAD><BODY><H1>HTTP " + c + " - " +
           reason + "</H1><H3>" + shown + "</H3></BODY></HTML>";
}

std::string status_line(const status_row& row)
{
    return "HTTP/1.1 " + std::to_string(row.code) + " " + row.reason;
}

// The head's lines without their CR LF; the empty line that ends the head is the last element.
std::vector<std::string> head_lines(const std::string& head)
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
void expect_date_line(const std::string& line, std::int64_t before, std::int64_t after)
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

// The head begin_response builds for `a` into a buffer of head_buffer_size bytes.
std::string built_head(const answer* a)
{
    std::vector<char> buf(head_buffer_size, 'x');
    int length = begin_response(a, buf.data(), head_buffer_size);
    if (length <= 0 || length >= head_buffer_size) {
        ADD_FAILURE() << "head length " << length;
        return "";
    }
    return std::string(buf.data(), static_cast<std::size_t>(length));
}
} // namespace

// The edges of the table: a code it does not hold answers 501 from the first row, the default; every
// code it holds, the last row's included, finds its own row.
TEST(StatusTable, UnknownCodesFallTo501)
{
    const status_row& first = status_table[0];
    EXPECT_EQ(status_line(first), "HTTP/1.1 501 Not Implemented") << "the first row is the default";
    const int unknown[] = {500, 502, 100, 199, 202, 302, 0, -1, 999, 1000};
    for (int code : unknown) {
        SCOPED_TRACE(code);
        EXPECT_EQ(&status_row_of(code), &first);
    }
    for (int row = 0; row < status_table_rows; row++) {
        SCOPED_TRACE(status_line(status_table[row]));
        EXPECT_EQ(&status_row_of(status_table[row].code), &status_table[row]) << "each code has one row";
    }
    const status_row& last = status_table[status_table_rows - 1];
    EXPECT_EQ(status_line(last), "HTTP/1.1 503 Service Unavailable") << "the last row is looked up too";
    EXPECT_EQ(status_line(status_row_of(307)), "HTTP/1.1 307 Tempory Redirect") << "the reason as the table spells it";
}

// An error page goes with every error and with the redirect (301), whose body names where to go;
// never with a success, a 304 or the 307 that no responder sets.
TEST(StatusTable, PagesGoWithErrorsAndTheRedirect)
{
    for (int row = 0; row < status_table_rows; row++) {
        const status_row& r = status_table[row];
        SCOPED_TRACE(status_line(r));
        EXPECT_EQ(r.has_page != 0, r.code >= 400 || r.code == 301);
    }
}

TEST(AnswerStart, BlankAnswerOn501)
{
    kept_answer k;
    answer_set_status(&k.reply, 206);
    answer_set_content_type(&k.reply, "text/html");
    answer_add_lines(&k.reply, "Content-Length: 5\r\n");
    answer_set_location(&k.reply, "Location: /a/\r\n");
    answer_set_subject(&k.reply, "OPTIONS");
    answer_start(&k.reply, k.reply.output);
    EXPECT_EQ(&status_row_of(k.reply.status), &status_table[0]);
    EXPECT_STREQ(k.reply.content_type, "");
    EXPECT_STREQ(k.reply.extra_headers, "");
    EXPECT_EQ(k.reply.location_line, nullptr);
    EXPECT_EQ(k.reply.log_subject, nullptr);
    EXPECT_STREQ(k.reply.log_detail, "");
    EXPECT_EQ(k.sends, 0) << "nothing is sent";
}

TEST(AnswerDetail, ClientTargetAndNotes)
{
    struct row {
        const char* label;
        const char* target; // none: no target
        const char* document; // none: no default document noted
        bool looked_up;
        const char* expected;
    } rows[] = {
        {"the client alone", nullptr, nullptr, false, "\"10.0.0.1:80\""},
        {"a target", "/docs/", nullptr, false, "\"10.0.0.1:80\" /docs/"},
        {"a target looked up", "/a/../b", nullptr, true, "\"10.0.0.1:80\" /a/../b ;"},
        {"its default document", "/docs/", "index.html", true, "\"10.0.0.1:80\" /docs/[index.html] ;"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        kept_answer k;
        answer_note_client(&k.reply, "10.0.0.1", 80, r.target);
        if (r.document != nullptr)
            answer_note_document(&k.reply, r.document);
        if (r.looked_up)
            answer_note_looked_up(&k.reply);
        EXPECT_STREQ(k.reply.log_detail, r.expected);
    }
    kept_answer k;
    std::string target(3000, 't');
    answer_note_client(&k.reply, "10.0.0.1", 80, target.c_str());
    answer_note_looked_up(&k.reply);
    EXPECT_EQ(std::strlen(k.reply.log_detail), sizeof k.reply.log_detail - 1) << "a long target is cut at the field";
}

TEST(AnswerAddLines, KeepsOrderAndCutsAtTheFieldSize)
{
    kept_answer k;
    answer_add_lines(&k.reply, "Last-Modified: x\r\n");
    answer_add_lines(&k.reply, "Content-Length: 5\r\n");
    EXPECT_STREQ(k.reply.extra_headers, "Last-Modified: x\r\nContent-Length: 5\r\n");

    answer_start(&k.reply, k.reply.output);
    std::string big;
    for (int i = 0; big.size() < 3000; i++)
        big += "X-Line-" + std::to_string(i) + ": value\r\n";
    answer_add_lines(&k.reply, big.c_str());
    EXPECT_EQ(std::strlen(k.reply.extra_headers), 2047u);
    EXPECT_EQ(std::string(k.reply.extra_headers), big.substr(0, 2047));
    answer_add_lines(&k.reply, "Late: y\r\n");
    EXPECT_EQ(std::string(k.reply.extra_headers), big.substr(0, 2047)) << "a full field takes nothing more";
}

// Every row answered as an error: the status line of its row, the page where the row has one and the
// request is no HEAD, all in one send; building the head alone sends nothing.
TEST_F(ResponseHead, ErrorAnswersCarryThePageOfTheirRow)
{
    server_settings.show_server_name = 1;
    std::vector<int> codes;
    for (int row = 0; row < status_table_rows; row++)
        codes.push_back(status_table[row].code);
    codes.push_back(500); // a code the table does not hold: 501
    for (int code : codes) {
        const status_row& row = status_row_of(code);
        for (int head_only = 0; head_only <= 1; head_only++) {
            SCOPED_TRACE(std::to_string(code) + (head_only ? " HEAD" : " GET"));
            kept_answer answered;
            answer_error(&answered.reply, code, head_only);
            EXPECT_EQ(answered.sends, 1) << "the answer goes out in one send";
            std::size_t end = answered.sent.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << answered.sent;
            EXPECT_EQ(head_lines(answered.sent).front(), status_line(row));
            std::string body = answered.sent.substr(end + 4);
            if (row.has_page && !head_only) {
                EXPECT_EQ(body, error_page(row.code, row.reason, server_string));
            } else {
                EXPECT_EQ(body, "") << "the head alone";
            }

            kept_answer built;
            answer_set_status(&built.reply, code);
            std::string head = built_head(&built.reply);
            EXPECT_EQ(built.sends, 0) << "building the head sends nothing";
            EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << "the result is the head's length";
            EXPECT_EQ(head_lines(head).front(), status_line(row));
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
        kept_answer k;
        answer_set_content_type(&k.reply, r.content_type);
        for (const std::string& e : r.extra)
            answer_add_lines(&k.reply, e.c_str());
        answer_set_status(&k.reply, 200);
        std::int64_t before = clock_now();
        std::string head = built_head(&k.reply);
        std::int64_t after = clock_now();
        std::vector<std::string> lines = head_lines(head);
        ASSERT_EQ(lines.size(), r.expected.size() + 3) << head;
        for (std::size_t i = 0; i < r.expected.size(); i++) {
            EXPECT_EQ(lines[i], r.expected[i]);
        }
        expect_date_line(lines[r.expected.size()], before, after);
        EXPECT_EQ(lines[r.expected.size() + 1], "Connection: close") << "the last line of every head";
        EXPECT_EQ(lines.back(), "");
        EXPECT_EQ(head.find("Content-Type") != std::string::npos, r.content_type[0] != '\0');
        EXPECT_EQ(head.find("Server:") != std::string::npos, r.show_server_name != 0);
        EXPECT_EQ(head.find("Connection:"), head.rfind("Connection:")) << "one Connection line";
    }
}

TEST_F(ResponseHead, ErrorPageFollowsTheServerNameSetting)
{
    for (int shown = 0; shown <= 1; shown++) {
        SCOPED_TRACE(shown ? "name shown" : "name hidden");
        server_settings.show_server_name = shown;
        kept_answer k;
        std::int64_t before = clock_now();
        answer_error(&k.reply, 404, 0);
        std::int64_t after = clock_now();
        std::size_t end = k.sent.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        std::vector<std::string> lines = head_lines(k.sent.substr(0, end + 4));
        ASSERT_EQ(lines.size(), shown ? 5u : 4u);
        EXPECT_EQ(lines[0], "HTTP/1.1 404 Not Found");
        if (shown) {
            EXPECT_EQ(lines[1], std::string("Server: ") + server_string);
        }
        expect_date_line(lines[lines.size() - 3], before, after);
        EXPECT_EQ(lines[lines.size() - 2], "Connection: close");
        EXPECT_EQ(k.sent.substr(end + 4),
                  "<HTML><HEAD><TITLE>HTTP 404 - Not Found</TITLE></HEAD><BODY><H1>HTTP 404 - Not Found</H1>"
                  "<H3>" +
                      std::string(shown ? QD_EXPECTED_SERVER_STRING : "") + "</H3></BODY></HTML>");
    }
}

TEST_F(ResponseHead, PageRowKeepsContentTypeAndExtraLines)
{
    server_settings.show_server_name = 1;
    kept_answer k;
    answer_set_content_type(&k.reply, "text/plain");
    answer_add_lines(&k.reply, "Location: /docs/\r\n");
    answer_error(&k.reply, 301, 0);
    std::vector<std::string> lines = head_lines(k.sent);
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
    kept_answer k;
    answer_set_content_type(&k.reply, "text/html");
    answer_add_lines(&k.reply, extra.c_str());
    answer_set_status(&k.reply, 206);
    std::string head = built_head(&k.reply);
    std::string expected_start = "HTTP/1.1 206 Partial Content\r\nContent-Type: text/html\r\n" + extra +
                                 "Server: " + server_string + "\r\nDate: ";
    EXPECT_EQ(head.substr(0, expected_start.size()), expected_start);
    EXPECT_EQ(head.substr(expected_start.size() + 29), "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.size(), expected_start.size() + 29 + 2 + 19 + 2)
        << "the date, the Connection line and the empty line close the head";
}

// A redirect's Location line for the longest path (12295 bytes), after full extra lines, still goes
// into the head whole, with the page behind it.
TEST_F(ResponseHead, LongestLocationLineGoesWhole)
{
    server_settings.show_server_name = 1;
    const std::string location = "Location: /" + std::string(12282, 'a') + "\r\n";
    ASSERT_EQ(location.size(), 12295u);
    const std::string extra = "X-Fill: " + std::string(2037, 'x') + "\r\n";
    ASSERT_EQ(extra.size(), 2047u);
    for (int with_extra = 0; with_extra <= 1; with_extra++) {
        SCOPED_TRACE(with_extra ? "after 2047 bytes of extra lines" : "alone");
        kept_answer k;
        if (with_extra)
            answer_add_lines(&k.reply, extra.c_str());
        answer_set_location(&k.reply, location.c_str());
        answer_error(&k.reply, 301, 0);
        std::string expected_start = "HTTP/1.1 301 Moved Permanently\r\n" + (with_extra ? extra : std::string()) +
                                     location + "Server: " + server_string + "\r\nDate: ";
        EXPECT_EQ(k.sent.substr(0, expected_start.size()), expected_start);
        std::string page = error_page(301, "Moved Permanently", server_string);
        ASSERT_GT(k.sent.size(), page.size());
        EXPECT_EQ(k.sent.substr(k.sent.size() - page.size()), page);
    }
}

TEST_F(ResponseHead, SmallBufferIsNeverOverrun)
{
    server_settings.show_server_name = 1;
    kept_answer k;
    answer_add_lines(&k.reply, ("X-Big: " + std::string(100, 'z') + "\r\n").c_str());
    answer_set_status(&k.reply, 200);
    char buf[48];
    std::memset(buf, 'x', sizeof buf);
    int result = begin_response(&k.reply, buf, 40);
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
// Begins the response of `a` with the log open on a fresh file; gives the lines the log got.
std::string logged_by_begin_response(const answer* a)
{
    std::string path = testing::TempDir() + "qd-response-access.log";
    std::remove(path.c_str());
    server_settings.logging_enabled = 1;
    log_open(path.c_str());
    std::vector<char> buf(head_buffer_size);
    begin_response(a, buf.data(), head_buffer_size);
    log_close();
    std::string lines;
    // Read as text, as the log writes it: each line ends in the system's line end.
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        char piece[512];
        for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;)
            lines.append(piece, n);
        std::fclose(file);
    }
    std::remove(path.c_str());
    return lines;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
} // namespace

TEST_F(ResponseHead, LogSubjectFallsBackToTheContentType)
{
    kept_answer k;
    answer_set_content_type(&k.reply, "text/html");
    answer_set_status(&k.reply, 200);
    std::string logged = logged_by_begin_response(&k.reply);
    EXPECT_TRUE(ends_with(logged, " : \"127.0.0.1:5000\" /x 200 OK : text/html\n")) << logged;
    EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one record";

    static const char subject[] = "OPTIONS";
    answer_set_subject(&k.reply, subject);
    logged = logged_by_begin_response(&k.reply);
    EXPECT_TRUE(ends_with(logged, " 200 OK : OPTIONS\n")) << logged << "a subject that was set is kept";

    kept_answer none;
    answer_set_status(&none.reply, 404);
    logged = logged_by_begin_response(&none.reply);
    EXPECT_TRUE(ends_with(logged, " 404 Not Found : \n")) << logged << "no subject and no type: nothing after it";
}
