// The pasteboard on the CLIPBOARD or the PRIMARY selection through GTK. Everything GTK sees happens on the
// main thread; callers on other threads hand their request over and wait for its answer. Each content we
// publish gets its own change count and a holder that GTK frees when the content is replaced or lost.
#include "pasteboard/pasteboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace pasteboard {
namespace {

// The info number on_get receives when a text target is asked for. Markers get index + 1, so they
// start at 1 and cannot be mistaken for text.
constexpr guint text_info = 0;

// One answer handed from the main thread to a waiting caller; a request dropped unanswered says so.
template <class T> struct Answer {
    // Guards value and dropped, which the answering thread writes and the waiting thread reads.
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool dropped = false;

    void set(T result) {
        std::lock_guard lock(mutex);
        value = std::move(result);
        ready.notify_all();
    }
    void drop() {
        std::lock_guard lock(mutex);
        dropped = true;
        ready.notify_all();
    }
    // Blocks until set or drop has been called; the predicate also covers an answer that came
    // before the wait began. An empty result means dropped. The value is moved out, so an Answer
    // serves one waiter, once.
    std::optional<T> wait() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return value || dropped; });
        return std::move(value);
    }
};

// Work queued for the main thread: when it is destroyed without having run, its answer is dropped.
template <class T> struct QueuedWork {
    std::shared_ptr<Answer<T>> answer;
    bool ran = false;
    explicit QueuedWork(std::shared_ptr<Answer<T>> a) : answer(std::move(a)) {}
    // A copy would carry a ran flag of its own, and its destructor could drop the shared answer
    // while the other copy still has to give it.
    QueuedWork(const QueuedWork &) = delete;
    QueuedWork & operator=(const QueuedWork &) = delete;
    ~QueuedWork() {
        if (!ran)
            answer->drop();
    }
};

// What we last published: either a plain text, which uses text and reads, or a promise, which uses
// owner and marker_types. serve and lost compare change_count with the holder's number first, so a
// callback for content that was replaced finds no match and returns.
struct Published {
    std::int64_t change_count = 0;
    bool is_text = false;
    std::string text;
    std::shared_ptr<PasteboardOwner> owner;
    std::vector<GdkAtom> marker_targets;
    std::vector<std::string> marker_types;
    // When the text was asked for, oldest first. Stays empty for a promise.
    std::vector<Clock::time_point> reads;
};

class GtkPasteboard;

// GTK's user data for one published content.
struct Holder {
    // Weak, because GTK may keep the holder after the last user of the pasteboard has let go.
    // on_get then serves nothing, and on_clear just frees the holder.
    std::weak_ptr<GtkPasteboard> pasteboard;
    std::int64_t change_count;
};

// Writes go through on_main, which runs a function to its end on the main thread. Reads go through
// request, which starts a GTK call there and is answered by on_text or on_image. write_text and
// declare_types meet in publish, whose content GTK asks for through on_get and gives up through
// on_clear. mutex_ is released before GTK sets or clears the clipboard and before an owner is
// called, since both can lead back into this class.
class GtkPasteboard final : public Pasteboard, public std::enable_shared_from_this<GtkPasteboard> {
public:
    GtkPasteboard(MainThread main_thread, Selection selection)
        : main_(std::move(main_thread)),
          selection_(selection == Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD) {}

    std::expected<std::string, std::string> read_text() override {
        // finish is a heap-made shared_ptr to the Answer that travels through GTK as user data;
        // on_text takes it back.
        auto answer = request<std::expected<std::string, std::string>>([selection = selection_](auto finish) {
            gtk_clipboard_request_text(gtk_clipboard_get(selection), on_text, finish);
        });
        // The error is either request's own or the one on_text set; both arrive in the same
        // expected.
        if (!answer)
            return std::unexpected(answer.error());
        return std::move(*answer);
    }

    std::expected<Image, std::string> read_image() override {
        auto answer = request<std::expected<Image, std::string>>([selection = selection_](auto finish) {
            gtk_clipboard_request_image(gtk_clipboard_get(selection), on_image, finish);
        });
        if (!answer)
            return std::unexpected(answer.error());
        return std::move(*answer);
    }

