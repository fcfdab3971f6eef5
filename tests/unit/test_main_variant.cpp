// The unit tests link the server's code as the console program does, and start the socket library
// once for all tests as its start does.
#include "base/variant.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

const int gui_build = 0;

namespace {
class socket_library : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(sock_startup(), 0); }
    void TearDown() override { sock_cleanup(); }
};
[[maybe_unused]] const ::testing::Environment* const started =
    ::testing::AddGlobalTestEnvironment(new socket_library);
} // namespace
