/*
 * Runs `codesign` as a child process and judges a bundle by its exit code or by what it prints.
 * The two verify functions go through run_to_end, where a tool that cannot run or finish is an
 * UpdateError, and then demand exit code 0. Reading an identity uses run_codesign directly and
 * turns the same failures into an absent identity, which identity_refusal weighs afterwards. The
 * only shared state is the replaceable tool path, guarded by a mutex.
 */
#include "agent/updater/signature/codesign.h"

#include <QString>

#include <charconv>
#include <exception>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "agent/files/app_paths.h"
#include "agent/json/json.h"
#include "agent/text/text.h"
#include "agent/updater/process/child_process.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace {

constexpr std::size_t DETAIL_MAX_CHARS = 200;

// Developer ID: Apple's intermediate for it, and the Developer ID Application mark on the leaf.
constexpr char DEVELOPER_ID_CA[] = "1.2.840.113635.100.6.2.6";
constexpr char DEVELOPER_ID_APPLICATION[] = "1.2.840.113635.100.6.1.13";

std::mutex tool_mutex;
std::optional<std::filesystem::path> tool_override;

std::string codesign_tool() {
    // The path is copied out under the lock, so a later override does not disturb a run that is
    // being prepared.
    std::lock_guard lock(tool_mutex);
    return tool_override ? path_text(*tool_override) : std::string(CODESIGN_TOOL);
}

// Valid UTF-8 with white space trimmed at both ends, whatever bytes the tool printed.
std::string trimmed(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
}

// to_chars writes the shortest exact form, so 60.0 reads "60" and 0.5 reads "0.5", where
// std::to_string would give "60.000000".
std::string seconds_text(double seconds) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    return {buffer, end};
}

// Builds the command as tool, options, bundle. The bundle comes last because codesign takes its
// targets after the options.
ChildResult run_codesign(std::vector<std::string> args, const std::filesystem::path& bundle,
                         double timeout_s) {
    ChildSpec request;
    request.argv = {codesign_tool()};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.argv.push_back(path_text(bundle));
    request.output = ChildOutput::Capture;
    return run_child(request, timeout_s);
}

// `codesign` run to its end, or UpdateError "签名校验无法执行: …".
ChildResult run_to_end(std::vector<std::string> args, const std::filesystem::path& bundle,
                       double timeout_s) {
    ChildResult result;
    try {
        result = run_codesign(std::move(args), bundle, timeout_s);
    } catch (const std::exception& e) {
        throw UpdateError(std::string("签名校验无法执行: ") + e.what());
    }
    // A time-out arrives as a flag in the result, not as an exception, so it needs its own test. A
    // nonzero exit code is returned as it is, for the caller to explain.
    if (result.timed_out)
        throw UpdateError("签名校验无法执行: codesign 超过 " + seconds_text(timeout_s) + " 秒未结束");
    return result;
}

// What the tool said about a refusal: its error output, else its standard output, trimmed and cut.
std::string refusal_detail(const ChildResult& result) {
    const std::string& output = !result.err.empty() ? result.err : result.out;
    return utf8_prefix(trimmed(output), DETAIL_MAX_CHARS);
}

}  // namespace

void override_codesign_tool(std::optional<std::filesystem::path> tool) {
    std::lock_guard lock(tool_mutex);
    tool_override = std::move(tool);
}

std::string publisher_team_id() { return VELANTO_MAC_TEAM_ID; }

std::string publisher_requirement(const std::string& team_id) {
    // Certificate 1 is the one that issued the leaf. All the clauses are joined by "and": Apple's
    // anchor, the intermediate's mark, the leaf's mark and the team in the leaf's subject.
    return std::string("anchor apple generic and certificate 1[field.") + DEVELOPER_ID_CA +
           "] exists and certificate leaf[field." + DEVELOPER_ID_APPLICATION +
           "] exists and certificate leaf[subject.OU] = \"" + team_id + "\"";
}