    std::expected<void, std::string> write_text(std::string text) override {
        return on_main([this, text = std::move(text)]() mutable -> std::expected<void, std::string> {
            Published content;
            content.is_text = true;
            content.text = std::move(text);
            // The type list can stay empty, because is_text alone makes publish offer the text
            // targets.
            if (publish(std::move(content), {}) == 0)
                return std::unexpected(std::string("the X server did not give us the clipboard"));
            return {};
        });
    }

    std::expected<void, std::string> write_image(Image image) override {
        return on_main([this, image = std::move(image)]() -> std::expected<void, std::string> {
            // The copy below finds its rows from width and height, so rgba must hold exactly width
            // * height * 4 bytes: a 2 by 1 image needs 8.
            if (image.width == 0 || image.height == 0 ||
                image.rgba.size() != std::size_t(image.width) * image.height * 4)
                return std::unexpected(std::string("the image's pixels do not match its size"));
            GdkPixbuf * pixbuf =
                gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height));
            if (!pixbuf)
                return std::unexpected(std::string("cannot make an image of that size"));
            // Pixbuf rows may end in padding, so the stride can exceed width * 4. Copying row by
            // row steps over the padding; one block copy would shift the later rows.
            const int stride = gdk_pixbuf_get_rowstride(pixbuf);
            guchar * pixels = gdk_pixbuf_get_pixels(pixbuf);
            for (std::uint32_t row = 0; row < image.height; ++row)
                std::copy_n(image.rgba.data() + std::size_t(row) * image.width * 4, image.width * 4,
                            pixels + std::size_t(row) * stride);
            {
                // The lock ends with this scope because GTK calls on_clear for our old content
                // from within the set, and lost takes the same mutex. Holding it across the set
                // would block this thread for good.
                std::lock_guard lock(mutex_);
                replacing_ = true;
            }
            gtk_clipboard_set_image(clipboard(), pixbuf);
            // The clipboard holds its own reference to the pixbuf; this gives up ours.
            g_object_unref(pixbuf);
            {
                std::lock_guard lock(mutex_);
                replacing_ = false;
                // This is the one rise for the new image: lost left the count alone while
                // replacing_ was true. An image has no Published record, so text_reads gives none
                // until a text is published again.
                ++change_count_;
                published_.reset();
            }
            gdk_display_sync(gdk_display_get_default());
            return {};
        });
    }

    std::expected<void, std::string> clear() override {
        return on_main([this]() -> std::expected<void, std::string> {
            {
                std::lock_guard lock(mutex_);
                replacing_ = true;
            }
            gtk_clipboard_clear(clipboard());
            // Clearing counts as a change even when nothing was published: a count of 4 becomes 5.
            std::lock_guard lock(mutex_);
            replacing_ = false;
            ++change_count_;
            published_.reset();
            return {};
        });
    }

    std::int64_t declare_types(const std::vector<std::string> & types,
                               std::shared_ptr<PasteboardOwner> owner) override {
        Published content;
        content.owner = std::move(owner);
        // Plain text stays out of marker_types because publish looks for it in types and gives it
        // text_info. For plain text plus one marker, the marker is at index 0 and gets info 1. A
        // null owner is accepted, and its types are then answered with empty data.
        for (const auto & type : types)
            if (type != plain_text_type)
                content.marker_types.push_back(type);
        return publish(std::move(content), types);
    }

    std::int64_t change_count() const override {
        std::lock_guard lock(mutex_);
        return change_count_;
    }

    std::optional<std::vector<Clock::time_point>> text_reads(std::int64_t change_count) const override {
        std::lock_guard lock(mutex_);
        // No value and an empty list mean different things: an empty list says the text still
        // stands and has not been read yet.
        if (!published_ || !published_->is_text || published_->change_count != change_count ||
            change_count_ != change_count)
            return std::nullopt;
        return published_->reads;
    }

