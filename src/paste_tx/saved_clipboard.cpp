/*
 * Takes a snapshot of a pasteboard, text first and an image as the fallback, and later writes that
 * snapshot back or clears the board when it is empty.
 */
#include "paste_tx/saved_clipboard.h"

namespace sonvera::paste_tx {

SavedClipboard save_clipboard(pasteboard::Pasteboard & clipboard) {
    SavedClipboard saved;
    if (auto text = clipboard.read_text(); text && !text->empty()) {
        saved.text = std::move(*text);
        return saved;
    }
    if (auto image = clipboard.read_image())
        saved.image = std::move(*image);
    return saved;
}

void restore_saved_clipboard(pasteboard::Pasteboard & clipboard, const SavedClipboard & saved,
                             void (*on_image)()) {
    if (saved.text) {
        (void)clipboard.write_text(*saved.text);
    } else if (saved.image) {
        // The callback defaults to null, so it is checked before the call.
        if (on_image)
            on_image();
        (void)clipboard.write_image(*saved.image);
    } else {
        (void)clipboard.clear();
    }
}

} // namespace sonvera::paste_tx
