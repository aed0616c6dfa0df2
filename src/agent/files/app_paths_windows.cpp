/*
 * Feeds APPDATA and the home directory to the shared Windows branch.
 */
#include "agent/files/app_paths.h"
#include "agent/system/environment.h"

namespace velanto {

std::filesystem::path app_data_dir() {
    const std::string appdata = environment_variable("APPDATA");
    // Through u8string the bytes are read as UTF-8, not in the ANSI code page.
    return detail::app_data_dir_for(true, std::filesystem::path(std::u8string(appdata.begin(), appdata.end())),
                                    home_directory());
}

}  // namespace velanto