private:
    MainThread main_;
    GdkAtom selection_;
    // Guards change_count_, published_ and replacing_. main_ and selection_ are fixed at
    // construction and are read without it.
    mutable std::mutex mutex_;
    std::int64_t change_count_ = 0;
    std::optional<Published> published_;
    bool replacing_ = false; // our own set is replacing our own content: not a loss

    // The object belongs to GTK, so callers must not release it.
    GtkClipboard * clipboard() const { return gtk_clipboard_get(selection_); }

    // The work has to return an expected with a string error, since a refused post is reported
    // through that same type.
    template <class F> auto on_main(F work) -> decltype(work()) {
        using Result = decltype(work());
        // On the main thread the work runs at once: waiting for a posted copy would block the very
        // thread that has to run it.
        if (main_.is_current())
            return work();
        auto answer = std::make_shared<Answer<Result>>();
        // std::function needs a copyable lambda and QueuedWork cannot be copied, so the lambda
        // carries it by shared_ptr.
        auto queued = std::make_shared<QueuedWork<Result>>(answer);
        const bool posted = main_.post([queued, work = std::move(work)]() mutable {
            queued->ran = true;
            queued->answer->set(work());
        });
        if (!posted)
            return std::unexpected(std::string("the main thread refused the clipboard request"));
        auto value = answer->wait();
        if (!value)
            return std::unexpected(std::string("the main thread dropped the clipboard request"));
        return std::move(*value);
    }

    // An asynchronous GTK request started on the main thread and answered by its callback.
    template <class Result, class Start> Result request(Start start) {
        // GTK delivers the answer through the main loop, which cannot turn while its own thread
        // waits here.
        if (main_.is_current())
            return std::unexpected(std::string("a clipboard read cannot wait on the main thread"));
        // The caller and the callback both hold the Answer, so it lives until the later of the two
        // is done with it.
        auto answer = std::make_shared<Answer<Result>>();
        const bool posted =
            main_.post([answer, start]() mutable { start(new std::shared_ptr<Answer<Result>>(answer)); });
        if (!posted)
            return std::unexpected(std::string("the main thread refused the clipboard request"));
        auto value = answer->wait();
        if (!value)
            return std::unexpected(std::string("the main thread dropped the clipboard request"));
        return std::move(*value);
    }

    static void on_text(GtkClipboard *, const gchar * text, gpointer data) {
        // Takes over the shared_ptr that request made on the heap, so it is freed on either path.
        std::unique_ptr<std::shared_ptr<Answer<std::expected<std::string, std::string>>>> answer(
            static_cast<std::shared_ptr<Answer<std::expected<std::string, std::string>>> *>(data));
        // GTK passes null when it cannot get the content as text. An empty string is not null and
        // counts as a successful read.
        if (text)
            (*answer)->set(std::string(text));
        else
            (*answer)->set(std::unexpected(std::string("the clipboard holds no text")));
    }

    static void on_image(GtkClipboard *, GdkPixbuf * pixbuf, gpointer data) {
        std::unique_ptr<std::shared_ptr<Answer<std::expected<Image, std::string>>>> answer(
            static_cast<std::shared_ptr<Answer<std::expected<Image, std::string>>> *>(data));
        // The copy below counts on 8-bit RGB samples; a null pixbuf means GTK could not get an
        // image.
        if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
            gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
            (*answer)->set(std::unexpected(std::string("the clipboard holds no image")));
            return;
        }
        // Both branches give us a reference of our own, so the one unref below fits either. An
        // added alpha channel is opaque, and FALSE keeps any colour from being made transparent.
        GdkPixbuf * rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                            : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        Image image;
        image.width = std::uint32_t(gdk_pixbuf_get_width(rgba));
        image.height = std::uint32_t(gdk_pixbuf_get_height(rgba));
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar * pixels = gdk_pixbuf_read_pixels(rgba);
        image.rgba.resize(std::size_t(image.width) * image.height * 4);
        // The reverse of the copy in write_image: the stride's padding is left behind, as Image
        // rows are packed.
        for (std::uint32_t row = 0; row < image.height; ++row)
            std::copy_n(pixels + std::size_t(row) * stride, image.width * 4,
                        image.rgba.data() + std::size_t(row) * image.width * 4);
        g_object_unref(rgba);
        (*answer)->set(std::move(image));
    }

    // Main thread: takes the clipboard for `content`; its change count, or 0.
    std::int64_t publish(Published content, const std::vector<std::string> & types) {
        GtkTargetList * list = gtk_target_list_new(nullptr, 0);
        const bool has_text =
            content.is_text || std::find(types.begin(), types.end(), plain_text_type) != types.end();
        if (has_text)
            gtk_target_list_add_text_targets(list, text_info);
        for (std::size_t i = 0; i < content.marker_types.size(); ++i) {
            GdkAtom atom = gdk_atom_intern(content.marker_types[i].c_str(), FALSE);
            content.marker_targets.push_back(atom);
            // Index 0 becomes info 1; serve takes the 1 off again.
            gtk_target_list_add(list, atom, 0, guint(i + 1));
        }
        gint count = 0;
        GtkTargetEntry * targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);

        std::int64_t change_count;
        {
            std::lock_guard lock(mutex_);
            // The number goes into the holder now but becomes current only once GTK has accepted
            // the content. After a refusal change_count_ is unchanged, so the next attempt uses
            // the same number.
            change_count = change_count_ + 1;
            replacing_ = true;
        }
        auto * holder = new Holder{weak_from_this(), change_count};
        // GTK drops our previous content during this call, so lost runs while published_ is still
        // the old record. Going from count 3 to 4, the old holder's 3 still matches, its owner is
        // told, and replacing_ keeps the count at 3 until it is set below. Storing the new content
        // first would leave the old owner untold.
        const gboolean taken =
            gtk_clipboard_set_with_data(clipboard(), targets, guint(count), on_get, on_clear, holder);
        // GTK has made its own copy of the targets.
        gtk_target_table_free(targets, count);
        std::lock_guard lock(mutex_);
        replacing_ = false;
        if (!taken) {
            // GTK calls no clear function for a refused set.
            delete holder;
            return 0;
        }
        change_count_ = change_count;
        content.change_count = change_count;
        published_ = std::move(content);
        // The paste chord comes on another connection: the server must know the new owner first.
        gdk_display_sync(gdk_display_get_default());
        return change_count;
    }

    static void on_get(GtkClipboard *, GtkSelectionData * selection, guint info, gpointer data) {
        auto * holder = static_cast<Holder *>(data);
        auto self = holder->pasteboard.lock();
        if (self)
            self->serve(holder->change_count, selection, info);
    }

    void serve(std::int64_t change_count, GtkSelectionData * selection, guint info) {
        std::shared_ptr<PasteboardOwner> owner;
        std::string type;
        std::string text;
        {
            std::lock_guard lock(mutex_);
            // Returning without setting any data leaves the reader with none.
            if (!published_ || published_->change_count != change_count)
                return;
            if (info == text_info) {
                if (published_->is_text) {
                    // Only text from write_text is recorded; a promised text leaves no entry here.
                    published_->reads.push_back(Clock::now());
                    text = published_->text;
                } else {
                    type = std::string(plain_text_type);
                }
            } else if (info - 1 < published_->marker_types.size()) {
                // Info 0 was handled above, so info - 1 cannot wrap round; info 1 picks
                // marker_types[0].
                type = published_->marker_types[info - 1];
            } else {
                return;
            }
            owner = published_->owner;
        }
        // The owner answers outside our lock: it may take locks of its own.
        if (owner)
            text = owner->provide_data(type);
        // gtk_selection_data_set_text converts our UTF-8 to whichever text target was asked for. A
        // marker's bytes go out unchanged, in units of 8 bits.
        if (info == text_info)
            gtk_selection_data_set_text(selection, text.c_str(), int(text.size()));
        else
            gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                                   reinterpret_cast<const guchar *>(text.data()), int(text.size()));
    }

    static void on_clear(GtkClipboard *, gpointer data) {
        // Owning the holder here frees it even when the pasteboard is already gone.
        std::unique_ptr<Holder> holder(static_cast<Holder *>(data));
        if (auto self = holder->pasteboard.lock())
            self->lost(holder->change_count);
    }

    void lost(std::int64_t change_count) {
        std::shared_ptr<PasteboardOwner> owner;
        {
            std::lock_guard lock(mutex_);
            if (!published_ || published_->change_count != change_count)
                return;
            owner = published_->owner;
            // During our own set or clear, the function that raised replacing_ updates the count
            // and the record itself.
            if (!replacing_) {
                // Another application took the clipboard.
                ++change_count_;
                published_.reset();
            }
        }
        // Runs unlocked, so the owner may call back into change_count, which takes mutex_. The
        // copied shared_ptr keeps the owner alive after published_ was reset.
        if (owner)
            owner->changed_owner();
    }
};

} // namespace

std::shared_ptr<Pasteboard> gtk_pasteboard(MainThread main_thread, Selection selection) {
    // The object must be held by a shared_ptr: otherwise weak_from_this in publish would be empty
    // and the GTK callbacks would never find it.
    return std::make_shared<GtkPasteboard>(std::move(main_thread), selection);
}

} // namespace pasteboard
