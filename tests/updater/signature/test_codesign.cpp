// Signing identities and signatures through a stand-in `codesign` first on PATH.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/updater/signature/codesign.h"
#include "agent/updater/update_error.h"
#include "support/stand_ins.h"

using namespace velanto;
using namespace velanto::fixture;
namespace fs = std::filesystem;

namespace {

constexpr double SHORT_TIMEOUT_S = 0.3;

TEST(ParseAuthority, TheFirstAuthorityLineWithAValueTrimmed) {
    // The match is case-sensitive and begins at the first column, so an indented line does not
    // count. A line without a value is passed over for the next one: after "Authority=", the line
    // "Authority=  Dev 开发者 \r" gives "Dev 开发者", its carriage return trimmed along with the blanks.
    const struct {
        std::optional<std::string> err;
        std::optional<std::string> identity;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"Executable=/A.app/Contents/MacOS/a\nIdentifier=com.velanto.agent\n"
         "Authority=Developer ID Application: Velanto (AB12)\nAuthority=Developer ID CA\n",
         "Developer ID Application: Velanto (AB12)"},
        {"Authority=\nAuthority=  Dev 开发者 \r\n", "Dev 开发者"},
        {" Authority=indented\nSignature=adhoc\n", std::nullopt},
        {"authority=lower case", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_authority(c.err), c.identity) << c.err.value_or("(absent)");
}

// Bundles in a temporary directory, answered for by the stand-in codesign.
class CodesignTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }

    // A bundle here is just a directory whose name ends in .app. One without further files stands
    // for an unsigned application that passes verification.
    fs::path bundle(const std::string& name) const {
        const fs::path path = fs::path(tmp_.path().toStdString()) / name;
        fs::create_directories(path);
        return path;
    }
    static void put(const fs::path& at, const std::string& content) {
        std::ofstream(at, std::ios::binary | std::ios::trunc) << content;
    }
    fs::path signed_by(const std::string& name, const std::string& identity) const {
        const fs::path path = bundle(name);
        // Two Authority lines, as for a real certificate chain: the signer comes first and is the
        // identity, and the root after it must be ignored.
        put(path / "codesign.dvv", "Executable=" + path.string() + "\nAuthority=" + identity +
                                       "\nAuthority=Apple Root CA\n");
        return path;
    }

    QTemporaryDir tmp_;
};

TEST_F(CodesignTest, AnIdentityIsAbsentWhenNoneIsPrintedOrTheToolFailsToAnswer) {
    StandInTools tools;
    tools.add_codesign();
    EXPECT_EQ(codesign_authority(signed_by("S.app", "Developer ID Application: V (1)")),
              "Developer ID Application: V (1)");
    EXPECT_EQ(codesign_authority(bundle("Unsigned.app")), std::nullopt);

    // This bundle has an identity to print, so its absence below can be due to the time-out alone.
    const fs::path hanging = signed_by("Hang.app", "X");
    put(hanging / "codesign.hang", "");
    EXPECT_EQ(codesign_authority(hanging, SHORT_TIMEOUT_S), std::nullopt);

    fs::remove(tools.dir() / "codesign");  // this system has none of its own
    // Signed as well, so that the missing tool is what leaves the identity absent.
    EXPECT_EQ(codesign_authority(signed_by("S2.app", "Y")), std::nullopt);
}

