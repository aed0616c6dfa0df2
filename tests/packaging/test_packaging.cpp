// The release packaging: the macOS bundle's Info.plist as the build writes it (read as a
// property list), and the manifest maker as a real child process whose manifest the agent's own
// download accepts from the loopback room server.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/updater/fetch/download.h"
#include "agent/updater/fetch/manifest.h"
#include "agent/updater/fetch/signed_manifest.h"
#include "agent/updater/process/child_process.h"
#include "roomserver/roomserver.h"
#include "support/files.h"
#include "support/minisign_tool.h"
#include "support/release.h"

// The manifest maker is built where the tools are (POSIX systems).
#ifndef VELANTO_MAKE_MANIFEST
#define VELANTO_MAKE_MANIFEST ""
#endif

using namespace velanto;
using velanto::roomserver::RoomServer;
using velanto::fixture::make_minisign_keys;
using velanto::fixture::MinisignKeys;
using velanto::fixture::run_minisign;
using velanto::fixture::sha256_hex;
using velanto::fixture::write_file;
namespace fs = std::filesystem;

namespace {

QString read_text(const QString& path) {
    // A file that cannot be opened gives a null string. read_plist then reports that there is no
    // plist element, and usage_in_strings finds no match.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The top dictionary of a property list: key -> its string, or "true"/"false". Fails the test
// on anything a plist reader would refuse, and on a key given twice.
std::map<QString, QString> read_plist(const QString& path) {
    std::map<QString, QString> out;
    QXmlStreamReader xml(read_text(path));
    EXPECT_TRUE(xml.readNextStartElement() && xml.name() == u"plist") << "no <plist>";
    EXPECT_TRUE(xml.readNextStartElement() && xml.name() == u"dict") << "no top <dict>";
    // Returns false at the end tag of the dictionary, which ends the loop. This works because each
    // round consumes one key and one value element completely, end tags included.
    while (xml.readNextStartElement()) {
        EXPECT_EQ(xml.name(), u"key");
        const QString key = xml.readElementText();
        EXPECT_TRUE(xml.readNextStartElement()) << "no value for " << key.toStdString();
        // Copied with toString() because the reader's name() changes as soon as it moves on.
        const QString kind = xml.name().toString();
        // A string's value is its text. For any other type the element's name is the value, so an
        // empty true element is stored as "true".
        const QString value = kind == "string" ? xml.readElementText() : kind;
        // readElementText() has already moved a string to its end tag; other elements must be
        // brought there too, or the next round would start inside them.
        if (kind != "string") xml.skipCurrentElement();
        // emplace keeps the first value and returns false for a repeated key, which turns the
        // duplicate into a test failure.
        EXPECT_TRUE(out.emplace(key, value).second) << key.toStdString() << " twice";
    }
    while (!xml.atEnd()) xml.readNext();
    // Asked only after reading to the end of the document, so that malformed XML behind the
    // dictionary is noticed too. An error also ends that reading, since atEnd() is then true.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return out;
}

// The value of "NSAccessibilityUsageDescription" in an InfoPlist.strings file.
QString usage_in_strings(const QString& path) {
    // The multiline option lets ^ and $ match at each line of the file. The value may hold neither
    // a quote nor a backslash, so a text with escapes does not match and comes back empty.
    static const QRegularExpression line(
        R"re(^"NSAccessibilityUsageDescription" = "([^"\\]*)";$)re",
        QRegularExpression::MultilineOption);
    return line.match(read_text(path)).captured(1);
}

TEST(BundleInfo, NamesTheBundleItsExecutableVersionAndTheAccessibilityUse) {
    const QString dir = VELANTO_BUNDLE_INFO_DIR;
    const auto plist = read_plist(dir + "/Info.plist");
    const std::map<QString, QString> expected = {
        // The system keeps the accessibility permission under this identifier.
        {"CFBundleIdentifier", "com.velanto.agent"},
        // An update installs only a bundle whose executable has the running one's name.
        {"CFBundleExecutable", "Velanto"},
        {"CFBundleName", "Velanto"},
        {"CFBundlePackageType", "APPL"},
        {"CFBundleIconFile", "velanto.icns"},
        {"CFBundleShortVersionString", "9.8.7"},
        {"CFBundleVersion", "9.8.7"},
        {"LSMinimumSystemVersion", VELANTO_MIN_SYSTEM},
        {"NSHighResolutionCapable", "true"},
    };
    // Only the listed keys are compared; the property list may hold others. The ASSERT comes first
    // because at() throws for a missing key.
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(plist.contains(key)) << key.toStdString();
        EXPECT_EQ(plist.at(key), value) << key.toStdString();
    }
    const QString usage = plist.at("NSAccessibilityUsageDescription");
    // The text must name both the accessibility permission and the space key; its exact wording is
    // left free. The simplified Chinese translation has to equal it, while the English one is
    // checked for the matching two words.
    EXPECT_TRUE(usage.contains("辅助功能") && usage.contains("空格")) << usage.toStdString();
    // The development region's text and the two translations of it.
    EXPECT_EQ(usage_in_strings(dir + "/zh-Hans.lproj/InfoPlist.strings"), usage);
    const QString english = usage_in_strings(dir + "/en.lproj/InfoPlist.strings");
    EXPECT_TRUE(english.contains("Accessibility") && english.contains("Space"))
        << english.toStdString();
}

struct ToolRun {
    // Stays -1 when the tool did not finish normally, a value that none of the tests expects.
    int status = -1;
    std::string out;
    std::string err;
};

// Through our own child layer: QProcess's way of starting children leaves the race checker
// reporting races in whatever runs next in the test.
ToolRun make_manifest(const QStringList& args) {
    ChildSpec request;
    request.argv = {VELANTO_MAKE_MANIFEST};
    for (const QString& arg : args) request.argv.push_back(arg.toStdString());
    // The two streams are captured apart: the manifest is expected on standard output alone, while
    // messages and the signing command go to standard error.
    request.output = ChildOutput::Capture;
    const ChildResult result = run_child(request, 30);
    ToolRun run;
    // A timeout or a negative exit code returns the untouched ToolRun, so the caller's check of
    // the status fails and no partial output is compared.
    if (result.timed_out || result.exit_code < 0) return run;
    run.status = result.exit_code;
    run.out = result.out;
    run.err = result.err;
    return run;
}

class MakeManifest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test tries to start a tool
        // that was not built.
        if (!*VELANTO_MAKE_MANIFEST) GTEST_SKIP() << "tools not built";
        ASSERT_TRUE(tmp_.isValid());
        // A directory below the temporary one, because everything in it is offered by the room
        // server. The signing keys and the downloads are kept beside it, outside what is served.
        served_ = fs::path(tmp_.path().toStdString()) / "served";
        fs::create_directories(served_);
        write_file(served_ / "velanto_agent-1.2.0.exe", WINDOWS);
        write_file(served_ / "velanto-agent-1.2.0-macos-arm64.tar.gz", MACOS);
    }
    QString served(const std::string& name) const {
        return QString::fromStdString((served_ / name).string());
    }

