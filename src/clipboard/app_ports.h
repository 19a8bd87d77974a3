#pragma once
// The text output wired to the running application: its settings, main thread, clipboard, synthesiser
// state and events.

#include "clipboard/text_output.h"

#include <desktop/app.h>

namespace sonvera::clipboard {

// The application's clipboard, made on first use and kept in the managed state.
std::shared_ptr<pasteboard::Pasteboard> application_clipboard(desktop::App & app);

// The PRIMARY selection, the same way; terminals paste it on Shift+Insert.
std::shared_ptr<pasteboard::Pasteboard> application_primary_selection(desktop::App & app);

// The main thread of the application; refused once the application has ended.
input::MainDispatch application_main_thread(desktop::App & app);

// Ports for paste_on_main_thread; `reporting` comes from the dictation pipeline.
TextOutputPorts text_output_ports(desktop::App & app, PasteReporting reporting);

} // namespace sonvera::clipboard
