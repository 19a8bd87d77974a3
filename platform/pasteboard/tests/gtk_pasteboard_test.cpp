// The GTK pasteboard against another application on a real X server: xclip reads what we publish and
// publishes what we read, and takes the clipboard from us.
#include "pasteboard/pasteboard.h"

#include "desktop/entry_client.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_desktop::command_output;

// Runs `body` on a worker thread while this thread runs the GTK main loop.
void with_main_loop(const std::function<void(pasteboard::Pasteboard &, pasteboard::MainThread)> & body) {
    // Without a display this returns from the helper, and `body` does not run.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const auto main_id = std::this_thread::get_id();
    pasteboard::MainThread main_thread{[](std::function<void()> work) {
                                           // GLib takes a plain function and one pointer, so the
                                           // work moves to the heap and the callback frees it
                                           // after running it. Adding a source is allowed from any
                                           // thread, which lets the worker queue work here.
                                           g_idle_add_full(
                                               G_PRIORITY_DEFAULT,
                                               [](gpointer data) {
                                                   std::unique_ptr<std::function<void()>> work(
                                                       static_cast<std::function<void()> *>(data));
                                                   (*work)();
                                                   // Takes the source off the loop, so the work runs
                                                   // once.
                                                   return G_SOURCE_REMOVE;
                                               },
                                               new std::function<void()>(std::move(work)), nullptr);
                                           return true;
                                       },
                                       [main_id] { return std::this_thread::get_id() == main_id; }};
    auto board = pasteboard::gtk_pasteboard(main_thread);
    GMainLoop * loop = g_main_loop_new(nullptr, FALSE);
    // The body blocks on answers from the main thread, so it needs a thread of its own. The quit
    // is posted rather than called: if the body ends before the loop has started, a direct quit
    // would be lost, while a queued one waits for the loop. A failed ASSERT in the body leaves
    // only the body, so the quit still follows.
    std::thread worker([&] {
        body(*board, main_thread);
        main_thread.post([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
}

std::optional<std::string> xclip_out(const std::string & target = "UTF8_STRING") {
    return command_output({"xclip", "-o", "-selection", "clipboard", "-t", target});
}

void xclip_in(const std::string & text) {
    ASSERT_TRUE(command_output({"xclip", "-i", "-selection", "clipboard"}, text, false));
}

// Runs on the main thread and waits for it.
template <class F> auto on_main(pasteboard::MainThread & main_thread, F work) {
    // The lambda below refers to `done` and `work` on this stack, which holds because get waits
    // for the result before returning. Call this from the worker: on the main thread it would wait
    // for itself. `work` has to return a value.
    std::promise<decltype(work())> done;
    auto answer = done.get_future();
    main_thread.post([&] { done.set_value(work()); });
    return answer.get();
}

struct RecordingOwner final : pasteboard::PasteboardOwner {
    // provide_data runs on the main thread while the test reads `asked` on the worker; `lost` is
    // atomic for the same reason.
    std::mutex mutex;
    std::vector<std::string> asked;
    std::atomic<bool> lost{false};
    std::string provide_data(std::string_view type) override {
        std::lock_guard lock(mutex);
        asked.emplace_back(type);
        return type == pasteboard::plain_text_type ? "promised ✓" : "";
    }
    void changed_owner() override { lost = true; }
};

TEST(GtkPasteboard, AnotherApplicationReadsOurTextAndWeSeeTheRead) {
    with_main_loop([](pasteboard::Pasteboard & board, pasteboard::MainThread) {
        // Several of these characters take more than one byte in UTF-8, so a length counted in
        // characters would cut the text short.
        ASSERT_TRUE(board.write_text("naïve café 你好 — 1/2"));
        const auto count = board.change_count();
        // Publishing alone records no read; the single xclip run below must add exactly one.
        ASSERT_EQ(board.text_reads(count)->size(), 0u);
        EXPECT_EQ(xclip_out(), "naïve café 你好 — 1/2");
        EXPECT_EQ(board.text_reads(count)->size(), 1u);
    });
}

TEST(GtkPasteboard, ReadsWhatAnotherApplicationPublishedAndNoticesItTookOver) {
    with_main_loop([](pasteboard::Pasteboard & board, pasteboard::MainThread) {
        ASSERT_TRUE(board.write_text("ours"));
        const auto count = board.change_count();
        xclip_in("theirs");
        // The loss reaches us through the main loop.
        for (int i = 0; i < 1000 && board.change_count() == count; ++i)
            std::this_thread::sleep_for(10ms);
        // The wait above gives up after 1000 steps of 10 ms, about ten seconds, so a loss that
        // goes unnoticed fails here and does not hang the test.
        EXPECT_GT(board.change_count(), count);
        EXPECT_FALSE(board.text_reads(count));
        EXPECT_EQ(board.read_text(), "theirs");
        EXPECT_FALSE(board.read_image());
    });
}

TEST(GtkPasteboard, APromiseIsAnsweredOnRequestAndToldWhenItIsReplaced) {
    with_main_loop([](pasteboard::Pasteboard & board, pasteboard::MainThread main_thread) {
        auto owner = std::make_shared<RecordingOwner>();
        const std::vector<std::string> types{std::string(pasteboard::plain_text_type),
                                             "org.nspasteboard.TransientType"};
        // declare_types does not move to the main thread by itself, so the worker sends it there.
        const auto count = on_main(main_thread, [&] { return board.declare_types(types, owner); });
        EXPECT_GT(count, 0);
        EXPECT_EQ(xclip_out(), "promised ✓");
        // The marker has index 0 and so info 1, which serve turns back into its name. The owner
        // answers it with an empty string.
        EXPECT_EQ(xclip_out("org.nspasteboard.TransientType"), "");
        {
            std::lock_guard lock(owner->mutex);
            // The order follows the two xclip runs. Nothing comes before them, because declaring
            // does not ask the owner for data.
            EXPECT_EQ(owner->asked,
                      (std::vector<std::string>{"public.utf8-plain-text", "org.nspasteboard.TransientType"}));
        }
        xclip_in("someone else");
        for (int i = 0; i < 1000 && !owner->lost; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(owner->lost);
        // No second wait is needed: lost raises the count before it calls changed_owner, so once
        // `lost` is true the count has already moved.
        EXPECT_NE(board.change_count(), count);
    });
}

TEST(GtkPasteboard, ImagesRoundTripAndClearLeavesNothing) {
    with_main_loop([](pasteboard::Pasteboard & board, pasteboard::MainThread) {
        // Two pixels of 4 bytes make 8: an opaque red and a blue with alpha 128, which shows
        // whether partial transparency survives.
        pasteboard::Image image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
        ASSERT_TRUE(board.write_image(image));
        EXPECT_EQ(board.read_image(), image);
        EXPECT_FALSE(board.read_text());
        ASSERT_TRUE(board.clear());
        EXPECT_FALSE(board.read_image());
        EXPECT_FALSE(xclip_out());
        // A 3 by 3 image needs 36 bytes and has 3, so it is refused before GTK is called.
        EXPECT_FALSE(board.write_image(pasteboard::Image{3, 3, {1, 2, 3}}));
    });
}

TEST(GtkPasteboard, ReadsRefuseToWaitOnTheMainThread) {
    with_main_loop([](pasteboard::Pasteboard & board, pasteboard::MainThread main_thread) {
        // Here the caller is the main thread, so request must return its error at once; waiting
        // would stop the loop and the test with it.
        auto read = on_main(main_thread, [&] { return board.read_text(); });
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "a clipboard read cannot wait on the main thread");
    });
}

} // namespace
