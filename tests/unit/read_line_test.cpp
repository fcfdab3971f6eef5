#include "net/connection.h"
#include "net/timeouts.h"
#include "platform/clock.h"
#include "record_holder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include "socket_pair.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#endif

namespace {
const char* const line_endings[] = {"\r\n", "\n"};

[[maybe_unused]] std::string ending_label(const char* ending) { return std::strcmp(ending, "\r\n") == 0 ? "CR LF" : "LF"; }
} // namespace

TEST(ConnectionReset, ClearsResponseStateAndKeepsTheRest)
{
    record_holder rec(42);
    ASSERT_NE(rec.conn, nullptr);
    connection* c = rec.conn;
    std::memcpy(c->recv_buf, "GET / HTTP/1.1\r\n", 16);
    c->recv_pos = 3;
    c->recv_len = 16;
    std::strcpy(c->log_info, "\"127.0.0.1:4000\" /docs/");
    c->peer_port = 0x1234;
    c->peer_addr = 0x0100007F;
    c->status_index = 5;
    std::strcpy(c->content_type, "text/html");
    std::strcpy(c->extra_headers, "Content-Length: 5\r\n");
    static const char subject[] = "POST / HTTP/1.1";
    c->log_subject = subject;

    connection_reset(c);

    EXPECT_EQ(c->status_index, 0);
    EXPECT_STREQ(c->content_type, "");
    EXPECT_STREQ(c->extra_headers, "");
    EXPECT_EQ(c->log_subject, nullptr);
    EXPECT_EQ(std::memcmp(c->recv_buf, "GET / HTTP/1.1\r\n", 16), 0);
    EXPECT_EQ(c->recv_pos, 3u);
    EXPECT_EQ(c->recv_len, 16u);
    EXPECT_STREQ(c->log_info, "\"127.0.0.1:4000\" /docs/");
    EXPECT_EQ(c->sock, 42);
    EXPECT_EQ(c->peer_port, 0x1234);
    EXPECT_EQ(c->peer_addr, 0x0100007Fu);
}

#ifndef _WIN32

TEST(ReadLine, RequestLineInOneReceive)
{
    for (const char* ending : line_endings) {
        SCOPED_TRACE(ending_label(ending));
        socket_pair pair;
        ASSERT_TRUE(pair.open());
        record_holder rec(pair.server);
        ASSERT_NE(rec.conn, nullptr);
        ASSERT_TRUE(pair.peer_write(std::string("GET / HTTP/1.1") + ending));
        char out[2048];
        EXPECT_EQ(read_line(rec.conn, out, sizeof out), 14);
        EXPECT_STREQ(out, "GET / HTTP/1.1");
    }
}

TEST(ReadLine, SeveralLinesFromOneReceiveThenTheEmptyLine)
{
    for (const char* ending : line_endings) {
        SCOPED_TRACE(ending_label(ending));
        socket_pair pair;
        ASSERT_TRUE(pair.open());
        record_holder rec(pair.server);
        ASSERT_NE(rec.conn, nullptr);
        const std::vector<std::string> lines = {"GET /a.txt HTTP/1.1", "Host: 127.0.0.1", "Range: bytes=0-9",
                                                "If-Range: Thu, 01 Jan 1970 00:00:00 GMT"};
        std::string block;
        for (const std::string& l : lines)
            block += l + ending;
        block += ending;
        ASSERT_TRUE(pair.peer_write(block));

        char out[2048];
        for (std::size_t i = 0; i < lines.size(); i++) {
            SCOPED_TRACE("line " + std::to_string(i + 1));
            EXPECT_EQ(read_line(rec.conn, out, sizeof out), static_cast<int>(lines[i].size()));
            EXPECT_EQ(std::string(out), lines[i]);
            EXPECT_EQ(rec.conn->recv_len, block.size()) << "all lines come from the first receive";
        }
        EXPECT_EQ(read_line(rec.conn, out, sizeof out), 0) << "the empty line";
        EXPECT_STREQ(out, "");
        EXPECT_EQ(rec.conn->recv_pos, rec.conn->recv_len) << "every buffered byte handed out";
        EXPECT_EQ(rec.conn->recv_len, block.size());
    }
}

