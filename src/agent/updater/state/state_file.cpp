// Reading and writing update-state.json.
#include <QDateTime>
#include <QFile>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "agent/files/app_paths.h"
#include "agent/files/durable_file.h"
#include "agent/log/logsetup.h"
#include "agent/net/jsonread.h"
#include "agent/updater/state/accepted_signature.h"
#include "agent/updater/state/state.h"

namespace velanto {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::recursive_mutex& state_mutex() {
    static auto* const mutex = new std::recursive_mutex;  // never destroyed: see main.cpp
    return *mutex;
}

QString qt_path(const std::filesystem::path& path) { return QString::fromStdString(path_text(path)); }

// The newest accepted signing time in the file as it is, without a warning when there is none
// to read: the write that asks says itself what went wrong.
std::optional<std::int64_t> signature_on_disk() {
    QFile file(qt_path(state_path()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    const auto decoded = detail::decode_state(std::string_view(bytes.constData(), bytes.size()));
    return decoded.record ? newest_signature_in(*decoded.record) : std::nullopt;
}

std::string two_digits(long long n) { return {char('0' + n / 10 % 10), char('0' + n % 10)}; }

}  // namespace

namespace detail {

StateDecode decode_state(std::string_view bytes) {
    if (bytes.starts_with(UTF8_BOM)) bytes.remove_prefix(UTF8_BOM.size());
    JsonRead read = read_json(bytes);
    if (!read.ok()) return {std::nullopt, read.error};
    if (!read.value.is_object()) return {};
    return {std::move(read.value), {}};
}

std::string iso_local_text(std::int64_t epoch_s, int offset_s) {
    using namespace std::chrono;
    const sys_seconds local{seconds(epoch_s + offset_s)};
    const auto day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss time{local - day};
    const long long offset_min = std::llabs(offset_s) / 60;
    std::string year = std::to_string(static_cast<int>(date.year()));
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    return year + '-' + two_digits(static_cast<unsigned>(date.month())) + '-' +
           two_digits(static_cast<unsigned>(date.day())) + 'T' + two_digits(time.hours().count()) +
           ':' + two_digits(time.minutes().count()) + ':' + two_digits(time.seconds().count()) +
           (offset_s < 0 ? '-' : '+') + two_digits(offset_min / 60) + ':' +
           two_digits(offset_min % 60);
}

}  // namespace detail

std::filesystem::path state_path() { return app_data_dir() / STATE_FILE_NAME; }

std::unique_lock<std::recursive_mutex> lock_state_file() {
    return std::unique_lock(state_mutex());
}

std::optional<Json> load_state_file() {
    const auto path = state_path();
    QFile file(qt_path(path));
    if (!file.open(QIODevice::ReadOnly)) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
        log_warning("读取更新状态失败: " + path_text(path) + ": " + file.errorString().toStdString());
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        log_warning("读取更新状态失败: " + path_text(path) + ": " + file.errorString().toStdString());
        return std::nullopt;
    }
    auto decoded = detail::decode_state(std::string_view(bytes.constData(), bytes.size()));
    if (!decoded.error.empty()) log_warning("读取更新状态失败: " + decoded.error);
    return std::move(decoded.record);
}

void save_state_file(const Json& state) { detail::save_state(state); }

bool detail::save_state(const Json& state) {
    const auto lock = lock_state_file();  // one temporary file for every writer
    // The newest accepted signing time only moves forward, whichever record is written.
    Json record = state;
    const std::int64_t kept = signature_on_disk().value_or(-1);
    if (record.is_object() && kept > newest_signature_in(record).value_or(-1))
        record[NEWEST_SIGNATURE_MEMBER] = kept;
    // Members in their order, two blanks per level, UTF-8 as is, no final line break.
    const std::string text = record.dump(2, ' ', /*ensure_ascii=*/false);
    const auto path = state_path();
    auto tmp = path;
    tmp += ".tmp";
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string failure = ec ? path_text(path.parent_path()) + ": " + ec.message() : std::string();
    if (failure.empty()) failure = detail::write_synced(tmp, text);
    if (failure.empty()) failure = detail::replace_synced(tmp, path);
    if (failure.empty()) return true;
    if (std::filesystem::is_regular_file(tmp, ec)) std::filesystem::remove(tmp, ec);
    log_warning("写入更新状态失败: " + failure);
    return false;
}

std::string now_iso() {
    const QDateTime now = QDateTime::currentDateTime();
    return detail::iso_local_text(now.toSecsSinceEpoch(), now.offsetFromUtc());
}

}  // namespace velanto
