// Fuzz target of content_type_of: the input (up to its first NUL) is the path. The type must be empty
// or one of the table's types: the type of the table row whose extension is the path's extension (the
// bytes after the last ".", at most 7 of them, A-Z folded to lower case), and empty when no row has it.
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

    const char* found = content_type_of(exact);

    FUZZ_CHECK(found != nullptr, "there is always a type, if an empty one");
    bool in_table = found[0] == '\0';
    for (const content_type_row& row : content_type_table)
        in_table = in_table || found == row.mime_type;
    FUZZ_CHECK(in_table, "the type is empty or a row of the table itself");
    FUZZ_CHECK(std::string(found) == expected_type(path), "the type is the type of the path's extension");

    delete[] exact;
    return 0;
}
