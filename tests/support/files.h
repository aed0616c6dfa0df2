#pragma once
// Whole files as text, for tests that check what the code wrote.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velanto::fixture {

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace velanto::fixture
