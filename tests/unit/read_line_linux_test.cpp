// The line reader over a local socket pair.
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/timeouts.h"
#include "record_holder.h"
#include "socket_pair_linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
const char* const line_endings[] = {"\r\n", "\n"};

[[maybe_unused]] std::string ending_label(const char* ending) { return std::strcmp(ending, "\r\n") == 0 ? "CR LF" : "LF"; }
} // namespace

namespace {
// How the peer ends after it has sent its bytes.
enum class peer_end { stays, ends_sending, closes };

// One call of read_line and what it must give: its result and text, and the line_cut flag after it
// (-1: either); with skip_if_cut, a cut line is then skipped up to its end.
struct call {
    int result;
    std::string text;
    int cut = -1;
    bool skip_if_cut = false;
};

// When the peer writes its pieces after the first.
enum class pace {
    at_once,     // each right after the one before
    after_taken, // each once the reader has received every byte before it (bounded wait)
};

// Bytes the peer sends (in pieces; each "<EOL>" is the line end, and a row that has one runs once
// with CR LF and once with LF), how it ends, the reader's buffer size, and the calls.
struct read_row {
    std::string label;
    std::vector<std::string> pieces;
    pace gap;
    peer_end end;
    int size;
    std::vector<call> calls;
    bool one_receive = false; // every line must come from the first receive
    int first_cut_lf = -1;    // with LF, line_cut after the first call when it differs (-1: as with CR LF)
};

std::string with_ending(std::string text, const char* ending)
{
    for (std::size_t at; (at = text.find("<EOL>")) != std::string::npos;)
        text.replace(at, 5, ending);
    return text;
}

std::string letters(std::size_t n)
{
    std::string line;
    for (std::size_t i = 0; i < n; i++)
        line += static_cast<char>('a' + i % 26);
    return line;
}

std::vector<read_row> read_rows()
{
    std::vector<read_row> rows = {
        {"request line in one receive", {"GET / HTTP/1.1<EOL>"}, pace::at_once, peer_end::stays, 2048, {{14, "GET / HTTP/1.1"}}},
        {"several lines from one receive, then the empty line",
         {"GET /a.txt HTTP/1.1<EOL>Host: 127.0.0.1<EOL>Range: bytes=0-9<EOL>"
          "If-Range: Thu, 01 Jan 1970 00:00:00 GMT<EOL><EOL>"},
         pace::at_once,
         peer_end::stays,
         2048,
         {{19, "GET /a.txt HTTP/1.1"},
          {15, "Host: 127.0.0.1"},
          {16, "Range: bytes=0-9"},
          {39, "If-Range: Thu, 01 Jan 1970 00:00:00 GMT"},
          {0, ""}},
         true},
        {"LF alone", {"\n"}, pace::at_once, peer_end::ends_sending, 2048, {{0, ""}, {0, ""}}},
        {"abc LF", {"abc\n"}, pace::at_once, peer_end::ends_sending, 2048, {{3, "abc"}, {0, ""}}},
        {"mixed endings", {"a\r\nb\nc\r\n\n"}, pace::at_once, peer_end::ends_sending, 2048,
         {{1, "a"}, {1, "b"}, {1, "c"}, {0, ""}, {0, ""}}},
        {"CR inside a line stays", {"a\rb\n"}, pace::at_once, peer_end::ends_sending, 2048, {{3, "a\rb"}, {0, ""}}},
        {"only one CR is removed", {"ab\r\r\n"}, pace::at_once, peer_end::ends_sending, 2048, {{3, "ab\r"}, {0, ""}}},
        // 2048 bytes is the most one receive takes: the first fill ends exactly with the CR and the LF
        // can only come with the second. A reader buffer larger than the line keeps the CR in one piece.
        {"CR ending one receive and LF starting the next", {std::string(2047, 'q') + "\r\nnext\r\n"}, pace::at_once,
         peer_end::stays, 4096, {{2047, std::string(2047, 'q')}, {4, "next"}}},
        {"CR and LF in two writes", {"Host: x\r", "\nAccept: */*\r\n"}, pace::after_taken, peer_end::stays, 2048,
         {{7, "Host: x"}, {11, "Accept: */*"}}},
        {"over-long line comes in chunks", {letters(3000) + "<EOL>after<EOL>"}, pace::at_once, peer_end::stays, 2048,
         {{2047, letters(3000).substr(0, 2047)}, {953, letters(3000).substr(2047)}, {5, "after"}}},
        {"skipping a cut line ends at the end of the stream", {std::string(3000, 'y')}, pace::at_once, peer_end::ends_sending,
         2048, {{2047, std::string(2047, 'y'), 1, true}, {0, ""}}},
        {"CR last in a chunk is removed", {std::string(9, 'z') + "\rtail\n"}, pace::at_once, peer_end::stays, 11,
         {{9, std::string(9, 'z')}, {4, "tail"}}},
        {"smallest buffer gives empty text", {"ab\n"}, pace::at_once, peer_end::stays, 1, {{0, ""}}},
        {"text without line end, then close", {"abc"}, pace::at_once, peer_end::closes, 2048,
         {{3, "abc"}, {0, ""}, {0, ""}, {0, ""}}},
        {"close without data", {}, pace::at_once, peer_end::closes, 2048, {{0, ""}}},
        // Whether a line that fills the buffer has ended is told by its next byte, also when that
        // byte comes only after the reader has taken the line.
        {"LF after the reader has taken a line that fills the buffer", {"abcd", "\nnex<EOL>"},
         pace::after_taken, peer_end::stays, 5, {{4, "abcd", 0}, {3, "nex", 0}}},
        {"LF after the reader has taken a line and its CR that fill the buffer", {"abc\r", "\nnex<EOL>"},
         pace::after_taken, peer_end::stays, 5, {{3, "abc", 0}, {3, "nex", 0}}},
        {"other byte after the reader has taken a line that fills the buffer", {"abcd", "e<EOL>nex<EOL>"},
         pace::after_taken, peer_end::stays, 5, {{4, "abcd", 1, true}, {3, "nex", 0}}},
        {"a line that fills the buffer, then the end of the stream", {"abcd"}, pace::at_once,
         peer_end::ends_sending, 5, {{4, "abcd", 0}, {0, ""}}},
    };
    // A line is told as cut when it filled the buffer and its next byte is no LF (nor the end of the
    // stream), whether or not that byte had arrived with the line: with a buffer of 2049 bytes, the
    // 2048 bytes one receive takes at most end right where the buffer is full, so the next byte can
    // only come with a second receive. The next line must come whole in every case.
    struct cut_row {
        const char* label;
        int size;     // the reader's buffer
        int length;   // bytes before the line end
        int stored;   // what read_line returns
        int cut_crlf; // line_cut with CR LF
        int cut_lf;   // line_cut with LF
    };
    const cut_row cut_rows[] = {
        {"shorter than the buffer", 2048, 100, 100, 0, 0},
        {"one byte less than fits", 2048, 2046, 2046, 0, 0},
        {"exactly what fits", 2048, 2047, 2047, 1, 0},
        {"one byte more than fits", 2048, 2048, 2047, 1, 1},
        {"two receive buffers long", 2048, 4100, 2047, 1, 1},
        {"many receive buffers long", 2048, 20000, 2047, 1, 1},
        {"CR filling the buffer at the end of a receive", 2049, 2047, 2047, 0, 0},
        {"filling the buffer at the end of a receive", 2049, 2048, 2048, 1, 0},
    };
    for (const cut_row& c : cut_rows) {
        std::string line(static_cast<std::size_t>(c.length), 'x');
        rows.push_back({std::string("cut line: ") + c.label, {line + "<EOL>next<EOL>"}, pace::at_once, peer_end::stays, c.size,
                        {{c.stored, line.substr(0, static_cast<std::size_t>(c.stored)), c.cut_crlf, true}, {4, "next", 0}},
                        false, c.cut_lf});
    }
    return rows;
}

// Slack bytes after the reader's buffer, which no call may write.
constexpr int guard_bytes = 8;
} // namespace

