// File names from GTK (a chooser, a drop) on their way to the pages, which take only UTF-8 text.
#include "impl.h"

namespace desktop {

FileNames split_file_names(std::vector<std::string> names) {
    FileNames split;
    for (auto & name : names) {
        if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
            split.usable.push_back(std::move(name));
            continue;
        }
        gchar * shown = g_filename_display_name(name.c_str());
        split.refused.emplace_back(shown ? shown : "?");
        g_free(shown);
    }
    return split;
}

std::string refused_file_names_text(const std::vector<std::string> & refused) {
    std::string text = "The file name is not valid UTF-8 and cannot be used: ";
    for (std::size_t i = 0; i < refused.size(); ++i)
        text += (i ? ", " : "") + refused[i];
    return text;
}

} // namespace desktop
