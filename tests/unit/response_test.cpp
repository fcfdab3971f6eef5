/*
 * Checks how a response's status and extra headers are recorded on a connection, with no real
 * socket behind it. One test compares the table row that set_status picks with the expected code
 * and reason; the other appends header text until the field is full.
 */
#include "http/response.h"
#include "record_holder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(SetStatus, PicksTheRowOfTheCode)
{
    struct row {
        int code;
        int expected_code;
        const char* reason;
    } rows[] = {
        {200, 200, "OK"},
        {201, 201, "Created"},
        {206, 206, "Partial Content"},
        {301, 301, "Moved Permanently"},
        {304, 304, "Not Modified"},
        {307, 307, "Tempory Redirect"},
        {400, 400, "Bad Request"},
        {403, 403, "Forbidden"},
        {404, 404, "Not Found"},
        {408, 408, "Request Timeout"},
        {414, 414, "URI Too Long"},
        {416, 416, "Requested Range Not Satisfiable"},
        {501, 501, "Not Implemented"},
        {500, 501, "Not Implemented"},
        {100, 501, "Not Implemented"},
        {0, 501, "Not Implemented"},
        {-1, 501, "Not Implemented"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.code);
        record_holder rec(invalid_socket);
        ASSERT_NE(rec.conn, nullptr);
        set_status(rec.conn, 206); // a code set earlier does not survive
        set_status(rec.conn, r.code);
        // The asserts leave the test before a bad index could be used to read status_table.
        ASSERT_GE(rec.conn->status_index, 0);
        ASSERT_LT(rec.conn->status_index, status_table_rows);
        const status_row& chosen = status_table[rec.conn->status_index];
        EXPECT_EQ(chosen.code, r.expected_code);
        EXPECT_STREQ(chosen.reason, r.reason);
        if (r.expected_code == 501) {
            // Row 0 doubles as the fallback: 500, 100, 0 and -1 have no row of their own and land
            // there, as 501 itself does.
            EXPECT_EQ(rec.conn->status_index, 0);
        }
    }
}

TEST(AddHeader, KeepsOrderAndCutsAtTheFieldSize)
{
    record_holder rec(invalid_socket);
    ASSERT_NE(rec.conn, nullptr);
    add_header(rec.conn, "Last-Modified: x\r\n");
    add_header(rec.conn, "Content-Length: 5\r\n");
    EXPECT_STREQ(rec.conn->extra_headers, "Last-Modified: x\r\nContent-Length: 5\r\n");

    // Empties the field, so the lengths below count from zero.
    connection_reset(rec.conn);
    std::string big;
    for (int i = 0; big.size() < 3000; i++)
        big += "X-Line-" + std::to_string(i) + ": value\r\n";
    add_header(rec.conn, big.c_str());
    EXPECT_EQ(std::strlen(rec.conn->extra_headers), 2047u);
    EXPECT_EQ(std::string(rec.conn->extra_headers), big.substr(0, 2047));
    add_header(rec.conn, "Late: y\r\n");
    EXPECT_EQ(std::string(rec.conn->extra_headers), big.substr(0, 2047)) << "a full field takes nothing more";
}