TEST(ReadLine, BareLineFeeds)
{
    struct row {
        const char* label;
        const char* data;
        std::vector<std::string> lines;
    } rows[] = {
        {"LF alone", "\n", {""}},
        {"abc LF", "abc\n", {"abc"}},
        {"mixed endings", "a\r\nb\nc\r\n\n", {"a", "b", "c", ""}},
        {"CR inside a line stays", "a\rb\n", {"a\rb"}},
        {"only one CR is removed", "ab\r\r\n", {"ab\r"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        socket_pair pair;
        ASSERT_TRUE(pair.open());
        record_holder rec(pair.server);
        ASSERT_NE(rec.conn, nullptr);
        ASSERT_TRUE(pair.peer_write(r.data));
        pair.peer_end_sending();
        char out[2048];
        for (const std::string& expected : r.lines) {
            EXPECT_EQ(read_line(rec.conn, out, sizeof out), static_cast<int>(expected.size()));
            EXPECT_EQ(std::string(out), expected);
        }
        EXPECT_EQ(read_line(rec.conn, out, sizeof out), 0) << "end of stream";
    }
}

TEST(ReadLine, CarriageReturnEndingOneReceiveAndLineFeedStartingTheNext)
{
    // 2048 bytes is the most one receive takes: the first fill ends exactly with the CR and the LF
    // can only come with the second. A reader buffer larger than the line keeps the CR in one piece.
    socket_pair pair;
    ASSERT_TRUE(pair.open());
    record_holder rec(pair.server);
    ASSERT_NE(rec.conn, nullptr);
    const std::string line(2047, 'q');
    ASSERT_TRUE(pair.peer_write(line + "\r\nnext\r\n"));
    std::vector<char> out(4096);
    EXPECT_EQ(read_line(rec.conn, out.data(), static_cast<int>(out.size())), 2047);
    EXPECT_EQ(std::string(out.data()), line);
    EXPECT_EQ(read_line(rec.conn, out.data(), static_cast<int>(out.size())), 4);
    EXPECT_STREQ(out.data(), "next");
}

TEST(ReadLine, CarriageReturnAndLineFeedInTwoWrites)
{
    socket_pair pair;
    ASSERT_TRUE(pair.open());
    record_holder rec(pair.server);
    ASSERT_NE(rec.conn, nullptr);
    ASSERT_TRUE(pair.peer_write("Host: x\r"));
    std::thread writer([&pair] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pair.peer_write("\nAccept: */*\r\n");
    });
    char out[2048];
    int first = read_line(rec.conn, out, sizeof out);
    std::string first_text = out;
    int second = read_line(rec.conn, out, sizeof out);
    writer.join();
    EXPECT_EQ(first, 7);
    EXPECT_EQ(first_text, "Host: x");
    EXPECT_EQ(second, 11);
    EXPECT_STREQ(out, "Accept: */*");
}

TEST(ReadLine, OverLongLineComesInChunks)
{
    for (const char* ending : line_endings) {
        SCOPED_TRACE(ending_label(ending));
        socket_pair pair;
        ASSERT_TRUE(pair.open());
        record_holder rec(pair.server);
        ASSERT_NE(rec.conn, nullptr);
        std::string line;
        for (int i = 0; i < 3000; i++)
            line += static_cast<char>('a' + i % 26);
        ASSERT_TRUE(pair.peer_write(line + ending + "after" + ending));
        char out[2048];
        EXPECT_EQ(read_line(rec.conn, out, sizeof out), 2047);
        EXPECT_EQ(std::string(out), line.substr(0, 2047));
        EXPECT_EQ(read_line(rec.conn, out, sizeof out), 953);
        EXPECT_EQ(std::string(out), line.substr(2047));
        EXPECT_EQ(read_line(rec.conn, out, sizeof out), 5);
        EXPECT_STREQ(out, "after");
    }
}

TEST(ReadLine, CutLineIsToldAndItsRestSkippedUpToItsEnd)
{
    // A line is told as cut when the buffer filled before its LF was seen. At the boundary (a line
    // of 2047 bytes, or of 2046 and its CR) that depends on whether the LF had arrived yet; either
    // way the next line must come whole.
    struct row {
        const char* label;
        int length; // bytes before the line end
        int stored; // what read_line returns
        int cut;    // line_cut: 0, 1, or -1 for either
    };
    const row rows[] = {
        {"shorter than the buffer", 100, 100, 0},
        {"one byte less than fits", 2046, 2046, -1},
        {"exactly what fits", 2047, 2047, -1},
        {"one byte more than fits", 2048, 2047, 1},
        {"two receive buffers long", 4100, 2047, 1},
        {"many receive buffers long", 20000, 2047, 1},
    };
    for (const char* ending : line_endings) {
        for (const row& r : rows) {
            SCOPED_TRACE(ending_label(ending) + ", " + r.label);
            socket_pair pair;
            ASSERT_TRUE(pair.open());
            record_holder rec(pair.server);
            ASSERT_NE(rec.conn, nullptr);
            std::string data = std::string(static_cast<std::size_t>(r.length), 'x') + ending + "next" + ending;
            // Written by a thread, since a long line fills the pair's buffers before it is read.
            std::thread writer([&] { pair.peer_write(data); });
            char out[2048];
            EXPECT_EQ(read_line(rec.conn, out, sizeof out), r.stored);
            if (r.cut >= 0) {
                EXPECT_EQ(rec.conn->line_cut, r.cut);
            }
            if (rec.conn->line_cut)
                skip_line(rec.conn);
            EXPECT_EQ(rec.conn->line_cut, 0);
            EXPECT_EQ(read_line(rec.conn, out, sizeof out), 4);
            EXPECT_STREQ(out, "next");
            writer.join();
        }
    }
}

TEST(ReadLine, SkippingACutLineEndsAtTheEndOfTheStream)
{
    socket_pair pair;
    ASSERT_TRUE(pair.open());
    record_holder rec(pair.server);
    ASSERT_NE(rec.conn, nullptr);
    std::thread writer([&] {
        pair.peer_write(std::string(3000, 'y'));
        pair.peer_end_sending();
    });
    char out[2048];
    EXPECT_EQ(read_line(rec.conn, out, sizeof out), 2047);
    EXPECT_EQ(rec.conn->line_cut, 1);
    skip_line(rec.conn);
    EXPECT_EQ(read_line(rec.conn, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    writer.join();
}

TEST(ReadLine, CarriageReturnLastInAChunkIsRemoved)
{
    socket_pair pair;
    ASSERT_TRUE(pair.open());
    record_holder rec(pair.server);
    ASSERT_NE(rec.conn, nullptr);
    ASSERT_TRUE(pair.peer_write(std::string(9, 'z') + "\rtail\n"));
    char out[16];
    EXPECT_EQ(read_line(rec.conn, out, 11), 9) << "the chunk of 10 bytes ends in the CR";
    EXPECT_EQ(std::string(out), std::string(9, 'z'));
    EXPECT_EQ(read_line(rec.conn, out, 11), 4);
    EXPECT_STREQ(out, "tail");
}

TEST(ReadLine, SmallestBufferGivesEmptyText)
{
    socket_pair pair;
    ASSERT_TRUE(pair.open());
    record_holder rec(pair.server);
    ASSERT_NE(rec.conn, nullptr);
    ASSERT_TRUE(pair.peer_write("ab\n"));
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(read_line(rec.conn, out, 1), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x') << "no byte written past size";
}

TEST(ReadLine, TextWithoutLineEndThenClose)
{
    socket_pair pair;
    ASSERT_TRUE(pair.open());
    record_holder rec(pair.server);
    ASSERT_NE(rec.conn, nullptr);
    ASSERT_TRUE(pair.peer_write("abc"));
    pair.close_peer();
    char out[2048];
    EXPECT_EQ(read_line(rec.conn, out, sizeof out), 3);
    EXPECT_STREQ(out, "abc");
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("call after the end " + std::to_string(i + 1));
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(read_line(rec.conn, out, sizeof out), 0);
        EXPECT_STREQ(out, "");
    }
}

TEST(ReadLine, CloseWithoutData)
{
    socket_pair pair;
    ASSERT_TRUE(pair.open());
    record_holder rec(pair.server);
    ASSERT_NE(rec.conn, nullptr);
    pair.close_peer();
    char out[2048];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(read_line(rec.conn, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

TEST(ReadLine, FailedReceiveIsReportedOnceAndEndsTheReader)
{
    socket_pair pair;
    ASSERT_TRUE(pair.open());
    record_holder rec(invalid_socket); // a receive on no socket fails (EBADF)
    ASSERT_NE(rec.conn, nullptr);
    char out[2048];
    std::memset(out, 'x', sizeof out);

    testing::internal::CaptureStderr();
    int result = read_line(rec.conn, out, sizeof out);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(err, "recv() failed: error " + std::to_string(EBADF) + "\n");

    // From now on the reader must not receive: give it a socket with a line waiting and check that
    // the line is still there afterwards.
    ASSERT_TRUE(pair.peer_write("GET / HTTP/1.1\r\n"));
    rec.conn->sock = pair.server;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("call after the failure " + std::to_string(i + 1));
        std::memset(out, 'x', sizeof out);
        testing::internal::CaptureStderr();
        result = read_line(rec.conn, out, sizeof out);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 0);
        EXPECT_STREQ(out, "");
        EXPECT_EQ(err, "");
    }
    char waiting[64];
    ssize_t n = recv(pair.server, waiting, sizeof waiting, MSG_DONTWAIT);
    EXPECT_EQ(n, 16) << "the line sent after the failure was never received by the reader";
}

// The request head has its own deadline, for the whole head: when it passes, the reader reports it once
// with -1 (and no "recv() failed" line, since nothing failed) and gives only 0 from then on.
TEST(ReadLine, HeadDeadlineEndsTheReaderOnce)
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
            socket_pair pair;
            ASSERT_TRUE(pair.open());
            ASSERT_EQ(sock_set_nonblocking(pair.server), 0) << "as the listener accepts them";
            record_holder rec(pair.server);
            ASSERT_NE(rec.conn, nullptr);
            for (std::string piece : r.sent) {
                for (std::size_t at; (at = piece.find("<EOL>")) != std::string::npos;)
                    piece.replace(at, 5, ending);
                ASSERT_TRUE(pair.peer_write(piece));
            }
            constexpr int wait_ms = 300;
            rec.conn->head_deadline_ms = clock_monotonic_ms() + wait_ms;
            char out[2048];
            for (const std::string& line : r.lines) {
                EXPECT_EQ(read_line(rec.conn, out, sizeof out), static_cast<int>(line.size()));
                EXPECT_EQ(std::string(out), line);
            }
            std::memset(out, 'x', sizeof out);
            testing::internal::CaptureStderr();
            int result = read_line(rec.conn, out, sizeof out);
            std::string err = testing::internal::GetCapturedStderr();
            std::int64_t late_by = clock_monotonic_ms() - rec.conn->head_deadline_ms;
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(out, "") << "a piece of a line is not handed out";
            EXPECT_EQ(rec.conn->recv_failed, recv_timed_out);
            EXPECT_EQ(err, "") << "a head that is late is no failed receive";
            EXPECT_GE(late_by, 0) << "the reader waited up to the deadline";

            // From now on it receives nothing: a line sent now stays unread.
            ASSERT_TRUE(pair.peer_write(std::string("Late: 1") + ending));
            for (int i = 0; i < 2; i++) {
                SCOPED_TRACE("call after the deadline " + std::to_string(i + 1));
                std::memset(out, 'x', sizeof out);
                testing::internal::CaptureStderr();
                result = read_line(rec.conn, out, sizeof out);
                err = testing::internal::GetCapturedStderr();
                EXPECT_EQ(result, 0);
                EXPECT_STREQ(out, "");
                EXPECT_EQ(err, "");
            }
            char waiting[64];
            ssize_t n = recv(pair.server, waiting, sizeof waiting, MSG_DONTWAIT);
            EXPECT_EQ(n, static_cast<ssize_t>(std::strlen("Late: 1") + std::strlen(ending)));
        }
    }
}

// The deadline is for the whole head, not for each byte: a peer that sends a byte well within every
// wait still runs out of time.
TEST(ReadLine, TrickledHeadStillMeetsTheDeadline)
{
    for (const char* ending : line_endings) {
        SCOPED_TRACE(ending_label(ending));
        socket_pair pair;
        ASSERT_TRUE(pair.open());
        ASSERT_EQ(sock_set_nonblocking(pair.server), 0);
        record_holder rec(pair.server);
        ASSERT_NE(rec.conn, nullptr);
        const std::string line = std::string("GET /a-target-of-some-length.html HTTP/1.1") + ending;
        constexpr int byte_gap_ms = 30; // the whole line takes about 1.3 s
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> written{0};
        std::thread trickler([&] {
            for (std::size_t i = 0; i < line.size() && !stop.load(); i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(byte_gap_ms));
                if (!pair.peer_write(line.substr(i, 1)))
                    break;
                written.store(i + 1);
            }
        });
        rec.conn->head_deadline_ms = clock_monotonic_ms() + 300;
        char out[2048];
        int result = read_line(rec.conn, out, sizeof out);
        std::size_t written_then = written.load();
        stop.store(true);
        trickler.join();
        EXPECT_EQ(result, -1) << "got " << out;
        EXPECT_EQ(rec.conn->recv_failed, recv_timed_out);
        EXPECT_GT(written_then, 0u) << "bytes were coming while the reader waited";
        EXPECT_LT(written_then, line.size()) << "the deadline passed before the line was whole";
    }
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

#else

TEST(ReadLine, NeedsLocalSocketPair)
{
    GTEST_SKIP() << "the line reader is tested over a POSIX socketpair; the Windows build tests it black-box";
}

#endif
