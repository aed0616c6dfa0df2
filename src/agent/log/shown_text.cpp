/*
 * Shortens long text and JSON values for display, noting the full byte count after a cut; numbers,
 * booleans and null pass through unchanged.
 */
#include "agent/log/shown_text.h"

#include "agent/text/text.h"

namespace velanto {

std::string shown_text(const std::string& text, std::size_t max_chars) {
    std::string head = utf8_prefix(text, max_chars);
    // Equal sizes mean nothing was cut.
    if (head.size() == text.size()) return head;
    return head + "…（已截断，共 " + std::to_string(text.size()) + " 字节）";
}

Json shown_value(const Json& value) {
    if (value.is_string()) return shown_text(value.get_ref<const std::string&>(), KEPT_TEXT_MAX_CHARS);
    if (value.is_structured()) return shown_text(value.dump(), KEPT_TEXT_MAX_CHARS);
    return value;
}

}  // namespace velanto
