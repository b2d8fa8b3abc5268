// Where the launcher's files are: the per-user data folder, the running executable, the
// working directory.
#pragma once
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace vk::os {

// The per-user local application data folder joined with `app_id` ($XDG_DATA_HOME, else
// ~/.local/share, here). Nothing is created. Fails when neither the variable nor a home folder
// is known.
Result<std::filesystem::path> user_data_folder(std::string_view app_id);

// The absolute path of the running executable, or the system's error.
Result<std::filesystem::path> executable_path();

// The current working directory, or the system's error.
Result<std::filesystem::path> working_directory();

}  // namespace vk::os
