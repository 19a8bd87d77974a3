/*
 * Turns an image file into tightly packed RGBA by loading it through gdk-pixbuf, adding alpha
 * where it is missing and copying the rows.
 */
#include "tray/status_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tray {

std::expected<Image, std::string> decode_image_file(const std::filesystem::path & path) {
    GError * error = nullptr;
    GdkPixbuf * read = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!read) {
        std::string text = error ? error->message : "cannot read";
        if (error)
            g_error_free(error);
        return std::unexpected(text);
    }
    // FALSE means that no colour is turned transparent. The result is a new pixbuf, so the one
    // read can be released at once.
    GdkPixbuf * pixbuf = gdk_pixbuf_add_alpha(read, FALSE, 0, 0, 0);
    g_object_unref(read);
    if (!pixbuf)
        return std::unexpected(std::string("cannot convert to RGBA"));
    Image image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    // Rows in the pixbuf may end in padding, so they are copied one by one: at width 3, row 2
    // starts at 2 * stride in the source but at byte 24 in the image.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar * pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    for (int row = 0; row < image.height; ++row)
        std::copy_n(pixels + static_cast<std::size_t>(row) * stride, image.width * 4,
                    image.rgba.begin() + static_cast<std::ptrdiff_t>(row) * image.width * 4);
    g_object_unref(pixbuf);
    return image;
}

} // namespace tray
