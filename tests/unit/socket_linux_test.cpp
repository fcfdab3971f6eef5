// The socket layer's bounded waits, over a local socket pair whose server end is non-blocking, as the
// listener's accepted sockets are: a receive until a deadline, and sends that give up when no room
// comes for a while but go on as long as the peer takes bytes.
#include "platform/clock.h"
#include "platform/socket.h"
#include "socket_pair_linux.h"
#include "socket_set_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// A pair whose server end does not block and has a small send buffer, so that a peer that does not
// read stops a sender within a few KiB.
bool open_pair(socket_pair* pair)
{
    if (!pair->open() || !sock_set_nonblocking(pair->server))
        return false;
    int small = 8192;
    return setsockopt(pair->server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
}

// Bytes that tell their own position, so that a lost, doubled or reordered byte shows.
std::string pattern(std::size_t n, std::size_t from = 0)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(((from + i) * 131 + (from + i) / 251) & 0xFF);
    return s;
}

// Reads from the peer's end on a thread of its own: `chunk` bytes at a time with `gap_ms` between the
// reads, until `expected` bytes came, the end of the stream, or `stop`.
struct slow_reader {
    std::string got;
    std::atomic<bool> stop{false};
    std::thread thread;

    void start(int fd, std::size_t expected, std::size_t chunk, int gap_ms)
    {
        thread = std::thread([this, fd, expected, chunk, gap_ms] {
            std::vector<char> buf(chunk);
            // Bounded: at most one read per gap over a minute.
            for (int reads = 0; got.size() < expected && !stop.load() && reads < 60000; reads++) {
                if (gap_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
                ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n == 0)
                    break;
                if (n > 0)
                    got.append(buf.data(), static_cast<std::size_t>(n));
                else if (gap_ms == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void finish()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
    }
    ~slow_reader() { finish(); }
};

// A temporary file of n pattern bytes, or none.
std::FILE* pattern_file(std::size_t n)
{
    std::FILE* f = std::tmpfile();
    if (f == nullptr)
        return nullptr;
    std::string data = pattern(n);
    if (std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fflush(f) != 0) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

std::int64_t elapsed_since(std::int64_t start) { return clock_monotonic_ms() - start; }
} // namespace

TEST(SocketAddressText, DottedNumbersOrNothingWhenTheyDoNotFit)
{
    struct row {
        const char* label;
        const char* address;
        std::size_t size;
        const char* expected;
    } rows[] = {
        {"loopback", "127.0.0.1", 16, "127.0.0.1"},
        {"all zeros", "0.0.0.0", 16, "0.0.0.0"},
        {"the longest", "255.255.255.255", 16, "255.255.255.255"},
        {"one, two and three digits", "10.200.3.45", 16, "10.200.3.45"},
        {"numbers with zeros inside", "100.20.0.109", 16, "100.20.0.109"},
        {"just fits", "1.2.3.4", 8, "1.2.3.4"},
        {"one byte short: nothing", "1.2.3.4", 7, ""},
        {"the longest one byte short", "255.255.255.255", 15, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        char out[20];
        std::memset(out, 'x', sizeof out);
        sock_format_address(sock_parse_address(r.address), out, r.size);
        EXPECT_STREQ(out, r.expected);
        EXPECT_EQ(out[r.size], 'x') << "no byte written past size";
    }
}

TEST(SocketReceiveUntil, ReturnsWhatComesAndGivesUpAtTheDeadline)
{
    struct row {
        const char* label;
        std::string sent_before;   // written before the call
        std::string sent_later;    // written `later_ms` into the call, or once it has returned
        int later_ms;
        bool peer_closes;          // the peer ends its side before the call
        int deadline_in_ms;        // the deadline, from the call's start
        int expected;              // the call's result
        std::string expected_text; // what it received
    } rows[] = {
        {"input waiting", "abc", "", 0, false, 5000, 3, "abc"},
        {"input coming within the deadline", "", "later", 100, false, 5000, 5, "later"},
        {"peer closed its side", "", "", 0, true, 5000, 0, ""},
        {"input waiting, then the peer closed", "xy", "", 0, true, 5000, 2, "xy"},
        {"nothing comes", "", "", 0, false, 300, sock_recv_past_deadline, ""},
        // Well after the deadline, unless the call has returned before: a call that waited on
        // past its deadline would receive it.
        {"input only after the deadline", "", "too late", 5000, false, 50, sock_recv_past_deadline, ""},
        {"the deadline has passed already, input waiting", "abc", "", 0, false, -1, sock_recv_past_deadline, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        socket_pair pair;
        ASSERT_TRUE(open_pair(&pair));
        if (!r.sent_before.empty()) {
            ASSERT_TRUE(pair.peer_write(r.sent_before));
        }
        if (r.peer_closes)
            pair.peer_end_sending();
        std::thread writer;
        std::atomic<bool> returned{false};
        std::int64_t start = clock_monotonic_ms();
        if (!r.sent_later.empty())
            writer = std::thread([&pair, &r, &returned, start] {
                while (!returned.load() && elapsed_since(start) < r.later_ms)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                pair.peer_write(r.sent_later);
            });
        char buf[64];
        int n = sock_recv_until(pair.server, buf, sizeof buf, start + r.deadline_in_ms);
        std::int64_t took = elapsed_since(start);
        returned.store(true);
        if (writer.joinable())
            writer.join();
        EXPECT_EQ(n, r.expected);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), r.expected_text);
        if (r.expected == sock_recv_past_deadline) {
            EXPECT_GE(took, r.deadline_in_ms) << "it waited up to the deadline";
            if (!r.sent_before.empty()) {
                ssize_t k = recv(pair.server, buf, sizeof buf, MSG_DONTWAIT);
                EXPECT_EQ(k, static_cast<ssize_t>(r.sent_before.size())) << "nothing is received after the deadline";
            }
            if (!r.sent_later.empty()) {
                ssize_t k = recv(pair.server, buf, sizeof buf, MSG_DONTWAIT);
                EXPECT_EQ(k, static_cast<ssize_t>(r.sent_later.size())) << "what came later stays unreceived";
            }
        }
    }
}

TEST(SocketReceiveUntil, FailureIsReportedWithTheError)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    char buf[8];
    EXPECT_EQ(sock_recv_until(pipe_ends[0], buf, sizeof buf, clock_monotonic_ms() + 5000), sock_recv_failed);
    EXPECT_EQ(sock_last_error(), ENOTSOCK);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

// The accepted sockets do not block; the plain receive still waits for input, without a bound.
TEST(SocketReceive, WaitsOnANonBlockingSocket)
{
    socket_pair pair;
    ASSERT_TRUE(open_pair(&pair));
    std::thread writer([&pair] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pair.peer_write("hi");
    });
    char buf[8];
    int n = sock_recv(pair.server, buf, sizeof buf);
    writer.join();
    EXPECT_EQ(n, 2) << "no failure for a socket that has nothing yet";
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "hi");
}

TEST(SocketSend, SendsEverythingWhileThePeerReads)
{
    struct row {
        const char* label;
        std::size_t length;
        std::size_t read_chunk;
        int read_gap_ms;
    } rows[] = {
        {"a few bytes", 5, 4096, 0},
        {"1 MiB to a peer that reads at once", 1 << 20, 65536, 0},
        {"256 KiB to a peer that reads 4 KiB every 10 ms", 256 << 10, 4096, 10},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        socket_pair pair;
        ASSERT_TRUE(open_pair(&pair));
        std::string data = pattern(r.length);
        slow_reader reader;
        reader.start(pair.peer, data.size(), r.read_chunk, r.read_gap_ms);
        // A stall bound far shorter than the whole send: only the restart at each byte lets it finish.
        constexpr int stall_ms = 200;
        std::int64_t start = clock_monotonic_ms();
        int n = sock_send_bounded(pair.server, data.data(), static_cast<int>(data.size()), stall_ms);
        std::int64_t took = elapsed_since(start);
        // The end of the stream tells the reader that no more comes, also after a send cut short.
        shutdown(pair.server, SHUT_WR);
        reader.thread.join();
        EXPECT_EQ(n, static_cast<int>(data.size())) << "after " << took << " ms";
        EXPECT_TRUE(reader.got == data) << "the peer got " << reader.got.size() << " of " << data.size()
                                        << " bytes, or other bytes";
        if (r.read_gap_ms > 0) {
            EXPECT_GT(took, 2 * stall_ms) << "the send outlasted the stall bound, so the test means something";
        }
    }
    // The default bound, too, lets a send go through to a reading peer.
    socket_pair pair;
    ASSERT_TRUE(open_pair(&pair));
    std::string data = pattern(200000);
    slow_reader reader;
    reader.start(pair.peer, data.size(), 65536, 0);
    EXPECT_EQ(sock_send(pair.server, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    reader.thread.join();
    EXPECT_TRUE(reader.got == data);
}

TEST(SocketSend, GivesUpWhenNoRoomComesForTheStallBound)
{
    struct row {
        const char* label;
        int stall_ms;
        std::size_t peer_reads_first; // bytes the peer takes before it stops reading
    } rows[] = {
        {"peer never reads", 300, 0},
        {"peer reads 64 KiB, then stops", 300, 64 << 10},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        socket_pair pair;
        ASSERT_TRUE(open_pair(&pair));
        std::string data = pattern(4 << 20);
        slow_reader reader;
        if (r.peer_reads_first > 0)
            reader.start(pair.peer, r.peer_reads_first, 4096, 1);
        std::int64_t start = clock_monotonic_ms();
        int n = sock_send_bounded(pair.server, data.data(), static_cast<int>(data.size()), r.stall_ms);
        std::int64_t took = elapsed_since(start);
        reader.finish();
        EXPECT_EQ(n, sock_send_failed);
        EXPECT_GE(took, r.stall_ms) << "it waited out the stall bound";
        EXPECT_LT(took, 20 * r.stall_ms + 5000) << "it gave up after the stall, not at some other bound";
        if (r.peer_reads_first > 0) {
            EXPECT_GE(reader.got.size(), r.peer_reads_first);
            EXPECT_TRUE(reader.got == data.substr(0, reader.got.size())) << "the bytes that went are the first ones";
        }
    }
}

TEST(SocketSend, FailsAtOnceWhenThePeerHasGone)
{
    socket_pair pair;
    ASSERT_TRUE(open_pair(&pair));
    pair.close_peer();
    std::string data = pattern(100000);
    std::int64_t start = clock_monotonic_ms();
    // A signal for the broken pipe would end this test program.
    EXPECT_EQ(sock_send_bounded(pair.server, data.data(), static_cast<int>(data.size()), 10000), sock_send_failed);
    EXPECT_EQ(sock_last_error(), EPIPE);
    EXPECT_LT(elapsed_since(start), 5000) << "no wait for a peer that is gone";
}

TEST(SocketSendFile, SendsTheAskedPartWhileThePeerReads)
{
    struct row {
        const char* label;
        std::int64_t offset;
        std::int64_t count;
        std::int64_t expected; // what the call sends
        std::size_t read_chunk;
        int read_gap_ms;
    } rows[] = {
        {"the whole 3 MiB file", 0, 3 << 20, 3 << 20, 65536, 0},
        {"from an offset", 1000, 100000, 100000, 65536, 0},
        {"beyond the end of the file: what there is", (3 << 20) - 10, 100, 10, 4096, 0},
        // A file goes onto a local socket in pieces of 64 KiB, and a piece's room comes back only
        // once the peer has read all of it: at 4 KiB a read, every room took 16 of the peer's pauses
        // (165 ms of the 200 ms bound, which a loaded machine overran). At 16 KiB a read, room comes
        // every 4 pauses, as in the plain send's row, and the 1 MiB still outlasts the bound.
        {"1 MiB to a peer that reads 16 KiB every 10 ms", 5, 1 << 20, 1 << 20, 16384, 10},
    };
    std::FILE* file = pattern_file(3 << 20);
    ASSERT_NE(file, nullptr);
    const std::string whole = pattern(3 << 20);
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        socket_pair pair;
        ASSERT_TRUE(open_pair(&pair));
        slow_reader reader;
        reader.start(pair.peer, static_cast<std::size_t>(r.expected), r.read_chunk, r.read_gap_ms);
        constexpr int stall_ms = 200;
        std::int64_t start = clock_monotonic_ms();
        std::int64_t n = sock_send_file_bounded(pair.server, disk_file{fileno(file)}, r.offset, r.count, stall_ms);
        std::int64_t took = elapsed_since(start);
        shutdown(pair.server, SHUT_WR);
        reader.thread.join();
        EXPECT_EQ(n, r.expected);
        EXPECT_TRUE(reader.got == whole.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.expected)))
            << "the peer got " << reader.got.size() << " bytes";
        if (r.read_gap_ms > 0) {
            EXPECT_GT(took, 2 * stall_ms) << "the send outlasted the stall bound, so the test means something";
        }
    }
    std::fclose(file);
}

// The system's file-to-socket call would wait for room without a bound on a blocking socket.
TEST(SocketSendFile, GivesUpWhenNoRoomComesForTheStallBound)
{
    std::FILE* file = pattern_file(4 << 20);
    ASSERT_NE(file, nullptr);
    socket_pair pair;
    ASSERT_TRUE(open_pair(&pair));
    constexpr int stall_ms = 300;
    std::int64_t start = clock_monotonic_ms();
    std::int64_t n = sock_send_file_bounded(pair.server, disk_file{fileno(file)}, 0, 4 << 20, stall_ms);
    std::int64_t took = elapsed_since(start);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, 4 << 20) << "less than asked: the peer took no more";
    EXPECT_GE(took, stall_ms);
    EXPECT_LT(took, 20 * stall_ms + 5000);
    std::string got = pair.peer_read_available();
    EXPECT_EQ(static_cast<std::int64_t>(got.size()), n) << "the count is what the peer can read";
    std::fclose(file);
}

TEST(SocketSet, ReportsReadySocketsByTagAndWakes)
{
    socket_pair a;
    socket_pair b;
    ASSERT_TRUE(open_pair(&a));
    ASSERT_TRUE(open_pair(&b));
    check_socket_set({a.server, a.peer}, {b.server, b.peer}, [&b] { b.close_peer(); });
}
