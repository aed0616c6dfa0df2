// Systems other than Windows: the application data directory under the home directory.
#include "agent/log/logsetup.h"

#include "agent/system/environment.h"

namespace velanto {

std::filesystem::path app_data_dir() { return detail::app_data_dir_for(false, {}, home_directory()); }

}  // namespace velanto