// One connection record on one end of a fresh local socket pair for each case.
class ReadLine : public testing::Test {
protected:
    // A fresh pair and a record on its server end, in place of the earlier ones; false if none.
    bool reopen()
    {
        rec_.reset();
        pair_ = std::make_unique<socket_pair>();
        if (!pair_->open())
            return false;
        rec_ = std::make_unique<record_holder>(pair_->server);
        return rec_->conn != nullptr;
    }
    socket_pair& pair() { return *pair_; }
    connection* conn() { return rec_->conn; }

    // Once the reader has ended, `calls` more calls each give 0 and empty text and write nothing on
    // standard error, and the `unread` bytes the peer has sent since stay unreceived.
    void expect_ended(int calls, std::size_t unread)
    {
        char out[2048];
        for (int i = 0; i < calls; i++) {
            SCOPED_TRACE("call after the end " + std::to_string(i + 1));
            std::memset(out, 'x', sizeof out);
            testing::internal::CaptureStderr();
            int result = read_line(conn(), out, sizeof out);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result, 0);
            EXPECT_STREQ(out, "");
            EXPECT_EQ(err, "");
        }
        char waiting[64];
        ssize_t n = recv(pair().server, waiting, sizeof waiting, MSG_DONTWAIT);
        EXPECT_EQ(n, static_cast<ssize_t>(unread)) << "what the peer sent after the end was never received";
    }

