#include "agent/updater/signature/codesign.h"

#include <QString>

#include <charconv>
#include <exception>
#include <set>
#include <string_view>
#include <vector>

#include "agent/clock/timeutil.h"
#include "agent/log/logsetup.h"
#include "agent/updater/process/child_process.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace {

constexpr std::size_t DETAIL_MAX_CHARS = 200;

// Valid UTF-8 with white space trimmed at both ends, whatever bytes the tool printed.
std::string trimmed(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
}

std::string seconds_text(double seconds) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    return {buffer, end};
}

ChildResult run_codesign(std::vector<std::string> args, const std::filesystem::path& bundle,
                         double timeout_s) {
    ChildSpec request;
    request.argv = {"codesign"};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.argv.push_back(path_text(bundle));
    request.output = ChildOutput::Capture;
    return run_child(request, timeout_s);
}

}  // namespace

std::optional<std::string> parse_authority(const std::optional<std::string>& codesign_stderr) {
    constexpr std::string_view KEY = "Authority=";
    const std::string_view text = codesign_stderr ? std::string_view(*codesign_stderr) : "";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (line.size() > KEY.size() && line.starts_with(KEY)) return trimmed(line.substr(KEY.size()));
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> codesign_authority(const std::filesystem::path& bundle, double timeout_s) {
    try {
        const ChildResult result = run_codesign({"-dvv"}, bundle, timeout_s);
        if (result.timed_out) return std::nullopt;
        return parse_authority(result.err);
    } catch (...) {
        return std::nullopt;
    }
}

void verify_codesign(const std::filesystem::path& bundle, double timeout_s) {
    ChildResult result;
    try {
        result = run_codesign({"--verify", "--deep", "--strict"}, bundle, timeout_s);
    } catch (const std::exception& e) {
        throw UpdateError(std::string("签名校验无法执行: ") + e.what());
    }
    if (result.timed_out)
        throw UpdateError("签名校验无法执行: codesign 超过 " + seconds_text(timeout_s) + " 秒未结束");
    if (result.exit_code == 0) return;
    const std::string& output = !result.err.empty() ? result.err : result.out;
    throw UpdateError("待装应用签名校验未通过: " + utf8_prefix(trimmed(output), DETAIL_MAX_CHARS));
}

void check_codesign_compat(const std::filesystem::path& current_bundle,
                           const std::filesystem::path& staged_bundle,
                           const std::optional<std::string>& manifest_authority) {
    const std::pair<const char*, std::optional<std::string>> labelled[] = {
        {"当前版本", codesign_authority(current_bundle)},
        {"待装版本", codesign_authority(staged_bundle)},
        {"清单声明", manifest_authority},
    };
    std::string detail;
    std::set<std::string> distinct;
    for (const auto& [label, identity] : labelled) {
        if (!identity || identity->empty()) continue;
        distinct.insert(*identity);
        if (!detail.empty()) detail += "；";
        detail += std::string(label) + "=" + *identity;
    }
    if (distinct.size() > 1)
        throw UpdateError("签名身份不一致（" + detail + "），为避免辅助功能授权失效已取消更新");
}

}  // namespace velanto
