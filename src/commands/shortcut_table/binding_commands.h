#pragma once
// Changing one binding's key combination from the settings page, and putting it back to its default.

#include "settings/records.h"
#include "json/value.h"

#include <desktop/app.h>

#include <expected>
#include <optional>
#include <string>

namespace sonvera::commands {

struct BindingResponse {
    bool success = false;
    std::optional<settings::ShortcutBinding> binding;
    std::optional<std::string> error;
};
json::Value to_json(const BindingResponse & response);

// Takes the old combination out, checks and registers the new one, stores it; puts the old one back when
// anything fails. A failure text is the command's own failure (blank text, invalid combination).
std::expected<BindingResponse, std::string> apply_binding_change(desktop::App & app, const std::string & id,
                                                                 const std::string & text);
std::expected<BindingResponse, std::string> reset_binding(desktop::App & app, const std::string & id);
void restore_previous_binding(desktop::App & app, const settings::ShortcutBinding & prev);

} // namespace sonvera::commands
