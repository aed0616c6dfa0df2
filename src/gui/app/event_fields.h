#pragma once
// Reading the fields of an event record as the window shows them.

#include <QString>

#include <string>

#include "agent/json/json.h"
#include "agent/log/shown_text.h"

namespace velanto {

// A field as the event carries it, cut to a length a line can show; an absent or null field
// shows as nothing.
inline QString field(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return {};
    return QString::fromStdString(shown_text(value_text(*it)));
}

// A text field; anything else counts as empty.
inline std::string text_field(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace velanto