private:
    std::unique_ptr<socket_pair> pair_;
    std::unique_ptr<record_holder> rec_;
};

TEST_F(ReadLine, SentBytesPeerEndAndBufferSize)
{
    for (const read_row& r : read_rows()) {
        bool has_ending = false;
        for (const std::string& piece : r.pieces)
            has_ending = has_ending || piece.find("<EOL>") != std::string::npos;
        for (const char* ending : line_endings) {
            if (!has_ending && std::strcmp(ending, "\r\n") != 0)
                continue;
            SCOPED_TRACE(has_ending ? ending_label(ending) + ", " + r.label : r.label);
            ASSERT_TRUE(reopen());
            std::vector<std::string> pieces;
            std::size_t total = 0;
            for (const std::string& piece : r.pieces) {
                pieces.push_back(with_ending(piece, ending));
                total += pieces.back().size();
            }
            // Written by a thread, since a long line fills the pair's buffers before it is read.
            std::thread writer([&] {
                for (std::size_t i = 0; i < pieces.size(); i++) {
                    if (i > 0 && r.gap == pace::after_taken && !pair().wait_server_received_all())
                        ADD_FAILURE() << "the reader took piece " << i << " within the wait";
                    if (!pair().peer_write(pieces[i]))
                        break;
                }
                if (r.end == peer_end::ends_sending)
                    pair().peer_end_sending();
                else if (r.end == peer_end::closes)
                    pair().close_peer();
            });
            std::vector<char> out(static_cast<std::size_t>(r.size + guard_bytes));
            for (std::size_t i = 0; i < r.calls.size(); i++) {
                const call& c = r.calls[i];
                SCOPED_TRACE("call " + std::to_string(i + 1));
                std::memset(out.data(), 'x', out.size());
                EXPECT_EQ(read_line(conn(), out.data(), r.size), c.result);
                std::size_t length = strnlen(out.data(), static_cast<std::size_t>(r.size));
                EXPECT_LT(length, static_cast<std::size_t>(r.size)) << "the text is terminated within size";
                EXPECT_EQ(std::string(out.data(), length), c.text);
                for (int g = 0; g < guard_bytes; g++)
                    EXPECT_EQ(out[static_cast<std::size_t>(r.size + g)], 'x') << "no byte written past size";
                int cut = i == 0 && r.first_cut_lf >= 0 && std::strcmp(ending, "\n") == 0 ? r.first_cut_lf : c.cut;
                if (cut >= 0) {
                    EXPECT_EQ(conn()->line_cut, cut);
                }
                if (c.skip_if_cut && conn()->line_cut) {
                    skip_line(conn());
                    EXPECT_EQ(conn()->line_cut, 0);
                }
                if (r.one_receive) {
                    EXPECT_EQ(conn()->recv_len, total) << "all lines come from the first receive";
                }
            }
            if (r.one_receive) {
                EXPECT_EQ(conn()->recv_pos, conn()->recv_len) << "every buffered byte handed out";
            }
            writer.join();
        }
    }
}

TEST_F(ReadLine, FailedReceiveIsReportedOnceAndEndsTheReader)
{
    ASSERT_TRUE(reopen());
    connection* c = conn();
    c->sock = invalid_socket; // a receive on no socket fails (EBADF)
    char out[2048];
    std::memset(out, 'x', sizeof out);

    testing::internal::CaptureStderr();
    int result = read_line(c, out, sizeof out);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(err, "recv() failed: error " + std::to_string(EBADF) + "\n");

    // From now on the reader must not receive: give it a socket with a line waiting and check that
    // the line is still there afterwards.
    ASSERT_TRUE(pair().peer_write("GET / HTTP/1.1\r\n"));
    c->sock = pair().server;
    expect_ended(3, 16);
}

