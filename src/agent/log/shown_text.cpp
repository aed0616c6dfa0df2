#include "agent/log/shown_text.h"

#include "agent/json/json.h"
#include "agent/text/text.h"

namespace velanto {

std::string shown_text(const std::string& text) {
    std::string head = utf8_prefix(text, SHOWN_TEXT_MAX_CHARS);
    if (head.size() == text.size()) return head;
    return head + "…（已截断，共 " + std::to_string(text.size()) + " 字节）";
}

}  // namespace velanto