    // A Windows program and a gzip archive in their first bytes; the rest tells them apart.
    const std::string WINDOWS = std::string("MZ") + std::string(700, '\x90') + "程序";
    // The header's last byte is zero, so its length of 4 is given explicitly; as a plain C string
    // it would end after three bytes. The whole is 304 bytes, and WINDOWS is 708, its two Chinese
    // characters taking three bytes each in UTF-8.
    const std::string MACOS = std::string("\x1f\x8b\x08\x00", 4) + std::string(300, 'a');

    QTemporaryDir tmp_;
    fs::path served_;
};

TEST_F(MakeManifest, DescribesEachPackageSoThatTheAgentDownloadsAndVerifiesIt) {
    // The packages are passed in both spellings of the option, as a separate word and joined with
    // "=". The signing authority is given once for the run and must appear in the macOS entry
    // only.
    const ToolRun run =
        make_manifest({"--version", "1.2.0", "--notes", "修复倒计时显示", "--codesign-authority",
                       "Developer ID Application: Velanto Ltd (AB12CD34EF)", "--asset",
                       "windows-x64=" + served("velanto_agent-1.2.0.exe"),
                       "--asset=macos-arm64=" + served("velanto-agent-1.2.0-macos-arm64.tar.gz")});
    ASSERT_EQ(run.status, 0) << run.err;
    // The parser throws on anything besides one JSON value, so this also shows that the tool mixes
    // no messages into its output.
    const Json manifest = Json::parse(run.out);
    EXPECT_NO_THROW(validate_manifest(manifest));
    const Json expected = {
        {"schema", 1},
        {"version", "1.2.0"},
        {"notes", "修复倒计时显示"},
        {"assets",
         {{"windows-x64",
           {{"asset", "velanto_agent-1.2.0.exe"},
            {"sha256", sha256_hex(WINDOWS)},
            {"size", WINDOWS.size()}}},
          {"macos-arm64",
           {{"asset", "velanto-agent-1.2.0-macos-arm64.tar.gz"},
            {"sha256", sha256_hex(MACOS)},
            {"size", MACOS.size()},
            {"codesign_authority", "Developer ID Application: Velanto Ltd (AB12CD34EF)"}}}}}};
    EXPECT_EQ(manifest, expected) << manifest.dump(2);
    EXPECT_NE(run.out.find("修复倒计时显示"), std::string::npos) << "UTF-8 written as it is";

    // Published as it stands next to its packages, the agent's download takes each package.
    write_file(served_ / "manifest.json", run.out);
    RoomServer::Options options;
    options.updates_dir = served_;
    RoomServer server(options);
    const fs::path dest = fs::path(tmp_.path().toStdString()) / "updates";
    for (const auto& key : {"windows-x64", "macos-arm64"}) {
        const DownloadResult got =
            download_verified(server.http_url() + "/update/manifest.json", key, dest);
        EXPECT_EQ(got.version, "1.2.0");
        // The expected hash was computed from the bytes in memory, not taken from the tool's
        // manifest, so the tool and the download cannot agree on a wrong one.
        EXPECT_EQ(got.sha256, expected["assets"][key]["sha256"]);
        EXPECT_EQ(got.path.filename(), expected["assets"][key]["asset"].get<std::string>());
    }

    // The command line it prints signs the manifest so that a build with the key takes it.
    const auto at = run.err.find("minisign -S ");
    ASSERT_NE(at, std::string::npos) << run.err;
    std::vector<std::string> words;
    // Takes the command up to the end of its line. Without a line end the length is larger than
    // what remains, and substr stops at the end of the text.
    std::string line = run.err.substr(at, run.err.find('\n', at) - at);
    // Splits the command as a shell would for this simple form: spaces separate words, and a word
    // in single quotes may contain spaces. For example, minisign -S 'a b' gives three words, the
    // last being a b. Each branch moves i forward itself, so the loop header has no increment.
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == ' ') {
            ++i;
        } else if (line[i] == '\'') {
            const auto end = line.find('\'', i + 1);
            // Leaves out both quotes: with the opening one at 12 and the closing one at 16, three
            // characters are taken from 13.
            words.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            // The last word has no space after it, so find() returns npos; min turns that into the
            // end of the line, which also ends the loop.
            const auto end = std::min(line.find(' ', i), line.size());
            words.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    MinisignKeys keys;
    ASSERT_EQ(make_minisign_keys(served_.parent_path(), "publisher", keys), "");
    // The command names the publisher's key file and a manifest in the current directory. Words
    // that match these exactly are replaced with this test's own files, and all others, options
    // included, are run as printed.
    for (auto& w : words) {
        if (w == "~/.minisign/minisign.key") w = keys.sec.string();
        if (w == "manifest.json") w = (served_ / "manifest.json").string();
    }
    ASSERT_EQ(words.front(), "minisign");
    // run_minisign takes the arguments only, without the program's name.
    words.erase(words.begin());
    ASSERT_EQ(run_minisign(words), "");
    // The first request that is given a public key, so the signing above must be finished by now.
    // The server has been running since before the signature was made.
    const SignedManifest fetched =
        fetch_signed_manifest(server.http_url() + "/update/manifest.json", {keys.key});
    EXPECT_EQ(fetched.manifest, expected);
    ASSERT_TRUE(fetched.signature.has_value());
    // minisign's own comment, which carries the signing time.
    EXPECT_TRUE(fetched.signature->signed_at_s.has_value()) << fetched.signature->trusted_comment;
}

