/*
 * Keeps the records in a vector and finds an id by scanning it, which preserves the order of first
 * puts. Each method locks for itself, so two calls in a row may see different contents.
 */
#include "agent/session/pending_commands.h"

#include <algorithm>

namespace velanto {

void PendingCommands::put(const std::string& id, PendingCommand record) {
    std::lock_guard lock(mutex_);
    for (auto& [known, value] : entries_)
        if (known == id) {
            value = std::move(record);
            return;
        }
    entries_.emplace_back(id, std::move(record));
}

void PendingCommands::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.first == id; });
}

void PendingCommands::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

bool PendingCommands::empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

std::size_t PendingCommands::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Returns a copy, so the caller can walk it without holding the lock.
std::vector<PendingCommands::Entry> PendingCommands::snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace velanto
