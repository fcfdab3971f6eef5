// Fuzz target of set_content_type: the input (up to its first NUL) is the path. content_type must be
// terminated within its 16 bytes and be empty or one of the table's types: the type of the table row
// whose extension is the path's extension (the bytes after the last ".", at most 7 of them, A-Z folded
// to lower case), and empty when no row has it.
#include "http/content_type.h"

#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// The type the path must get, found from the table by the rule above.
std::string expected_type(const std::string& path)
{
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.size() - dot > 8)
        return "";
    std::string extension;
    for (std::size_t i = dot + 1; i < path.size(); i++) {
        char c = path[i];
        extension.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    for (const content_type_row& row : content_type_table)
        if (extension == row.extension)
            return row.mime_type;
    return "";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string path(reinterpret_cast<const char*>(data), size);
    path.resize(std::strlen(path.c_str()));
    char* exact = new char[path.size() + 1];
    std::memcpy(exact, path.c_str(), path.size() + 1);

    auto* conn = static_cast<connection*>(std::calloc(1, sizeof(connection)));
    std::memset(conn->content_type, 'Z', sizeof conn->content_type); // a stale, unterminated value
    set_content_type(conn, exact);

    const void* nul = std::memchr(conn->content_type, '\0', sizeof conn->content_type);
    FUZZ_CHECK(nul != nullptr, "content_type is terminated within its 16 bytes");
    std::string type(conn->content_type);
    bool in_table = type.empty();
    for (const content_type_row& row : content_type_table)
        in_table = in_table || type == row.mime_type;
    FUZZ_CHECK(in_table, "content_type is empty or one of the table's types");
    FUZZ_CHECK(type == expected_type(path), "content_type is the type of the path's extension");

    std::free(conn);
    delete[] exact;
    return 0;
}
