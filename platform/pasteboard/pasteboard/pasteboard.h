#pragma once
// The general pasteboard: plain text and images, and promises whose data an owner gives only when an
// application reads them. On Linux it is an X11 selection (CLIPBOARD unless asked otherwise), owned through
// GTK on the main thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pasteboard {

using Clock = std::chrono::steady_clock;

// The plain-text type; on X11 it stands for the selection's text targets (UTF8_STRING and its kin).
inline constexpr std::string_view plain_text_type = "public.utf8-plain-text";

// RGBA pixels, 8 bits a channel, rows without padding.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const Image &) const = default;
};

// The owner of a promise. Both calls come on the main thread.
class PasteboardOwner {
public:
    virtual ~PasteboardOwner() = default;
    // The data of one declared type, asked for when an application reads it.
    virtual std::string provide_data(std::string_view type) = 0;
    // Another owner took the pasteboard over.
    virtual void changed_owner() = 0;
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // The clipboard service. Any thread but the main one may call these: they run on the main thread
    // and wait for it (a read also waits for the application that holds the clipboard).
    virtual std::expected<std::string, std::string> read_text() = 0;
    virtual std::expected<Image, std::string> read_image() = 0;
    virtual std::expected<void, std::string> write_text(std::string text) = 0;
    virtual std::expected<void, std::string> write_image(Image image) = 0;
    virtual std::expected<void, std::string> clear() = 0;

    // Main thread only: publishes the types (plain text and markers) with `owner` giving their data.
    // The new change count, or 0 when the pasteboard refused.
    virtual std::int64_t declare_types(const std::vector<std::string> & types,
                                       std::shared_ptr<PasteboardOwner> owner) = 0;

    // Any thread. Rises with every content we publish and every time another owner takes over.
    virtual std::int64_t change_count() const = 0;
    // Any thread. When the pasteboard still holds what we published at `change_count` with
    // write_text: the times applications read that text; none once it has changed since.
    virtual std::optional<std::vector<Clock::time_point>> text_reads(std::int64_t change_count) const = 0;
};

// How the GTK back end reaches the main thread: queue work there (false when refused), and tell whether
// the caller is on it.
struct MainThread {
    std::function<bool(std::function<void()>)> post;
    std::function<bool()> is_current;
};

// X11 has two selections that applications paste from: CLIPBOARD (the paste chords of most
// applications) and PRIMARY (what terminals paste on Shift+Insert).
enum class Selection { clipboard, primary };

std::shared_ptr<Pasteboard> gtk_pasteboard(MainThread main_thread,
                                           Selection selection = Selection::clipboard);

} // namespace pasteboard
