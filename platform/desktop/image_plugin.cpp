// The image plugin: RGBA images kept as page resources, made from raw pixels, encoded bytes (any format
// GdkPixbuf decodes) or a file inside the file-system scope.
#include "desktop/image.h"
#include "desktop/plugins.h"

#include "impl.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace desktop {

namespace {

using nlohmann::json;

// Limits the number of array elements bytes_arg accepts: 64 << 20 is 67,108,864, enough for 4096 x
// 4096 pixels at 4 bytes each. Images read by from_path don't go through this check.
constexpr std::size_t max_image_bytes = 64u << 20;

// Takes over the caller's reference to the decoded pixbuf and drops it on return, whether or not
// the conversion works. The FALSE passed to gdk_pixbuf_add_alpha means no colour is turned
// transparent.
std::expected<RgbaImage, std::string> from_pixbuf(GdkPixbuf * decoded) {
    GObjectRef<GdkPixbuf> owned(decoded);
    GObjectRef<GdkPixbuf> with_alpha(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    if (!with_alpha.get())
        return std::unexpected(std::string("cannot convert the image to RGBA"));
    RgbaImage image;
    image.width = gdk_pixbuf_get_width(with_alpha.get());
    image.height = gdk_pixbuf_get_height(with_alpha.get());
    const int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
    const guint8 * pixels = gdk_pixbuf_read_pixels(with_alpha.get());
    image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
    // Rows in a pixbuf can be padded, so they are copied one by one: a row 3 pixels wide gives 12
    // bytes and the rest of its stride is skipped. The result is tightly packed, as the size check
    // in "new" expects.
    for (int y = 0; y < image.height; ++y)
        image.rgba.insert(image.rgba.end(), pixels + static_cast<std::ptrdiff_t>(y) * stride,
                          pixels + static_cast<std::ptrdiff_t>(y) * stride + image.width * 4);
    return image;
}

std::expected<RgbaImage, std::string> decode(const std::vector<std::uint8_t> & bytes) {
    GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError * error = nullptr;
    // Closing counts as part of decoding, because data that ends too early may only be reported
    // then.
    if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error) ||
        !gdk_pixbuf_loader_close(loader.get(), &error)) {
        std::string why = error ? error->message : "unknown image format";
        g_clear_error(&error);
        return std::unexpected("failed to decode the image: " + why);
    }
    GdkPixbuf * pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf)
        return std::unexpected(std::string("failed to decode the image"));
    // The loader owns its pixbuf and lets go of it when this function returns, so from_pixbuf is
    // given a reference of its own to consume.
    return from_pixbuf(GDK_PIXBUF(g_object_ref(pixbuf)));
}

std::expected<std::vector<std::uint8_t>, std::string> bytes_arg(const PluginCall & call, const char * key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_array() || it->size() > max_image_bytes)
        return std::unexpected(std::string("invalid args `") + key + "` for command `" + call.command + "`");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(it->size());
    for (auto & b : *it) {
        // Negative numbers, fractions and values above 255 fail the whole call; without the range
        // test 256 would be stored as 0.
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
            return std::unexpected(std::string("invalid args `") + key + "` for command `" + call.command + "`");
        bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return bytes;
}

// Common end of the commands that make an image: a failure rejects the call with its text, a
// success stores the image as a resource and answers with its number, which "rgba" and "size" take
// back as "rid".
void keep(const PluginCall & call, std::expected<RgbaImage, std::string> image) {
    if (!image)
        return call.reply.reject_text(image.error());
    call.reply.resolve(std::to_string(call.app->add_resource(std::make_shared<RgbaImage>(std::move(*image)))));
}

std::shared_ptr<RgbaImage> image_of(const PluginCall & call) {
    return call.app->resource<RgbaImage>(call.args.value("rid", std::uint32_t{0}));
}

} // namespace

Plugin image_plugin() {
    Plugin plugin{.name = "image", .commands = {}, .page_scripts = {}};
    auto & c = plugin.commands;
    c["new"] = [](PluginCall call) {
        auto rgba = bytes_arg(call, "rgba");
        if (!rgba)
            return call.reply.reject_text(rgba.error());
        const auto width = call.args.value("width", 0u), height = call.args.value("height", 0u);
        // Four bytes per pixel, so 2 x 3 needs exactly 24. Zero sides are refused on their own,
        // since an empty array would otherwise match them.
        if (width == 0 || height == 0 || rgba->size() != static_cast<std::size_t>(width) * height * 4)
            return call.reply.reject_text("the RGBA data does not match the width and height");
        keep(call, RgbaImage{std::move(*rgba), static_cast<int>(width), static_cast<int>(height)});
    };
    c["from_bytes"] = [](PluginCall call) {
        auto bytes = bytes_arg(call, "bytes");
        bytes ? keep(call, decode(*bytes)) : call.reply.reject_text(bytes.error());
    };
    c["from_path"] = [](PluginCall call) {
        auto it = call.args.find("path");
        if (it == call.args.end() || !it->is_string())
            return call.reply.reject_text("invalid args `path` for command `from_path`");
        const auto path = it->get<std::string>();
        auto & context = call.app->context();
        std::error_code error;
        // Symbolic links and ".." are resolved before the scope test, so a path is judged by where
        // it leads, and the same resolved path is the one opened below. The allowed directories
        // are resolved too, so that both sides compare in one form.
        auto resolved = std::filesystem::weakly_canonical(path, error);
        auto app_data = std::filesystem::weakly_canonical(context.app_data_dir, error).string();
        auto resource = std::filesystem::weakly_canonical(context.resource_dir, error).string();
        if (path.empty() || path.front() != '/' ||
            !path_in_scope(context.access.fs_allow, app_data, resource, resolved.string()))
            return call.reply.reject_text("forbidden path: " + path);
        GError * failure = nullptr;
        GdkPixbuf * pixbuf = gdk_pixbuf_new_from_file(resolved.c_str(), &failure);
        if (!pixbuf) {
            std::string why = failure ? failure->message : "cannot read the image";
            g_clear_error(&failure);
            return call.reply.reject_text(why);
        }
        // from_pixbuf takes over the reference, so nothing is released here.
        keep(call, from_pixbuf(pixbuf));
    };
    c["rgba"] = [](PluginCall call) {
        auto image = image_of(call);
        // The bytes go out as a JSON array of numbers, the same form "new" accepts.
        image ? call.reply.resolve(json(image->rgba).dump()) : call.reply.reject_text("image not found");
    };
    c["size"] = [](PluginCall call) {
        auto image = image_of(call);
        image ? call.reply.resolve(json{{"width", image->width}, {"height", image->height}}.dump())
              : call.reply.reject_text("image not found");
    };
    return plugin;
}

} // namespace desktop
