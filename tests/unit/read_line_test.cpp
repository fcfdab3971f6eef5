#include "net/connection.h"
#include "record_holder.h"

#include <gtest/gtest.h>

#include <cstring>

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
