// The engine's event records and log lines exactly as users' scripts and checks read them.
#include <gtest/gtest.h>

#include "agent/engine/engine_events.h"
#include "agent/engine/engine_log.h"
#include "agent/log/shown_text.h"

using namespace velanto;

namespace {

// The records of both tests share these values, and all seven differ, so two stages swapped in the
// JSON would fail the comparison. They come out in this order as sleep_end, spin_from, wait_end,
// spin_gap, press_end, boosted and awake_cpus. The log line of a fired command shows none of them.
const FireStages STAGES{-1.5, -2.0, 0.004, 0.02, 0.3, true, 2};

}  // namespace

// Compares whole serialized strings, so key order, spacing and number form are all part of the
// contract. The expected keys are not alphabetical, so to_json has to keep the order in which it
// writes them. An absent value is treated per field: std::nullopt drops the code of an error and
// the foreground and detail of a fired command, but the command of a scheduled one becomes null.
// Integral doubles differ too: `at` 5.0 stays 5.0, while compensation 120.0 becomes 120.
TEST(EngineEvents, EachKindWritesItsRecord) {
    const struct {
        EngineEvent event;
        // Long records are split over adjacent raw literals, which the language joins into one
        // string, so no line break is expected in the output.
        const char* json;
    } cases[] = {
        {Connecting{"ws://h:8765/ws"}, R"({"event":"connecting","url":"ws://h:8765/ws"})"},
        {Connected{"AB12CD", 1700000000000.5}, R"({"event":"connected","room_code":"AB12CD","server_time":1700000000000.5})"},
        {Connected{"AB12CD", nullptr}, R"({"event":"connected","room_code":"AB12CD","server_time":null})"},
        {Disconnected{}, R"({"event":"disconnected"})"},
        {Reconnecting{8}, R"({"event":"reconnecting","delay_s":8})"},
        // A failure of our own has no code; the server's error keeps its values, null when absent.
        {EngineError{std::nullopt, "连接服务器超时"}, R"({"event":"error","message":"连接服务器超时"})"},
        {EngineError{"bad_command", "无效指令"}, R"({"event":"error","code":"bad_command","message":"无效指令"})"},
        {EngineError{nullptr, nullptr}, R"({"event":"error","code":null,"message":null})"},
        {ClockSample{-3.0, 0.4, "excellent", 7},
         R"({"event":"clock_sample","offset_ms":-3.0,"rtt_ms":0.4,"quality":"excellent","samples":7})"},
        // `at` keeps the server's form; compensation is an integer when integral.
        {CommandScheduled{"c1", "play", 1700000005000, 2500.25, 2499.9, -12.3, 120.0},
         R"({"event":"command_scheduled","command_id":"c1","command":"play","at":1700000005000,)"
         R"("local_fire":2500.25,"remaining_ms":2499.9,"offset_ms":-12.3,"compensation_ms":120})"},
        {CommandScheduled{"c2", std::nullopt, 5.0, 1.0, 0.0, 0.0, -7.5},
         R"({"event":"command_scheduled","command_id":"c2","command":null,"at":5.0,)"
         R"("local_fire":1.0,"remaining_ms":0.0,"offset_ms":0.0,"compensation_ms":-7.5})"},
        {CommandFired{"c1", "pause", 1700000005001, 1.0, "ok", STAGES, "", std::nullopt, std::nullopt},
         R"({"event":"command_fired","command_id":"c1","command":"pause","fired_at":1700000005001,"delta_ms":1.0,)"
         R"("status":"ok","stages":{"sleep_end":-1.5,"spin_from":-2.0,"wait_end":0.004,"spin_gap":0.02,)"
         R"("press_end":0.3,"boosted":true,"awake_cpus":2}})"},
        // With a target program: what was in front, and why nothing was pressed.
        {CommandFired{"c2", "play", 7, 0.5, "error", STAGES, "", "browser", "前台程序是 browser，不是目标程序 player，未按键"},
         R"({"event":"command_fired","command_id":"c2","command":"play","fired_at":7,"delta_ms":0.5,)"
         R"("status":"error","stages":{"sleep_end":-1.5,"spin_from":-2.0,"wait_end":0.004,"spin_gap":0.02,)"
         R"("press_end":0.3,"boosted":true,"awake_cpus":2},"foreground":"browser",)"
         R"("detail":"前台程序是 browser，不是目标程序 player，未按键"})"},
        {CommandCancelled{"c1"}, R"({"event":"command_cancelled","command_id":"c1"})"},
        {FireSkipped{"c1", "时钟未同步"}, R"({"event":"fire_skipped","command_id":"c1","reason":"时钟未同步"})"},
        {CompChanged{30.0}, R"({"event":"comp_changed","compensation_ms":30})"},
        {CompChanged{2.5}, R"({"event":"comp_changed","compensation_ms":2.5})"},
        {UpdatePushed{{{"version", "2.0.0"}}},
         R"({"event":"update_available","source":"server","manifest":{"version":"2.0.0"}})"},
    };
    // dump() yields a std::string, so this compares contents and not pointers. EXPECT_EQ does not
    // stop the loop, so one run reports each record that differs.
    for (const auto& c : cases) EXPECT_EQ(to_json(c.event).dump(), c.json);
}

// Command ids are cut to eight characters, not bytes: 0123456789ab shows as 01234567, and the ten
// Chinese characters keep their first eight. The level follows the kind of event, so a fired
// command with status error still logs at INFO. A foreground that is present but empty still
// prints its label, unlike std::nullopt. A pushed update is logged as its JSON record.
TEST(EngineEvents, EachKindHasItsLogLine) {
    // Must stay longer than SHOWN_TEXT_MAX_CHARS, or the two cases that use it would no longer
    // exercise the cut.
    const std::string huge(1000, 'z');
    // The suffix gives the full size before the cut, 1000 bytes here, not the number of characters
    // dropped.
    const std::string cut = std::string(SHOWN_TEXT_MAX_CHARS, 'z') + "…（已截断，共 1000 字节）";
    const struct {
        EngineEvent event;
        LogLevel level;
        // Owns its text, because the expectations containing `cut` are temporaries built at run
        // time and a const char* into them would dangle.
        std::string text;
    } cases[] = {
        {Connecting{"ws://h/ws"}, LogLevel::INFO, "正在连接 ws://h/ws ..."},
        {Connected{"AB12CD", 1700000000000}, LogLevel::INFO, "已加入房间 AB12CD，server_time=1700000000000"},
        {Connected{"AB12CD", nullptr}, LogLevel::INFO, "已加入房间 AB12CD，server_time=null"},
        {Disconnected{}, LogLevel::INFO, "连接已断开"},
        {Reconnecting{4}, LogLevel::INFO, "4 秒后重连..."},
        {EngineError{std::nullopt, "连接服务器超时"}, LogLevel::ERROR, "错误: code=null message=连接服务器超时"},
        {EngineError{"room_full", huge}, LogLevel::ERROR, "错误: code=room_full message=" + cut},
        {ClockSample{-3.0, 0.4, "good", 7}, LogLevel::DEBUG, "时钟采样 #7: 偏移=-3.0ms RTT=0.4ms 质量=good"},
        // `at` and compensation show no decimal point when integral, the others always one.
        {CommandScheduled{"0123456789ab", "play", 1700000005000.0, 0, 2500.0, -12.3, -5.0}, LogLevel::INFO,
         "收到指令 [play] #01234567 将于 2500.0ms 后触发 (at=1700000005000 偏移=-12.3ms 补偿=-5ms)"},
        {CommandScheduled{"c2", huge, 12.5, 0, 0.1, 0.0, 2.5}, LogLevel::INFO,
         "收到指令 [" + cut + "] #c2 将于 0.1ms 后触发 (at=12.5 偏移=0.0ms 补偿=2.5ms)"},
        {CommandFired{"甲乙丙丁戊己庚辛壬癸", "pause", 1, 0.4, "error", STAGES, "", std::nullopt, std::nullopt},
         LogLevel::INFO, "已触发 [pause] #甲乙丙丁戊己庚辛 偏差=0.4ms 状态=error"},
        {CommandFired{"c2", "play", 1, 0.4, "error", STAGES, "", "", "前台没有可识别的程序窗口，不是目标程序 player，未按键"},
         LogLevel::INFO, "已触发 [play] #c2 偏差=0.4ms 状态=error 前台= (前台没有可识别的程序窗口，不是目标程序 player，未按键)"},
        {CommandCancelled{"c1"}, LogLevel::INFO, "指令已取消 #c1"},
        {FireSkipped{"c1", "时钟未同步"}, LogLevel::WARNING, "触发跳过 #c1: 时钟未同步"},
        {CompChanged{30.0}, LogLevel::INFO, "补偿值更新为 30ms（来自主控端）"},
        {UpdatePushed{{{"version", "2.0.0"}}}, LogLevel::DEBUG,
         R"(事件: {"event":"update_available","source":"server","manifest":{"version":"2.0.0"}})"},
    };
    for (const auto& c : cases) {
        const EventLine line = event_line(c.event);
        EXPECT_EQ(line.text, c.text);
        // Two levels alone would not tell which case failed, so the expected text is added to the
        // message.
        EXPECT_EQ(line.level, c.level) << c.text;
    }
}
