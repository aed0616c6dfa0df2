#include "agent/text/text.h"

#include <array>

namespace velanto {

namespace {

// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 in UTF-8.
constexpr std::array<std::string_view, 19> WIDE_SPACES = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1C' && c <= '\x1F');
}

// Bytes of the white-space character that `s` starts (front) or ends (back) with; 0 for none.
std::size_t space_len(std::string_view s, bool front) {
    if (s.empty()) return 0;
    if (ascii_space(front ? s.front() : s.back())) return 1;
    for (auto w : WIDE_SPACES)
        if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
    return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (std::size_t n = space_len(text, true)) text.remove_prefix(n);
    while (std::size_t n = space_len(text, false)) text.remove_suffix(n);
    return text;
}

std::string utf8_prefix(const std::string& text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Continuation bytes (10xxxxxx) belong to the character before them.
        if ((c & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
        ++i;
    }
    return text.substr(0, i);
}

}  // namespace velanto
