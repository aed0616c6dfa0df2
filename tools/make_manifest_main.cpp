// velanto-make-manifest: the update manifest of a release, from its version, notes and package
// files. Each package's digest and size are computed here, and the result passes the agent's own
// manifest validation before it is printed, so a published manifest is never one that every
// agent would refuse.
#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/json/json.h"
#include "agent/updater/fetch/download.h"
#include "agent/updater/fetch/manifest.h"
#include "command_line.h"

using namespace velanto;

namespace {

const char ABOUT[] =
    "Prints the update manifest of a release on standard output (JSON, UTF-8):\n"
    "  velanto-make-manifest --version VERSION [--notes TEXT | --notes-file FILE]\n"
    "                        [--codesign-authority TEXT] --asset KEY=FILE...\n"
    "Each package's name, SHA-256 and size go into the manifest; the file is published under\n"
    "that name next to manifest.json. On standard error it prints the minisign command line\n"
    "that signs the manifest with the publisher's key; publish manifest.json.minisig beside\n"
    "manifest.json before the manifest goes live (docs/packaging.md).\n"
    "-v, or --version alone, prints this program's version.\n"
    "Exits 2 on a wrong command line, 1 when the manifest cannot be made; nothing is printed\n"
    "then.";

std::optional<tools::OptionList> parse_command_line(const QStringList& arguments) {
    tools::CommandLine line(QString::fromUtf8(ABOUT));
    line.option("version", "VERSION", "The release's version (dotted decimal, as 1.2.0).");
    line.option("notes", "TEXT", "The release notes the agent shows.");
    line.option("notes-file", "FILE", "The release notes from FILE (UTF-8).");
    line.option("codesign-authority", "TEXT",
                "The signing identity declared for every macOS package (the Authority of "
                "codesign -dvv).");
    line.option("asset", "KEY=FILE",
                "A package file for a platform key (windows-x64, windows-arm64, macos-arm64, "
                "macos-x86_64, linux-x86_64, linux-arm64); repeatable.");
    return line.parse(arguments);
}

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The systems agents run on, named as they name themselves.
constexpr std::pair<const char*, const char*> AGENT_SYSTEMS[] = {
    {"win32", "AMD64"}, {"win32", "ARM64"},   {"darwin", "x86_64"},
    {"darwin", "arm64"}, {"linux", "x86_64"}, {"linux", "aarch64"}};

// The keys agents ask for, made by the agent's own mapping.
std::set<std::string> agent_platform_keys() {
    std::set<std::string> keys;
    for (const auto& [plat, machine] : AGENT_SYSTEMS) keys.insert(*platform_key(plat, machine));
    return keys;
}

std::string known_keys_text() {
    std::string text;
    for (const auto& key : agent_platform_keys()) text += (text.empty() ? "" : ", ") + key;
    return text;
}

// A Windows package is the program itself, a macOS or Linux package a gzip archive: a file swapped
// between the two would be refused by every agent only after its download.
void check_package_kind(const std::string& key, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[2] = {};
    in.read(head, 2);
    const std::string magic(head, 2);
    if (key.starts_with("windows-") && magic != "MZ")
        throw Failure(file.string() + " is not a Windows program (" + key + ")");
    if ((key.starts_with("macos-") || key.starts_with("linux-")) && magic != "\x1f\x8b")
        throw Failure(file.string() + " is not a gzip archive (" + key + ")");
}

Json asset_entry(const std::string& key, const std::filesystem::path& file,
                 const std::string& codesign_authority) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        throw Failure(file.string() + " is not a file");
    check_package_kind(key, file);
    Json entry = Json::object();
    entry["asset"] = file.filename().string();
    entry["sha256"] = hash_file(file);
    entry["size"] = static_cast<std::int64_t>(std::filesystem::file_size(file));
    if (key.starts_with("macos-") && !codesign_authority.empty())
        entry["codesign_authority"] = codesign_authority;
    return entry;
}

// The file's text without the line ends that editors leave at its end.
std::string read_notes_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure("cannot read " + file.string());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (text.ends_with('\n') || text.ends_with('\r')) text.pop_back();
    return text;
}

Json make_manifest(const tools::OptionList& options) {
    std::string version, codesign_authority;
    std::optional<std::string> notes;
    std::vector<std::pair<std::string, std::filesystem::path>> assets;
    for (const auto& [name, value] : options) {
        if (name == "--version") {
            version = value;
        } else if (name == "--notes" || name == "--notes-file") {
            if (notes) throw tools::UsageError("give --notes or --notes-file once");
            notes = name == "--notes" ? value : read_notes_file(value);
        } else if (name == "--codesign-authority") {
            codesign_authority = value;
        } else if (name == "--asset") {
            const auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
                throw tools::UsageError("--asset needs KEY=FILE");
            assets.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        }
    }
    if (version.empty() || assets.empty())
        throw tools::UsageError("--version and at least one --asset are required");
    // Agents treat anything else as a development build and never update to it.
    if (!ver_tuple(version)) throw Failure("not a release version: " + version);

    const auto known = agent_platform_keys();
    Json manifest = Json::object();
    manifest["schema"] = 1;
    manifest["version"] = version;
    if (notes) manifest["notes"] = *notes;
    manifest["assets"] = Json::object();
    bool declared = false;
    for (const auto& [key, file] : assets) {
        if (!known.contains(key))
            throw Failure("unknown platform key " + key + " (known: " + known_keys_text() + ")");
        if (manifest["assets"].contains(key)) throw Failure("two packages for " + key);
        manifest["assets"][key] = asset_entry(key, file, codesign_authority);
        declared = declared || key.starts_with("macos-");
    }
    if (!codesign_authority.empty() && !declared)
        throw tools::UsageError("--codesign-authority needs a macos-* package");
    return validate_manifest(manifest);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        const auto options = parse_command_line(QCoreApplication::arguments());
        if (!options) return 0;
        const Json manifest = make_manifest(*options);
        // For people and servers alike: indented, UTF-8 as it is.
        const std::string text = manifest.dump(2) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (std::fflush(stdout) != 0) return 1;
        // Agents built with a publisher key take only a signed manifest, and only when its
        // trusted comment holds the signing time: minisign's default comment does.
        std::fprintf(stderr,
                     "sign it before it goes live, anew at every publication (writes "
                     "manifest.json.minisig; -s names the publisher's secret key, default "
                     "~/.minisign/minisign.key):\n"
                     "  minisign -S -s ~/.minisign/minisign.key -m manifest.json\n");
        return 0;
    } catch (const tools::UsageError& e) {
        std::fprintf(stderr, "velanto-make-manifest: %s (--help lists the options)\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velanto-make-manifest: %s\n", e.what());
    }
    return 1;
}