TEST_F(MakeManifest, NotesFromAFileWithoutTheirLastLineEnd) {
    // The notes end in \r\n and one more \n. All of that must go, while the line end between the
    // two lines stays.
    write_file(served_ / "notes.txt", "第一行\n第二行\r\n\n");
    const ToolRun run =
        make_manifest({"--version", "2.0", "--notes-file", served("notes.txt"), "--asset",
                       "windows-x64=" + served("velanto_agent-1.2.0.exe")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out)["notes"], "第一行\n第二行");
}

TEST_F(MakeManifest, RefusesAManifestThatAgentsWouldNotUseAndPrintsNothing) {
    // The name ends in .exe but there is no content, so a check by name alone would accept this
    // file.
    write_file(served_ / "empty.exe", "");
    const QString exe = served("velanto_agent-1.2.0.exe");
    const QString tgz = served("velanto-agent-1.2.0-macos-arm64.tar.gz");
    // says is a part of the expected message, not the whole. A case that leaves out status expects
    // 1, the refusal of a well-formed command line.
    const struct {
        const char* what;
        QStringList args;
        std::string says;
        int status = 1;  // 2: a wrong command line
    } cases[] = {
        {"development version",
         {"--version", "1.2.0-rc1", "--asset", "windows-x64=" + exe},
         "not a release version: 1.2.0-rc1"},
        {"key no agent asks for",
         {"--version", "1.2.0", "--asset", "windows-amd64=" + exe},
         "unknown platform key windows-amd64"},
        {"two packages for a key",
         {"--version", "1.2.0", "--asset", "windows-x64=" + exe, "--asset", "windows-x64=" + exe},
         "two packages for windows-x64"},
        {"missing file",
         {"--version", "1.2.0", "--asset", "windows-x64=" + exe + ".gone"},
         "is not a file"},
        {"empty file",
         {"--version", "1.2.0", "--asset", "windows-x64=" + served("empty.exe")},
         "is not a Windows program"},
        {"archive as the Windows program",
         {"--version", "1.2.0", "--asset", "windows-x64=" + tgz},
         "is not a Windows program (windows-x64)"},
        {"program as the macOS archive",
         {"--version", "1.2.0", "--asset", "macos-arm64=" + exe},
         "is not a gzip archive (macos-arm64)"},
        {"program as the Linux archive",
         {"--version", "1.2.0", "--asset", "linux-x86_64=" + exe},
         "is not a gzip archive (linux-x86_64)"},
        {"no package", {"--version", "1.2.0"}, "at least one --asset", 2},
        {"identity without a macOS package",
         {"--version", "1.2.0", "--codesign-authority", "X", "--asset", "windows-x64=" + exe},
         "--codesign-authority needs a macos-* package",
         2},
        {"notes twice", {"--version", "1.2.0", "--notes", "a", "--notes", "b"}, "once", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = make_manifest(c.args);
        EXPECT_EQ(run.status, c.status);
        // Whoever redirects the output into a manifest file must not get a part of one from a
        // refused run.
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

}  // namespace
