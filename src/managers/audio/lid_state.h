#pragma once

// Whether the laptop's lid is closed: the ACPI lid button's state, else logind's LidClosed property.
// Anything unknown counts as open.

#include <filesystem>

namespace sonvera::audio {

// `acpi_lid_root` is the folder holding one folder per lid button ("/proc/acpi/button/lid").
bool lid_closed_in(const std::filesystem::path & acpi_lid_root, bool ask_logind);
bool is_lid_closed();

} // namespace sonvera::audio