// The request head has its own deadline, for the whole head: when it passes, the reader reports it once
// with -1 (and no "recv() failed" line, since nothing failed) and gives only 0 from then on.
TEST_F(ReadLine, HeadDeadlineEndsTheReaderOnce)
{
    struct row {
        const char* label;
        std::vector<std::string> sent; // pieces written at once; each "<EOL>" becomes the line end
        std::vector<std::string> lines; // what the calls before the timeout return
    } rows[] = {
        {"nothing sent", {}, {}},
        {"part of the request line", {"GET /index.ht"}, {}},
        {"the request line, then part of a header line", {"GET / HTTP/1.1<EOL>Host: x"}, {"GET / HTTP/1.1"}},
        {"the request line and a header line, no empty line", {"GET / HTTP/1.1<EOL>Host: x<EOL>"},
         {"GET / HTTP/1.1", "Host: x"}},
    };
    for (const char* ending : line_endings) {
        for (const row& r : rows) {
            SCOPED_TRACE(ending_label(ending) + ": " + r.label);
            ASSERT_TRUE(reopen());
            ASSERT_TRUE(sock_set_nonblocking(pair().server)) << "as the listener accepts them";
            socket_pair& pair = this->pair();
            connection* conn = this->conn();
            for (const std::string& piece : r.sent)
                ASSERT_TRUE(pair.peer_write(with_ending(piece, ending)));
            constexpr int wait_ms = 300;
            conn->head_deadline_ms = clock_monotonic_ms() + wait_ms;
            char out[2048];
            for (const std::string& line : r.lines) {
                EXPECT_EQ(read_line(conn, out, sizeof out), static_cast<int>(line.size()));
                EXPECT_EQ(std::string(out), line);
            }
            std::memset(out, 'x', sizeof out);
            testing::internal::CaptureStderr();
            int result = read_line(conn, out, sizeof out);
            std::string err = testing::internal::GetCapturedStderr();
            std::int64_t late_by = clock_monotonic_ms() - conn->head_deadline_ms;
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(out, "") << "a piece of a line is not handed out";
            EXPECT_EQ(conn->recv_failed, recv_timed_out);
            EXPECT_EQ(err, "") << "a head that is late is no failed receive";
            EXPECT_GE(late_by, 0) << "the reader waited up to the deadline";

            // From now on it receives nothing: a line sent now stays unread.
            const std::string late = std::string("Late: 1") + ending;
            ASSERT_TRUE(pair.peer_write(late));
            expect_ended(2, late.size());
        }
    }
}

// The deadline is for the whole head, not for each byte: a peer that sends a byte well within every
// wait, on a line that never ends, still runs out of time.
TEST_F(ReadLine, TrickledHeadStillMeetsTheDeadline)
{
    ASSERT_TRUE(reopen());
    ASSERT_TRUE(sock_set_nonblocking(pair().server));
    socket_pair& pair = this->pair();
    connection* conn = this->conn();
    // Shorter than the reader's buffer, so that only its deadline can end the call; the line would
    // take a minute to come whole, and its end never comes.
    const std::string line = "GET /" + std::string(1995, 'a');
    constexpr int byte_gap_ms = 30;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> written{0};
    std::thread trickler([&] {
        for (std::size_t i = 0; i < line.size() && !stop.load(); i++) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(byte_gap_ms));
            if (!pair.peer_write(line.substr(i, 1)))
                break;
            written.store(i + 1);
        }
    });
    // The deadline starts once the peer has begun, so that bytes come within it however late this
    // thread runs.
    for (int i = 0; i < 30000 && written.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    conn->head_deadline_ms = clock_monotonic_ms() + 500;
    char out[2048];
    int result = read_line(conn, out, sizeof out);
    std::int64_t late_by = clock_monotonic_ms() - conn->head_deadline_ms;
    std::size_t written_then = written.load();
    stop.store(true);
    trickler.join();
    int unread = 0;
    ASSERT_EQ(ioctl(pair.server, FIONREAD, &unread), 0);
    std::size_t received = written.load() - static_cast<std::size_t>(unread);
    EXPECT_EQ(result, -1) << "got " << out;
    EXPECT_EQ(conn->recv_failed, recv_timed_out);
    EXPECT_GE(late_by, 0) << "the reader waited up to the deadline";
    EXPECT_GT(received, 0u) << "the reader received bytes of the line and still ran out of time";
    EXPECT_LT(written_then, line.size()) << "the deadline ended the call while the line was still coming";
}

