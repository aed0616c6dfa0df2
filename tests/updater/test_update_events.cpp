// The updater's event records exactly as users' scripts and checks read them.
#include <gtest/gtest.h>

#include "agent/updater/update_events.h"

using namespace velanto;

// The table pairs event values with the exact text of their JSON record; the loop turns each value
// into JSON with to_json and compares the dumped string. Because text is compared, key order,
// nulls and absent keys count as much as values, so a renamed, moved or added key fails here. An
// optional part is left out of some records and written as null in others.
TEST(UpdateEvents, EachKindWritesItsRecord) {
    // Both packages carry the digest "ab12", so a record that let it through would differ from its
    // expected text. plain_ready lacks notes and authority, which appear as "" and null, not as
    // missing keys.
    const UpdateReady signed_ready{"1.2.0", "修复", "/u/pkg.zip", "Velanto Publisher T1", "ab12"};
    const UpdateReady plain_ready{"1.2.0", "", "/u/pkg.exe", std::nullopt, "ab12"};
    const struct {
        UpdateEvent event;
        const char* json;
    } cases[] = {
        {UpdateNone{true, "当前已是最新版本 v1.1.1"}, R"({"event":"update_none","manual":true,"message":"当前已是最新版本 v1.1.1"})"},
        {UpdateAvailable{"1.2.0", "修复", true},
         R"({"event":"update_available","version":"1.2.0","notes":"修复","downloaded":false,"waiting":true})"},
        // A package found verified carries where it lies instead of the wait; never its digest.
        {UpdateAvailable{"1.2.0", "修复", false, signed_ready},
         R"({"event":"update_available","version":"1.2.0","notes":"修复","downloaded":true,"path":"/u/pkg.zip",)"
         R"("codesign_authority":"Velanto Publisher T1"})"},
        {UpdateProgress{"1.2.0", 42}, R"({"event":"update_progress","version":"1.2.0","percent":42})"},
        {UpdateDownloaded{13, plain_ready},
         R"({"event":"update_downloaded","size":13,"version":"1.2.0","notes":"","path":"/u/pkg.exe",)"
         R"("codesign_authority":null})"},
        {UpdateFailed{false, "下载超时"}, R"({"event":"update_failed","manual":false,"message":"下载超时"})"},
        {UpdateFailed{true, "发现新版本 v1.2.0，但当前平台没有自动更新包，请手动下载安装", "1.2.0"},
         R"({"event":"update_failed","manual":true,"message":"发现新版本 v1.2.0，但当前平台没有自动更新包，请手动下载安装",)"
         R"("version":"1.2.0"})"},
        {UpdateFailed{true, "更新失败：磁盘已满", std::nullopt, plain_ready},
         R"({"event":"update_failed","manual":true,"message":"更新失败：磁盘已满","ready":{"version":"1.2.0",)"
         R"("notes":"","path":"/u/pkg.exe","codesign_authority":null}})"},
        {UpdateApplying{"1.2.0"}, R"({"event":"update_applying","version":"1.2.0"})"},
        {UpdateApplying{"1.0.0", true}, R"({"event":"update_applying","version":"1.0.0","rollback":true})"},
        {UpdateStale{1700000000, 40, "旧"},
         R"({"event":"update_stale","signed_at_s":1700000000,"age_days":40,"message":"旧"})"},
    };
    // EXPECT lets the loop go on, so one run shows every record that differs.
    for (const auto& c : cases) EXPECT_EQ(to_json(c.event).dump(), c.json);
}
