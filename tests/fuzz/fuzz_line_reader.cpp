// Fuzz target of the line reader: the input becomes a byte stream cut into receives of chosen
// lengths, sent over a socket pair that keeps each send one receive (SOCK_SEQPACKET), and read back
// with read_line until the stream has ended. Each receive is one piece whatever the timing, and the
// sender ends its side only once the reader has received every piece (its send queue is empty): on
// this socket type a receive that meets the peer's shutdown right after its last send can report the
// end of the stream while that last piece is still on its way (it looks at the queue, finds it empty,
// then sees the shutdown), so an end sent at once could come before bytes, as no TCP peer's end does.
// With both, the same input gives the same receives, and the same verdict, on every run.
//
// Layout of the input (FuzzedDataProvider): from its end, the size of the caller's buffer (one of
// a table), whether cut lines are skipped (as the header reader does), the count of receive lengths
// and the lengths (1 to 2048 each, used in turn); the rest, from its start, is the stream.
//
// Checked after every call: the result lies in [-1, size - 1]; out is terminated within size, at the
// result's length, and holds no LF; 0 <= recv_pos <= recv_len <= 2048. Over the whole stream: the
// lines, put back together with the bytes the reader may drop, give the stream exactly. The reader
// drops an LF that ends a line, and one CR when it was the last byte stored (before that LF, at the
// end of a piece of size - 1 bytes, or before the end of the stream); nothing else. A line is told
// as cut exactly when it filled the buffer and its next byte is neither an LF (which then ends it)
// nor the end of the stream; skipping it drops the bytes up to and with the next LF.
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/timeouts.h"

#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <linux/sockios.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr int out_sizes[] = {1, 2, 3, 4, 5, 8, 16, 100, 2047, 2048, 2049, 4096};
constexpr std::size_t max_stream = 16384;