TEST_F(CodesignTest, AFailedVerificationShowsTheToolsTextCutTo200Characters) {
    StandInTools tools;
    tools.add_codesign();
    EXPECT_NO_THROW(verify_codesign(bundle("Good.app")));

    std::string chinese;
    for (int i = 0; i < 150; ++i) chinese += "签名";  // 300 characters, 900 bytes
    // The cut counts characters, not bytes: 200 characters of 3 bytes are the 600 bytes expected,
    // while a cut after 200 bytes would split a character. Standard output is used only when the
    // error output is empty; one of white space still takes precedence and is then trimmed to
    // nothing.
    const struct {
        const char* label;
        std::string out, err;
        std::string detail;
    } cases[] = {
        {"long error output", "ignored", "  \n" + chinese + "\n", chinese.substr(0, 600)},
        {"standard output when the error output is empty", " only out \n", "", "only out"},
        {"white space only in the error output", "ignored", " \n\t", ""},
        {"nothing at all", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The label gives each case a bundle of its own, so no answer file is left over from the
        // case before, and puts blanks into the path handed to the tool.
        const fs::path app = bundle(std::string("Bad ") + c.label + ".app");
        put(app / "verify.exit", "3");
        put(app / "verify.out", c.out);
        put(app / "verify.err", c.err);
        try {
            verify_codesign(app);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& e) {
            EXPECT_EQ(std::string(e.what()), "待装应用签名校验未通过: " + c.detail);
        }
    }
}

TEST_F(CodesignTest, AVerificationThatCannotRunSaysSo) {
    StandInTools tools;
    tools.add_codesign();
    const fs::path hanging = bundle("Hang.app");
    put(hanging / "codesign.hang", "");
    try {
        verify_codesign(hanging, SHORT_TIMEOUT_S);
        ADD_FAILURE() << "a hanging tool passed";
    } catch (const UpdateError& e) {
        // A prefix different from that of a failed verification, so a tool that gave no verdict is
        // not mistaken for one that rejected the signature. Both still end in an UpdateError.
        EXPECT_TRUE(std::string(e.what()).starts_with("签名校验无法执行: ")) << e.what();
    }

    fs::remove(tools.dir() / "codesign");
    try {
        verify_codesign(bundle("Any.app"));
        ADD_FAILURE() << "a tool that cannot start passed";
    } catch (const UpdateError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("签名校验无法执行: ")) << e.what();
        // Some reason must follow the prefix. Its wording is left open.
        EXPECT_GT(std::string(e.what()).size(), std::string("签名校验无法执行: ").size());
    }
}

TEST_F(CodesignTest, KnownIdentitiesMustAgreeAndFewerThanTwoCompareNothing) {
    StandInTools tools;
    tools.add_codesign();
    const fs::path a = signed_by("A.app", "Dev A");
    const fs::path a2 = signed_by("A2.app", "Dev A");
    const fs::path b = signed_by("B.app", "Dev B");
    const fs::path none = bundle("Unsigned.app");
    // Of the three identities, those that are known must be equal. With both bundles unsigned,
    // "Dev C" stands alone and passes; with current "Dev A" and an unsigned staged bundle, the
    // same "Dev C" contradicts it. The refusal lists just the known ones, in the order current,
    // staged, manifest.
    const struct {
        fs::path current, staged;
        std::optional<std::string> manifest;
        const char* detail;  // empty: passes
    } cases[] = {
        {a, a2, std::nullopt, ""},
        {a, a2, "Dev A", ""},
        {a, a2, "", ""},
        {a, none, std::nullopt, ""},
        {none, none, "Dev C", ""},
        {none, b, "Dev B", ""},
        {a, b, std::nullopt, "当前版本=Dev A；待装版本=Dev B"},
        {a, a2, "Dev C", "当前版本=Dev A；待装版本=Dev A；清单声明=Dev C"},
        {none, b, "Dev C", "待装版本=Dev B；清单声明=Dev C"},
        {a, none, "Dev C", "当前版本=Dev A；清单声明=Dev C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current.filename().string() + " " + c.staged.filename().string() + " " +
                     c.manifest.value_or("(none)"));
        if (std::string(c.detail).empty()) {
            // The last argument is false, a run that is not packaged, so missing identities are
            // tolerated here. IdentityRefusal covers the stricter rule.
            EXPECT_NO_THROW(check_codesign_compat(c.current, c.staged, c.manifest, false));
            continue;
        }
        try {
            check_codesign_compat(c.current, c.staged, c.manifest, false);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("签名身份不一致（") + c.detail + "），为避免辅助功能授权失效已取消更新");
        }
    }
}

}  // namespace

