/*
 * Lists the output devices, opens one by name and sends MIDI messages to it. Opening first lists
 * the ports, lets match_midi_port pick an index and uses that index as the device number. The
 * resulting output owns the handle until it is destroyed, and keeps the call table by reference,
 * so the table must outlive it. Listing and opening return a failure as text, whereas a failed
 * send throws ActionError.
 */
#include "agent/actions/midi_output_winmm.h"

#include <mutex>

#include "agent/actions/action_error.h"
#include "agent/text/utf16.h"

namespace velanto {

namespace {

std::string system_text(const WinMidiApi& api, std::uint32_t error) {
    char16_t text[MIDI_ERROR_CHARS] = {};
    std::string words;
    // A failed lookup leaves words empty, and the message then carries the number alone.
    if (api.error_text(error, text, MIDI_ERROR_CHARS) == 0) words = utf16_to_utf8(std::u16string_view(text));
    return "系统错误 " + std::to_string(error) + (words.empty() ? "" : ": " + words);
}

class WinMmOutput final : public MidiOutput {
public:
    WinMmOutput(const WinMidiApi& api, void* handle, std::string name)
        : api_(api), handle_(handle), name_(std::move(name)) {}
    ~WinMmOutput() override { api_.close(handle_); }

    void send(const std::uint8_t* bytes, std::size_t size) override {
        std::uint32_t result = 0;
        {
            std::lock_guard lock(mutex_);
            // The first byte picks the call, so a message needs at least one byte. 0xf0 starts a
            // system exclusive message, whose length varies and which cannot be packed into one
            // integer.
            if (bytes[0] == 0xf0) {
                result = api_.long_message(handle_, bytes, static_cast<std::uint32_t>(size));
            } else {
                // Status, then the data bytes, packed from the lowest byte up.
                std::uint32_t message = 0;
                // The bytes 0x90 0x3c 0x64 become 0x643c90.
                for (std::size_t i = 0; i < size && i < 3; ++i) message |= std::uint32_t{bytes[i]} << (8 * i);
                result = api_.short_message(handle_, message);
            }
        }
        // Thrown after the lock is released, so looking up the error text does not hold up other
        // senders.
        if (result != 0) throw ActionError("MIDI 端口「" + name_ + "」发送失败: " + system_text(api_, result));
    }

    bool present() override {
        // Lists the devices afresh and compares names, not the handle. A listing that fails counts
        // as not present.
        const auto ports = winmm_output_ports(api_);
        const auto* names = std::get_if<std::vector<std::string>>(&ports);
        if (!names) return false;
        for (const std::string& name : *names)
            if (name == name_) return true;
        return false;
    }

    const std::string& name() const override { return name_; }

private:
    const WinMidiApi& api_;
    std::mutex mutex_;  // one message at a time per device
    void* handle_;
    std::string name_;
};

}  // namespace

std::variant<std::vector<std::string>, std::string> winmm_output_ports(const WinMidiApi& api) {
    std::vector<std::string> names;
    const std::uint32_t count = api.device_count();
    for (std::uint32_t device = 0; device < count; ++device) {
        // One element more than the call is told of, so the zeroed last one always ends the name.
        char16_t name[MIDI_NAME_CHARS + 1] = {};
        const std::uint32_t result = api.device_name(device, name, MIDI_NAME_CHARS);
        // One unreadable name gives up the whole list: skipping it would shift the later names
        // away from their device numbers.
        if (result != 0) return "无法读取 MIDI 输出设备 " + std::to_string(device) + " 的名称（" + system_text(api, result) + "）";
        names.push_back(utf16_to_utf8(std::u16string_view(name)));
    }
    return names;
}

MidiOpen open_winmm_output(const WinMidiApi& api, const std::string& wanted) {
    const auto ports = winmm_output_ports(api);
    if (const auto* reason = std::get_if<std::string>(&ports)) return *reason;
    const auto& names = std::get<std::vector<std::string>>(ports);
    const auto match = match_midi_port(names, wanted);
    if (const auto* reason = std::get_if<std::string>(&match)) return *reason;
    const std::size_t device = std::get<std::size_t>(match);
    void* handle = nullptr;
    if (const std::uint32_t result = api.open(&handle, static_cast<std::uint32_t>(device)); result != 0)
        return "无法打开 MIDI 端口「" + names[device] + "」: " + system_text(api, result);
    return std::make_unique<WinMmOutput>(api, handle, names[device]);
}

}  // namespace velanto