std::optional<std::string> identity_refusal(const SigningIdentities& identities, bool packaged) {
    // An empty identity counts as absent, so it neither satisfies the packaged application's
    // demand nor clashes with a real one.
    const auto known = [](const std::optional<std::string>& identity) {
        return identity && !identity->empty();
    };
    if (packaged && !known(identities.current))
        return "无法读取当前版本的签名身份，为安全起见已取消更新";
    if (packaged && !known(identities.staged))
        return "待装版本没有签名身份（未签名或临时签名），为安全起见已取消更新";
    const std::pair<const char*, const std::optional<std::string>*> labelled[] = {
        {"当前版本", &identities.current},
        {"待装版本", &identities.staged},
        {"清单声明", &identities.manifest},
    };
    std::string detail;
    std::set<std::string> distinct;
    for (const auto& [label, identity] : labelled) {
        if (!known(*identity)) continue;
        distinct.insert(**identity);
        if (!detail.empty()) detail += "；";
        detail += std::string(label) + "=" + **identity;
    }
    // Current "A" and staged "A" with no manifest entry leave one distinct value and pass; a
    // manifest that says "B" makes two and is refused. Outside the packaged application, no known
    // identity at all also passes.
    if (distinct.size() > 1)
        return "签名身份不一致（" + detail + "），为避免辅助功能授权失效已取消更新";
    return std::nullopt;
}

std::optional<std::string> parse_authority(const std::optional<std::string>& codesign_stderr) {
    constexpr std::string_view KEY = "Authority=";
    const std::string_view text = codesign_stderr ? std::string_view(*codesign_stderr) : "";
    std::size_t start = 0;
    // Walks the text line by line; the last line need not end in a line break, since a missing one
    // is taken as the end of the text.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // The first match is the leaf certificate, as codesign prints the chain from the signer up
        // to the root. A line with nothing after "Authority=" is passed over.
        if (line.size() > KEY.size() && line.starts_with(KEY)) return trimmed(line.substr(KEY.size()));
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> codesign_authority(const std::filesystem::path& bundle, double timeout_s) {
    try {
        const ChildResult result = run_codesign({"-dvv"}, bundle, timeout_s);
        if (result.timed_out) return std::nullopt;
        // codesign prints these details on its error output. The exit code is not consulted: an
        // unsigned bundle simply has no such line.
        return parse_authority(result.err);
    } catch (...) {
        return std::nullopt;
    }
}

void verify_codesign(const std::filesystem::path& bundle, double timeout_s) {
    const ChildResult result = run_to_end({"--verify", "--deep", "--strict"}, bundle, timeout_s);
    if (result.exit_code != 0)
        throw UpdateError("待装应用签名校验未通过: " + refusal_detail(result));
}

void verify_publisher(const std::filesystem::path& bundle, const std::string& team_id,
                      double timeout_s) {
    // Tested before the tool is started, so a build without a team refuses with a message that
    // tells the user what to do.
    if (team_id.empty())
        throw UpdateError("本程序未配置发布方团队标识，无法校验待装应用，请手动下载安装新版本");
    // A requirement argument that begins with "=" is the requirement's text, not a file.
    const ChildResult result = run_to_end(
        {"--verify", "--strict", "--test-requirement", "=" + publisher_requirement(team_id)},
        bundle, timeout_s);
    if (result.exit_code != 0)
        throw UpdateError("待装应用不是发布方（团队 " + team_id + "）签名的版本: " +
                          refusal_detail(result));
}

void check_codesign_compat(const std::filesystem::path& current_bundle,
                           const std::filesystem::path& staged_bundle,
                           const std::optional<std::string>& manifest_authority, bool packaged) {
    // Each identity is read in a separate run with its own default time limit. A run that fails
    // leaves its identity absent, which refuses the update only when `packaged` is set.
    const SigningIdentities identities{codesign_authority(current_bundle),
                                       codesign_authority(staged_bundle), manifest_authority};
    if (const auto refusal = identity_refusal(identities, packaged)) throw UpdateError(*refusal);
}

}  // namespace velanto
