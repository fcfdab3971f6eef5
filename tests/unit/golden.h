// The texts the program shows, read from their one golden copy under tests/golden, which the
// black-box suites compare against as well (the build gives the folder as QD_GOLDEN_DIR).
#pragma once

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

// The bytes of the golden file `name`; empty when it cannot be read.
inline std::string golden_file(const char* name)
{
    std::ifstream in(std::string(QD_GOLDEN_DIR) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `text` with every `placeholder` in it made `value`.
inline std::string with_value(std::string text, const std::string& placeholder, const std::string& value)
{
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

// The usage text for the program name `program` and this build's server string (empty when the
// golden file cannot be read).
inline std::string golden_usage(const std::string& program)
{
    return with_value(with_value(golden_file("usage.txt"), "@PROGRAM@", program), "@SERVER_STRING@",
                      QD_EXPECTED_SERVER_STRING);
}
