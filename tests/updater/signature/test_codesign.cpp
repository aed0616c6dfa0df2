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

    const fs::path hanging = signed_by("Hang.app", "X");
    put(hanging / "codesign.hang", "");
    EXPECT_EQ(codesign_authority(hanging, SHORT_TIMEOUT_S), std::nullopt);

    fs::remove(tools.dir() / "codesign");  // this system has none of its own
    EXPECT_EQ(codesign_authority(signed_by("S2.app", "Y")), std::nullopt);
}

TEST_F(CodesignTest, AFailedVerificationShowsTheToolsTextCutTo200Characters) {
    StandInTools tools;
    tools.add_codesign();
    EXPECT_NO_THROW(verify_codesign(bundle("Good.app")));

    std::string chinese;
    for (int i = 0; i < 150; ++i) chinese += "签名";  // 300 characters, 900 bytes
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
        EXPECT_TRUE(std::string(e.what()).starts_with("签名校验无法执行: ")) << e.what();
    }

    fs::remove(tools.dir() / "codesign");
    try {
        verify_codesign(bundle("Any.app"));
        ADD_FAILURE() << "a tool that cannot start passed";
    } catch (const UpdateError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("签名校验无法执行: ")) << e.what();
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
            EXPECT_NO_THROW(check_codesign_compat(c.current, c.staged, c.manifest));
            continue;
        }
        try {
            check_codesign_compat(c.current, c.staged, c.manifest);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("签名身份不一致（") + c.detail + "），为避免辅助功能授权失效已取消更新");
        }
    }
}

}  // namespace
