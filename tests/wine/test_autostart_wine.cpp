// The Run key entry in Wine's real registry: written with the quoted program, replaced by a new
// path, removed, and removing it again is no failure.
#include <filesystem>
#include <string>

#include "agent/autostart/autostart.h"
#include "agent/autostart/autostart_runkey.h"
#include "wintest.h"

// After our headers: <windows.h> defines macros (ERROR, ...) that clash with our names.
#include <windows.h>

using namespace velanto;

namespace {

// The Run value as the registry holds it, with its type; absent as type 0.
std::wstring run_value(DWORD& type) {
    wchar_t data[1024] = {};
    DWORD size = sizeof(data);
    type = 0;
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                        L"Velanto agent", RRF_RT_ANY, &type, data, &size);
    if (status != ERROR_SUCCESS) type = 0;
    return status == ERROR_SUCCESS ? std::wstring(data) : std::wstring();
}

}  // namespace

WINTEST(the_run_key_entry_is_written_replaced_and_removed_in_the_registry) {
    const auto entry = make_autostart();
    DWORD type = 0;
    CHECK(entry->enable("C:\\Program Files\\Velanto\\velanto_agent.exe").empty());
    CHECK(run_value(type) == L"\"C:\\Program Files\\Velanto\\velanto_agent.exe\"");
    CHECK_EQ(type, static_cast<DWORD>(REG_SZ));
    // An update moved the program: the entry follows it (UTF-8 in, UTF-16 in the registry).
    CHECK(entry->enable(std::filesystem::path(u8"C:\\演出\\velanto_agent.exe")).empty());
    CHECK(run_value(type) == L"\"C:\\\u6f14\u51fa\\velanto_agent.exe\"");
    CHECK(entry->disable().empty());
    run_value(type);
    CHECK_EQ(type, static_cast<DWORD>(0));
    CHECK(entry->disable().empty());
}
