// The Windows MIDI sender's logic against a stand-in WinMM table: which device a name opens,
// how each message is handed over (short messages packed from the lowest byte up, show control as
// one long message), the system's error text in a failed send, and a device that vanished.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/actions/action.h"
#include "agent/actions/action_error.h"
#include "agent/actions/midi_output_winmm.h"

using namespace velanto;

namespace {

// WinMM answering as the test says. The table holds plain function pointers with the system's
// prototypes, so they reach the live instance through `current`.
struct FakeWinMm {
    // A device's position here is its WinMM number, so "USB MIDI 2" is number 2.
    std::vector<std::u16string> devices{u"Microsoft GS Wavetable Synth", u"USB MIDI 1", u"USB MIDI 2", u"灯光台"};
    std::uint32_t open_result = 0, send_result = 0;
    std::vector<std::uint32_t> opened, closed;
    std::vector<std::uint32_t> short_messages;
    std::vector<std::vector<std::uint8_t>> long_messages;

    // Set by the constructor and cleared by the destructor, so one instance may live at a time;
    // calling through API with none alive dereferences null.
    static inline FakeWinMm* current = nullptr;
    FakeWinMm() { current = this; }
    ~FakeWinMm() { current = nullptr; }
    // A copy would not register itself, yet its destructor would clear `current` under the
    // instance still in use.
    FakeWinMm(const FakeWinMm&) = delete;

    static std::uint32_t device_count() { return static_cast<std::uint32_t>(current->devices.size()); }
    static std::uint32_t device_name(std::uint32_t device, char16_t* name, std::uint32_t chars) {
        if (device >= current->devices.size()) return 2;  // MMSYSERR_BADDEVICEID
        // `copy` writes no terminator: the name's end must come from a buffer the caller has
        // zeroed, and `chars` must be at least 1.
        current->devices[device].copy(name, chars - 1);
        return 0;
    }
    static std::uint32_t open(void** handle, std::uint32_t device) {
        if (current->open_result) return current->open_result;
        // Recorded after the refusal check, so `opened` lists successful opens and a refused one
        // leaves the handle untouched.
        current->opened.push_back(device);
        *handle = reinterpret_cast<void*>(std::uintptr_t{device} + 0x100);
        return 0;
    }
    // The message is recorded even when `send_result` makes the call fail.
    static std::uint32_t short_message(void*, std::uint32_t message) {
        current->short_messages.push_back(message);
        return current->send_result;
    }
    static std::uint32_t long_message(void*, const std::uint8_t* bytes, std::uint32_t size) {
        // Copied, because the caller's bytes live no longer than the test's send() call.
        current->long_messages.emplace_back(bytes, bytes + size);
        return current->send_result;
    }
    static std::uint32_t close(void* handle) {
        // Undoes the offset added by open(): handle 0x102 is device 2. The offset keeps device 0
        // from getting a null handle.
        current->closed.push_back(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle) - 0x100));
        return 0;
    }
    static std::uint32_t error_text(std::uint32_t error, char16_t* text, std::uint32_t chars) {
        const std::u16string words = error == 4 ? u"指定的设备已被占用" : u"驱动程序不存在";
        words.copy(text, chars - 1);
        return 0;
    }
    static constexpr WinMidiApi API{&device_count, &device_name, &open, &short_message, &long_message, &close,
                                    &error_text};
};

// Gives null after a recorded failure, so the calling test decides whether to stop.
std::unique_ptr<MidiOutput> opened(const std::string& wanted) {
    MidiOpen result = open_winmm_output(FakeWinMm::API, wanted);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<MidiOutput>>(result))
        << wanted << ": " << (result.index() == 1 ? std::get<std::string>(result) : "");
    return result.index() == 0 ? std::move(std::get<0>(result)) : nullptr;
}

// Takes the text through the real parser and encoder; an error thrown by the output passes through
// to the test.
void send(MidiOutput& out, const std::string& action) {
    const auto bytes = midi_bytes(std::get<MidiAction>(read_action(action).action()));
    out.send(bytes.data(), bytes.size());
}

}  // namespace

TEST(WinMmMidi, ANameOpensItsDeviceAndEachMessageGoesAsTheSystemTakesIt) {
    FakeWinMm winmm;
    auto out = opened("usb midi 2");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->name(), "USB MIDI 2");
    EXPECT_EQ(winmm.opened, std::vector<std::uint32_t>{2});
    send(*out, "midi:x/note:10:60:100");
    send(*out, "midi:x/pc:1:5");
    send(*out, "midi:x/cc:16:7:127");
    send(*out, "midi:x/msc:1:lighting:go:1.5:2");
    // Status is the lowest byte and channels count from 0 on the wire: note 60 at 100 on channel
    // 10 is 0x99, 0x3c, 0x64, hence 0x00643c99. A program change has one data byte, so the byte
    // above it stays 0.
    EXPECT_EQ(winmm.short_messages, (std::vector<std::uint32_t>{0x00643c99, 0x000005c0, 0x007f07bf}));
    EXPECT_EQ(winmm.long_messages, (std::vector<std::vector<std::uint8_t>>{
                                       {0xf0, 0x7f, 0x01, 0x02, 0x01, 0x01, '1', '.', '5', 0x00, '2', 0xf7}}));
    EXPECT_TRUE(out->present());
    // Unplugged: the system no longer lists it; a send then fails with the system's words.
    winmm.devices.erase(winmm.devices.begin() + 2);
    // The erase moved 灯光台 down to number 2, so checking that number 2 still exists would not be
    // enough to notice the loss.
    EXPECT_FALSE(out->present());
    winmm.send_result = 6;  // MMSYSERR_NODRIVER
    try {
        send(*out, "midi:x/pc:1:5");
        ADD_FAILURE() << "a failed send throws";
    } catch (const ActionError& e) {
        EXPECT_STREQ(e.what(), "MIDI 端口「USB MIDI 2」发送失败: 系统错误 6: 驱动程序不存在");
    }
    // Destroying the output is what closes the device.
    out.reset();
    EXPECT_EQ(winmm.closed, std::vector<std::uint32_t>{2});
    EXPECT_TRUE(opened("灯光"));  // a Chinese device name, by its beginning
}

TEST(WinMmMidi, DevicesThatCannotBeOpenedSayWhy) {
    FakeWinMm winmm;
    struct Case {
        const char* wanted;
        std::uint32_t open_result;
        std::string reason;
    };
    const Case cases[] = {
        {"USB", 0, "MIDI 端口名「USB」不唯一，可指：「USB MIDI 1」、「USB MIDI 2」"},
        {"usb midi 1", 4, "无法打开 MIDI 端口「USB MIDI 1」: 系统错误 4: 指定的设备已被占用"},
        {"desk", 0, "没有 MIDI 输出端口「desk」，现有：「Microsoft GS Wavetable Synth」、「USB MIDI 1」、「USB MIDI 2」、「灯光台」"},
    };
    for (const Case& c : cases) {
        winmm.open_result = c.open_result;
        const MidiOpen result = open_winmm_output(FakeWinMm::API, c.wanted);
        // Fatal, since reading the reason out of a result that holds an output would throw.
        ASSERT_EQ(result.index(), 1u) << c.wanted;
        EXPECT_EQ(std::get<std::string>(result), c.reason);
    }
    winmm.devices.clear();
    EXPECT_EQ(std::get<std::string>(open_winmm_output(FakeWinMm::API, "desk")),
              "没有 MIDI 输出端口「desk」：系统中没有任何 MIDI 输出端口");
    // The first and third cases fail on the name, the second inside open() before it records
    // anything.
    EXPECT_TRUE(winmm.opened.empty());
}