TEST(ConnectionClose, EndsTheStreamCleanlyAfterUnreadInput)
{
    socket_pair pair;
    ASSERT_TRUE(pair.open());
    auto* conn = static_cast<connection*>(std::calloc(1, sizeof(connection)));
    ASSERT_NE(conn, nullptr);
    conn->sock = pair.server;
    // Request bytes that nobody reads, then the peer ends its side, as a client does after its request.
    ASSERT_TRUE(pair.peer_write("GET / HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n"));
    pair.peer_end_sending();
    connection_close(conn); // closes the socket and frees the record
    pair.server = -1;
    EXPECT_TRUE(pair.peer_sees_end()) << "the peer sees the end of the stream, not an error";
}

// peek_byte waits for the first byte and hands it out without taking it: the line that follows is whole.
TEST_F(ReadLine, PeekedByteStaysForTheLine)
{
    struct row {
        const char* label;
        std::string sent; // "<EOL>" is the line end
        peer_end end;
        int peeked;       // what peek_byte gives, twice in a row
        int length;       // what read_line then gives
        std::string line;
    } rows[] = {
        {"a request line", "GET / HTTP/1.1<EOL>", peer_end::stays, 'G', 14, "GET / HTTP/1.1"},
        {"a TLS handshake's first bytes, no LF", "\x16\x03\x01\x02", peer_end::stays, 0x16, -2, ""},
        {"a byte of 0x80 or more", "\xC3\xA9<EOL>", peer_end::stays, 0xC3, 2, "\xC3\xA9"},
        {"a NUL first", std::string("\0x<EOL>", 2) + "<EOL>", peer_end::stays, 0, 2, std::string("\0x", 2)},
        {"an empty line", "<EOL>", peer_end::stays, -3, 0, ""},
        {"nothing, then the end of the stream", "", peer_end::ends_sending, -1, 0, ""},
    };
    for (const row& r : rows) {
        for (const char* ending : line_endings) {
            SCOPED_TRACE(std::string(r.label) + ", " + ending_label(ending));
            ASSERT_TRUE(reopen());
            std::string sent = with_ending(r.sent, ending);
            if (!sent.empty()) {
                ASSERT_TRUE(pair().peer_write(sent));
            }
            if (r.end == peer_end::ends_sending)
                pair().peer_end_sending();
            // An empty line peeks as its CR or its LF.
            int expected = r.peeked == -3 ? static_cast<unsigned char>(ending[0]) : r.peeked;
            EXPECT_EQ(peek_byte(conn()), expected);
            EXPECT_EQ(peek_byte(conn()), expected) << "a second peek gives the same byte";
            if (r.length == -2)
                continue; // no line end comes: the reader would wait for it
            char out[2048];
            EXPECT_EQ(read_line(conn(), out, sizeof out), r.length);
            EXPECT_EQ(std::string(out, static_cast<std::size_t>(r.length)), r.line);
        }
    }
}

// After the deadline, and after a failed receive, peek_byte gives -1 and the reader has ended.
TEST_F(ReadLine, PeekAfterTheReaderEnded)
{
    ASSERT_TRUE(reopen());
    conn()->head_deadline_ms = clock_monotonic_ms() - 1;
    EXPECT_EQ(peek_byte(conn()), -1);
    EXPECT_EQ(conn()->recv_failed, recv_timed_out);
    ASSERT_TRUE(pair().peer_write("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(peek_byte(conn()), -1) << "nothing is received once the reader has ended";
    expect_ended(1, 16);

    ASSERT_TRUE(reopen());
    conn()->sock = invalid_socket;
    testing::internal::CaptureStderr();
    EXPECT_EQ(peek_byte(conn()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "recv() failed: error " + std::to_string(EBADF) + "\n");
    EXPECT_EQ(conn()->recv_failed, recv_error);
}
