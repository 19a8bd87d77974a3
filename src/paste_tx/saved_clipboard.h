#pragma once
// What the clipboard held before a clipboard paste changed it, and putting it back.

#include <pasteboard/pasteboard.h>

#include <optional>
#include <string>

namespace sonvera::paste_tx {

// At most one of the two is present.
struct SavedClipboard {
    std::optional<std::string> text;        // kept only when readable and not empty
    std::optional<pasteboard::Image> image; // read only when no text was kept
};

// The plain text when it is readable and not empty, else the image when readable, else nothing. Read
// errors are not reported. Not on the main thread (a read waits for the owning application).
SavedClipboard save_clipboard(pasteboard::Pasteboard & clipboard);

// A saved text or image is written back; with nothing saved the clipboard is cleared. Errors are
// ignored. `on_image` runs just before an image is written back.
void restore_saved_clipboard(pasteboard::Pasteboard & clipboard, const SavedClipboard & saved,
                             void (*on_image)() = nullptr);

} // namespace sonvera::paste_tx
