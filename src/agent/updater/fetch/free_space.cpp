/*
 * Compares the space available to the update path with the need plus a fixed margin, and throws
 * with rounded figures when it falls short. The number comes from the file system or from a
 * replaceable function guarded by a mutex.
 */
#include "agent/updater/fetch/free_space.h"

#include <mutex>
#include <system_error>

#include "agent/updater/update_error.h"

namespace velanto {

namespace {

std::mutex override_mutex;
detail::AvailableFn override_fn;

std::optional<std::uintmax_t> available_bytes(std::filesystem::path dir) {
    {
        std::lock_guard lock(override_mutex);
        // Runs with the mutex held, so the function must not call override_available_bytes itself.
        if (override_fn) return override_fn(dir);
    }
    std::error_code ec;
    while (!dir.empty() && !std::filesystem::exists(dir, ec)) {
        // A root is its own parent; without this the climb would never end.
        if (dir == dir.parent_path()) break;
        dir = dir.parent_path();
    }
    const std::filesystem::space_info info = std::filesystem::space(dir, ec);
    if (ec) return std::nullopt;
    return info.available;
}

// Whole MiB, rounded up or down so that "needed", "available" and "missing" agree.
std::string mib_text(std::uintmax_t bytes, bool up) {
    // One byte shows as 1 MB rounded up and 0 MB rounded down, so a shortage never reads as "0 MB"
    // missing.
    return std::to_string((bytes + (up ? (1u << 20) - 1 : 0)) >> 20) + " MB";
}

}  // namespace

void require_free_space(const std::filesystem::path& dir, std::uintmax_t needed, const std::string& what) {
    const auto available = available_bytes(dir);
    if (!available) return;
    const std::uintmax_t wanted = needed + FREE_SPACE_MARGIN_BYTES;
    if (*available >= wanted) return;
    throw UpdateError("磁盘空间不足：" + what + "需要 " + mib_text(wanted, true) + "（含 " +
                      mib_text(FREE_SPACE_MARGIN_BYTES, true) + " 余量），可用 " +
                      mib_text(*available, false) + "，还差 " + mib_text(wanted - *available, true));
}

namespace detail {
void override_available_bytes(AvailableFn fn) {
    std::lock_guard lock(override_mutex);
    override_fn = std::move(fn);
}
}  // namespace detail

}  // namespace velanto
