// Windows: the application data directory under %APPDATA%, the home directory without it.
#include "agent/log/logsetup.h"

#include "agent/system/environment.h"

namespace velanto {

std::filesystem::path app_data_dir() {
    const std::string appdata = environment_variable("APPDATA");
    const std::filesystem::path appdata_dir(std::u8string(appdata.begin(), appdata.end()));
    return detail::app_data_dir_for(true, appdata_dir, home_directory());
}

}  // namespace velanto
