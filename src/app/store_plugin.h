#pragma once
// The "store" plugin: the pages' view of the key-value store files in the data folder.

#include <desktop/app.h>

#include <filesystem>

namespace sonvera::app {

desktop::Plugin store_plugin(std::filesystem::path app_data_dir);

} // namespace sonvera::app
