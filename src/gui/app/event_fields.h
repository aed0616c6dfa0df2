#pragma once
// The fields of an event as the window shows them.

#include <QString>

#include <string>

#include "agent/json/json.h"
#include "agent/log/shown_text.h"
#include "agent/session/event_queue.h"

namespace velanto {

// A text cut to a length a line can show.
inline QString shown(const std::string& text) { return QString::fromStdString(shown_text(text)); }

// A number as the event record writes it ("3000.0", "12.3").
inline QString shown(double value) { return QString::fromStdString(number_text(value)); }

// A server's value as a line shows it; null shows as nothing.
inline QString shown(const Json& value) {
    return value.is_null() ? QString() : QString::fromStdString(shown_text(value_text(value)));
}

}  // namespace velanto
