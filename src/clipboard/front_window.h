#pragma once
// The application in front on X11, told by the class of the window that has the focus. Terminals do not
// paste on Control+V (the shell gets a literal ^V); they paste on Shift+Insert.

#include "settings/enums.h"

#include <optional>
#include <string>
#include <string_view>

namespace sonvera::clipboard {

// The two strings of a window's WM_CLASS.
struct WindowClass {
    std::string instance;
    std::string name;
};

// The class of the active window (_NET_ACTIVE_WINDOW, else the input focus), or of its nearest ancestor
// that has one; none without an X display or a focused window. Opens its own connection, so any
// thread may ask.
std::optional<WindowClass> front_window_class();

bool is_terminal(const WindowClass & window);

// The chord to send: Control+V into a terminal becomes Shift+Insert, which terminals paste from PRIMARY
// (the paste puts the text there too). Other methods are the user's own choice and stay.
settings::PasteMethod chord_for_front_window(settings::PasteMethod method,
                                             const std::optional<WindowClass> & front);

} // namespace sonvera::clipboard
