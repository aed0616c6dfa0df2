/*
 * Takes the branch for systems other than Windows, where appdata goes unread.
 */
#include "agent/files/app_paths.h"
#include "agent/system/environment.h"

namespace velanto {

std::filesystem::path app_data_dir() { return detail::app_data_dir_for(false, {}, home_directory()); }

}  // namespace velanto