namespace {

// The packaged application demands both bundles' identities; a development run compares only
// what is known.
TEST(IdentityRefusal, ThePackagedApplicationDemandsBothIdentities) {
    constexpr char NO_CURRENT[] = "无法读取当前版本的签名身份，为安全起见已取消更新";
    constexpr char NO_STAGED[] = "待装版本没有签名身份（未签名或临时签名），为安全起见已取消更新";
    const std::optional<std::string> none;
    const std::optional<std::string> a = "Dev A";
    const std::optional<std::string> b = "Dev B";
    const std::optional<std::string> empty = "";
    // An empty identity counts as a missing one. The current version is checked before the staged
    // one, so with both missing the refusal names the current. The manifest may be silent even in
    // a packaged application, but if it names an identity, that must agree as well.
    const struct {
        SigningIdentities identities;
        bool packaged;
        std::optional<std::string> refusal;
    } cases[] = {
        {{a, a, none}, true, std::nullopt},
        {{a, a, a}, true, std::nullopt},
        {{a, a, empty}, true, std::nullopt},
        {{a, none, none}, true, NO_STAGED},
        {{a, empty, a}, true, NO_STAGED},
        {{none, a, a}, true, NO_CURRENT},
        {{empty, a, none}, true, NO_CURRENT},
        {{none, none, none}, true, NO_CURRENT},
        {{a, b, none}, true, "签名身份不一致（当前版本=Dev A；待装版本=Dev B），为避免辅助功能授权失效已取消更新"},
        {{a, a, b}, true, "签名身份不一致（当前版本=Dev A；待装版本=Dev A；清单声明=Dev B），为避免辅助功能授权失效已取消更新"},
        {{a, none, none}, false, std::nullopt},
        {{none, a, none}, false, std::nullopt},
        {{none, none, b}, false, std::nullopt},
        {{a, b, none}, false, "签名身份不一致（当前版本=Dev A；待装版本=Dev B），为避免辅助功能授权失效已取消更新"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identities.current.value_or("(none)") + " " +
                     c.identities.staged.value_or("(none)") + " " +
                     c.identities.manifest.value_or("(none)") + (c.packaged ? " packaged" : ""));
        // The function returns its refusal as text, with nullopt for acceptance, so the rule can
        // be tested without bundles or a tool.
        EXPECT_EQ(identity_refusal(c.identities, c.packaged), c.refusal);
    }
}

TEST_F(CodesignTest, TheStagedBundleMustSatisfyThePublishersRequirement) {
    constexpr char TEAM[] = "AB12CD34EF";
    // Compared word for word because codesign parses this text itself. The conditions are joined
    // by `and`: the right team in the leaf certificate is not enough unless the chain also leads
    // to Apple.
    EXPECT_EQ(publisher_requirement(TEAM),
              "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
              "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate "
              "leaf[subject.OU] = \"AB12CD34EF\"");
    StandInTools tools;
    tools.add_codesign();
    const fs::path ours = bundle("Ours.app");
    put(ours / "codesign.team", TEAM);
    EXPECT_NO_THROW(verify_publisher(ours, TEAM));
    // The leading equals sign tells codesign that the requirement itself follows, not the name of
    // a file holding it. The log is compared whole, so one call must have made exactly one entry.
    EXPECT_EQ(read_file(tools.dir() / "requirements.log"), "=" + publisher_requirement(TEAM) + "\n");

    const fs::path theirs = bundle("Theirs.app");
    put(theirs / "codesign.team", "ZZ99ZZ99ZZ");
    try {
        verify_publisher(theirs, TEAM);
        ADD_FAILURE() << "accepted another team";
    } catch (const UpdateError& e) {
        // The tool's own words follow the refusal, so the user sees both the team expected and the
        // bundle that failed.
        EXPECT_EQ(std::string(e.what()), "待装应用不是发布方（团队 AB12CD34EF）签名的版本: " +
                                             theirs.string() +
                                             ": test-requirement: code failed to satisfy "
                                             "specified code requirement(s)");
    }
    try {
        verify_publisher(ours, "");
        ADD_FAILURE() << "accepted without a team";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "本程序未配置发布方团队标识，无法校验待装应用，请手动下载安装新版本");
    }
}

// `codesign` is the system's, whatever PATH holds.
TEST_F(CodesignTest, TheToolIsNeverLookedUpOnPath) {
    StandInTools tools;
    tools.add_codesign();
    const fs::path signed_bundle = signed_by("S.app", "Dev A");
    EXPECT_EQ(codesign_authority(signed_bundle), "Dev A");
    override_codesign_tool(std::nullopt);  // the stand-in stays first on PATH
    // With a real tool in place the calls below would run that one, and the results would depend
    // on the system.
    if (fs::exists(CODESIGN_TOOL)) GTEST_SKIP() << "this system has its own codesign";
    EXPECT_EQ(codesign_authority(signed_bundle), std::nullopt);
    try {
        verify_codesign(signed_bundle);
        ADD_FAILURE() << "ran the stand-in found on PATH";
    } catch (const UpdateError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("签名校验无法执行: ")) << e.what();
    }
}

}  // namespace