// Sends the stream in pieces of the given lengths, one send each, then ends the sending side once
// every piece has been received (or the reader has stopped).
void send_stream(int s, const std::string& stream, std::vector<std::size_t> lengths,
                 const std::atomic<bool>& reader_stopped)
{
    if (lengths.empty())
        lengths.push_back(2048);
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < stream.size(); i++) {
        std::size_t n = std::min(lengths[i % lengths.size()], stream.size() - pos);
        if (send(s, stream.data() + pos, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            break; // the reader has gone (its end was closed after a broken invariant)
        pos += n;
    }
    // Sent records count against the sender until they are received; the count is 0 also once the
    // reader's end is closed. The reader takes the last pieces without waiting for this thread.
    for (int queued = 1; queued > 0 && !reader_stopped.load();) {
        if (ioctl(s, SIOCOUTQ, &queued) != 0)
            break;
        if (queued > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    shutdown(s, SHUT_WR);
}

// The stream positions at which the next line may start, given the positions possible before a
// call that handed out `line` (length n) from a buffer of `size` bytes and told it as `cut` or not.
std::vector<std::size_t> advance(const std::vector<std::size_t>& before, const std::string& stream, const char* line,
                                 std::size_t n, std::size_t size, bool cut)
{
    std::vector<std::size_t> after;
    const std::size_t room = size - 1;
    for (std::size_t p : before) {
        if (p + n > stream.size() || std::memcmp(stream.data() + p, line, n) != 0)
            continue;
        // Bytes stored: the line, or the line and a CR that was removed as the last byte stored.
        for (std::size_t stored = n; stored <= n + 1; stored++) {
            if (stored > room || p + stored > stream.size())
                break;
            if (stored == n + 1 && stream[p + n] != '\r')
                break;
            if (stored == n && n > 0 && line[n - 1] == '\r')
                continue; // a CR stored last is always removed
            std::size_t end = p + stored;
            if (stored == room) {
                // A full buffer: an LF right behind it ends the line and is taken, as is the end of
                // the stream; any other byte stays for the next call and the line is cut.
                bool goes_on = end < stream.size() && stream[end] != '\n';
                if (goes_on != cut)
                    continue;
                after.push_back(goes_on || end == stream.size() ? end : end + 1);
            } else if (cut) {
                continue; // only a full buffer is cut
            } else if (end == stream.size()) {
                after.push_back(end); // the end of the stream
            } else if (stream[end] == '\n') {
                after.push_back(end + 1); // the LF that ended the line
            }
        }
    }
    std::sort(after.begin(), after.end());
    after.erase(std::unique(after.begin(), after.end()), after.end());
    return after;
}

// The positions after the rest of a cut line is skipped: past the next LF, or the end of the stream.
std::vector<std::size_t> skip_rest(const std::vector<std::size_t>& before, const std::string& stream)
{
    std::vector<std::size_t> after;
    for (std::size_t p : before) {
        std::size_t lf = stream.find('\n', p);
        after.push_back(lf == std::string::npos ? stream.size() : lf + 1);
    }
    std::sort(after.begin(), after.end());
    after.erase(std::unique(after.begin(), after.end()), after.end());
    return after;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const int out_size = input.PickValueInArray(out_sizes);
    const bool skip_cut_lines = input.ConsumeBool();
    std::vector<std::size_t> lengths(input.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (std::size_t& n : lengths)
        n = input.ConsumeIntegralInRange<std::size_t>(1, 2048);
    std::string stream = input.ConsumeRemainingBytesAsString();
    if (stream.size() > max_stream)
        stream.resize(max_stream);

    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) == 0, "a socket pair is made");
    std::atomic<bool> reader_stopped{false};
    std::thread sender(send_stream, pair[1], std::cref(stream), lengths, std::cref(reader_stopped));

    auto* conn = static_cast<connection*>(std::calloc(1, sizeof(connection)));
    conn->sock = pair[0];
    conn->head_deadline_ms = clock_monotonic_ms() + head_timeout_ms;

    // Every call before the end of the stream takes at least one byte, so this many calls reach it
    // and make at least two more (a buffer of 1 byte takes nothing: a few calls suffice).
    const std::size_t calls = out_size == 1 ? 4 : stream.size() + 2;
    std::vector<std::size_t> positions{0};
    char* out = new char[static_cast<std::size_t>(out_size)];
    for (std::size_t call = 0; call < calls; call++) {
        std::memset(out, 0x5A, static_cast<std::size_t>(out_size));
        int n = read_line(conn, out, out_size);
        FUZZ_CHECK(n >= -1 && n <= out_size - 1, "the result lies in [-1, size - 1]");
        FUZZ_CHECK(n != -1, "no receive fails on a sound socket pair");
        // The line may hold NUL bytes of the stream: its terminator is the one at its length.
        FUZZ_CHECK(out[n] == '\0', "out is terminated within size, at the result's length");
        FUZZ_CHECK(std::memchr(out, '\n', static_cast<std::size_t>(n)) == nullptr, "out holds no LF");
        FUZZ_CHECK(conn->recv_pos <= conn->recv_len && conn->recv_len <= sizeof conn->recv_buf,
                   "recv_pos <= recv_len <= 2048");
        if (out_size == 1) {
            FUZZ_CHECK(n == 0, "a buffer of one byte only ever gets the empty text");
            continue;
        }
        FUZZ_CHECK(!conn->line_cut || n >= out_size - 2, "a line is told as cut only when the buffer is full");
        positions = advance(positions, stream, out, static_cast<std::size_t>(n), static_cast<std::size_t>(out_size),
                            conn->line_cut != 0);
        FUZZ_CHECK(!positions.empty(), "the lines, the dropped line ends and the cut flags give back the stream");
        if (skip_cut_lines && conn->line_cut) {
            skip_line(conn);
            FUZZ_CHECK(conn->line_cut == 0, "a skipped line is no longer cut");
            FUZZ_CHECK(conn->recv_pos <= conn->recv_len && conn->recv_len <= sizeof conn->recv_buf,
                       "recv_pos <= recv_len <= 2048 after a skip");
            positions = skip_rest(positions, stream);
        }
    }
    if (out_size != 1) {
        FUZZ_CHECK(std::find(positions.begin(), positions.end(), stream.size()) != positions.end(),
                   "the whole stream was handed out");
        FUZZ_CHECK(conn->recv_pos == conn->recv_len, "no byte is left buffered after the end of the stream");
    }

    delete[] out;
    reader_stopped.store(true);
    close(pair[0]); // ends the sender too when the reader stopped early
    sender.join();
    close(pair[1]);
    std::free(conn);
    return 0;
}
