// The reliable paste with the in-memory pasteboard playing the target application, a recording
// synthesiser and a stand-in main thread; settling limits shortened.
#include "paste_tx/reliable_paste.h"

#include "input/tests/main_queue.h"
#include "paste_tx/paste_tx_log.h"

#include <key_synthesizer/recording_synthesizer.h>
#include <pasteboard/memory_pasteboard.h>

#include <spdlog/sinks/base_sink.h>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace sonvera;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Collects the lines of the reliable paste's two loggers.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy made under the mutex that base_sink holds while it calls sink_it_, so a line
    // logged from another thread cannot change the vector during the copy.
    Lines lines() {
        std::lock_guard lock(base_sink<std::mutex>::mutex_);
        return lines_;
    }
    // Counts over the shared sink's whole life, so lines of earlier fixtures are included;
    // new_lines() gives one fixture's part.
    std::size_t count(const std::string & line) {
        auto all = lines();
        return std::size_t(std::count(all.begin(), all.end(), line));
    }

protected:
    // Called by base_sink with the mutex already held: locking it again here would deadlock. The
    // payload is the bare message without time or level, which lets the tests compare exact
    // strings.
    void sink_it_(const spdlog::details::log_msg & record) override {
        lines_.emplace_back(record.payload.begin(), record.payload.end());
    }
    void flush_() override {}

private:
    Lines lines_;
};

// The static initialiser runs once, at the first fixture, so each logger gets the sink a single
// time. Adding it per fixture would record every line several times.
std::shared_ptr<LineSink> capture() {
    static auto sink = [] {
        auto made = std::make_shared<LineSink>();
        paste_tx::reliable_paste_log().sinks().push_back(made);
        paste_tx::paste_tx_log().sinks().push_back(made);
        return made;
    }();
    return sink;
}

struct Fixture {
    input::testing::MainQueue main;
    std::shared_ptr<pasteboard::MemoryPasteboard> board = std::make_shared<pasteboard::MemoryPasteboard>();
    // Borrowed: the state takes ownership of the synthesiser in the constructor, and this pointer
    // is good only as long as that object lives.
    key_synthesizer::RecordingSynthesizer * keys = nullptr;
    std::shared_ptr<input::InputSimulatorState> state;
    paste_tx::ReliablePastePorts ports;
    std::shared_ptr<LineSink> log = capture();
    // Where this fixture's lines begin in the shared sink. It must stay below `log`, because
    // members are initialised in the order they are declared.
    std::size_t log_start = log->lines().size();

    // `fail_keys_from` is handed to the synthesiser: with 0 the first modifier press already
    // fails, and without a value the chords go through.
    explicit Fixture(std::optional<std::size_t> fail_keys_from = {}) {
        auto recording = std::make_unique<key_synthesizer::RecordingSynthesizer>();
        recording->fail_from = fail_keys_from;
        // Taken before the move below, which leaves `recording` null.
        keys = recording.get();
        state = std::make_shared<input::InputSimulatorState>(std::move(recording), [] {
            auto layout = std::make_unique<text_input_source::TableLayout>();
            // The layout's single entry: key 55 with control gives v, which is why the expected
            // chords hold "click raw 55".
            layout->keys[{55, text_input_source::control_modifier}] = U'v';
            return std::expected<std::unique_ptr<text_input_source::KeyboardLayout>, std::string>(
                std::move(layout));
        });
        ports.clipboard = board;
        ports.input_state = [s = state] { return s; };
        ports.run_on_main = main.dispatch();
        // The third value, 600ms, is the time-out for a paste that nobody reads; the tests below
        // measure against it.
        ports.settling = paste_tx::Settling{2ms, 40ms, 600ms, 80ms};
    }

    // The synthesiser is used under the state's lock only; so is this look at it.
    Lines key_events() {
        auto locked = state->lock();
        return keys->events;
    }

    template <class F> auto on_main(F work) {
        std::promise<decltype(work())> done;
        auto answer = done.get_future();
        (void)main.dispatch()([&] { done.set_value(work()); });
        return answer.get();
    }

    // What the text output step does for the reliable road.
    std::expected<void, std::string> paste(paste_tx::ReliablePasteRequest request) {
        // This comes before the save: an earlier paste may still have its promise on the board,
        // and saving then would keep that transcript instead of what the user had.
        auto finished = on_main([&] { return paste_tx::finish_previous_paste(ports); });
        if (!finished)
            return finished;
        // Runs on the calling thread, outside on_main, because save_clipboard must stay off the
        // main thread.
        auto saved = paste_tx::save_clipboard(*board);
        return on_main([&] { return paste_tx::reliable_paste(ports, request, saved); });
    }

    // Waits until the pasteboard has no promise owner any more (the restore ran) or the limit passes.
    bool settled(std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            main.drain();
            // Both conditions are needed. A missing owner alone does not show that the settling
            // has ended, so one of its three closing lines must be logged too. After two pastes in
            // one fixture the first one's line is already there, and then the owner check is what
            // waits for the second.
            if (!board->has_owner() &&
                log_has_any({"[reliable-paste] restored previous clipboard",
                             "[reliable-paste] left transcript on clipboard as plain text",
                             "[reliable-paste] clipboard changed externally; leaving it untouched"}))
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Lines are only ever appended to the sink, so log_start never lies past the end.
    Lines new_lines() {
        auto all = log->lines();
        return Lines(all.begin() + std::ptrdiff_t(log_start), all.end());
    }
    // Compares whole messages; a wanted text that is just the beginning of a line finds nothing.
    bool log_has_any(std::initializer_list<std::string> wanted) {
        for (auto & line : new_lines())
            for (auto & w : wanted)
                if (line == w)
                    return true;
        return false;
    }
    bool logged(const std::string & line) { return log_has_any({line}); }
};

// The defaults ask for Enter after the paste and for the old clipboard to come back. Tests that
// are not about the submit pass false.
paste_tx::ReliablePasteRequest
request(bool auto_submit = true,
        settings::ClipboardHandling handling = settings::ClipboardHandling::dont_modify) {
    return {"transcript", settings::PasteMethod::ctrl_v, auto_submit, settings::AutoSubmitKey::enter,
            handling};
}

const Lines chord{"press control", "click raw 55", "release control"};
// The Enter events follow the released modifier, so the target gets a plain Return and not
// Control+Return.
const Lines chord_then_submit{"press control", "click raw 55", "release control", "press return",
                              "release return"};

TEST(ReliablePaste, AReadAfterTheChordIsAnsweredThenSubmittedAndTheClipboardRestored) {
    Fixture f;
    ASSERT_TRUE(f.board->write_text("earlier"));
    ASSERT_TRUE(f.paste(request()));
    // The transcript's type is declared together with three marker types, a convention that asks
    // clipboard managers not to keep the entry.
    EXPECT_EQ(f.board->declared(),
              (Lines{"public.utf8-plain-text", "org.nspasteboard.TransientType",
                     "org.nspasteboard.ConcealedType", "org.nspasteboard.AutoGeneratedType"}));
    // Plays the target application reading the promise. This read is what lets the settling end as
    // quiet and the Enter key be sent; the next test leaves it out.
    EXPECT_EQ(f.board->paste(), "transcript");
    ASSERT_TRUE(f.settled());
    EXPECT_EQ(std::get<std::string>(f.board->content()), "earlier");
    EXPECT_EQ(f.key_events(), chord_then_submit);
    // The write of "earlier" was change 1 on this new board, so the publication is change 2.
    EXPECT_TRUE(f.logged("[reliable-paste] published transcript as lazy promise (changeCount 2)"));
    EXPECT_TRUE(f.logged("[reliable-paste] paste chord sent (CtrlV)"));
    EXPECT_TRUE(f.logged("[reliable-paste] settling: reads went quiet"));
    EXPECT_TRUE(f.logged("[reliable-paste] restored previous clipboard"));
    auto lines = f.new_lines();
    // The milliseconds differ from run to run, so just the two ends of the line are compared.
    // Exactly one line is expected for the one read.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto & l) {
                                return l.starts_with("[reliable-paste] clipboard read ") &&
                                       l.ends_with("ms after chord");
                            }),
              1);
}

TEST(ReliablePaste, WithoutAReadItRestoresAfterTheTimeoutAndSubmitsNothing) {
    Fixture f;
    ASSERT_TRUE(f.board->write_text("earlier"));
    // The time-out counts from the publication, inside the paste: a busy machine may spend most of it
    // before the paste returns, so the wait is measured from before the paste.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.paste(request()));
    // The marker types are answered empty and do not count as reads.
    EXPECT_EQ(f.board->paste("org.nspasteboard.ConcealedType"), "");
    ASSERT_TRUE(f.settled());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
    EXPECT_TRUE(f.logged("[reliable-paste] settling: no read within timeout, restoring anyway"));
    EXPECT_EQ(std::get<std::string>(f.board->content()), "earlier");
    // The request asked for a submit, but with no read there is no sign that the text arrived, so
    // the chord stands without Return.
    EXPECT_EQ(f.key_events(), chord);
}

TEST(ReliablePaste, ANewOwnerIsLeftAloneButTheReadIsStillSubmitted) {
    Fixture f;
    ASSERT_TRUE(f.board->write_text("earlier"));
    ASSERT_TRUE(f.paste(request()));
    EXPECT_EQ(f.board->paste(), "transcript");
    // Copied after the read and before the settling ends: restoring "earlier" now would destroy
    // the newer copy.
    f.board->copy_elsewhere("the user's copy");
    ASSERT_TRUE(f.settled());
    EXPECT_TRUE(f.logged("[reliable-paste] settling: clipboard ownership lost"));
    EXPECT_TRUE(f.logged("[reliable-paste] clipboard changed externally; leaving it untouched"));
    EXPECT_EQ(std::get<std::string>(f.board->content()), "the user's copy");
    // The submit depends on the read having happened, not on who owns the clipboard afterwards.
    EXPECT_EQ(f.key_events(), chord_then_submit);
}

TEST(ReliablePaste, AFailedChordStillSucceedsAndRestoresQuickly) {
    Fixture f(0);
    ASSERT_TRUE(f.board->write_text("earlier"));
    // The transcript was published, so the paste reports success even though the chord fails; the
    // failure shows in the log.
    ASSERT_TRUE(f.paste(request()));
    ASSERT_TRUE(f.settled());
    EXPECT_TRUE(f.logged(
        "[reliable-paste] failed to send paste chord: Failed to press modifier key: synthetic failure"));
    EXPECT_TRUE(f.logged("[reliable-paste] settling: chord injection failed, restoring quickly"));
    EXPECT_EQ(std::get<std::string>(f.board->content()), "earlier");
    // The failed press is not recorded, and neither a v nor the requested Return follows it.
    EXPECT_TRUE(f.key_events().empty());
}

TEST(ReliablePaste, ASecondPasteFinishesTheFirstBeforeItSaves) {
    Fixture f;
    ASSERT_TRUE(f.board->write_text("earlier"));
    // Nobody reads this paste, so its promise is still waiting when the next one starts.
    ASSERT_TRUE(f.paste(request(false)));
    ASSERT_TRUE(f.paste(request(false)));
    // The first was restored at once, so the second saved "earlier" rather than the first promise.
    EXPECT_GE(f.log->count("[reliable-paste] restored previous clipboard"), 1u);
    ASSERT_TRUE(f.settled());
    std::this_thread::sleep_for(700ms); // past the first settling's own limit
    f.main.drain();
    EXPECT_EQ(std::get<std::string>(f.board->content()), "earlier");
    auto lines = f.new_lines();
    // One restore comes from finishing the first paste early, the other from the second paste's
    // time-out. A second time-out line would mean that the first settling went on after it had
    // been finished.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[reliable-paste] restored previous clipboard"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[reliable-paste] settling: no read within timeout, restoring anyway"),
              1);
}

TEST(ReliablePaste, CopyToClipboardLeavesTheTranscriptAsPlainText) {
    Fixture f;
    ASSERT_TRUE(f.board->write_text("earlier"));
    ASSERT_TRUE(f.paste(request(false, settings::ClipboardHandling::copy_to_clipboard)));
    EXPECT_EQ(f.board->paste(), "transcript");
    ASSERT_TRUE(f.settled());
    EXPECT_TRUE(f.logged("[reliable-paste] left transcript on clipboard as plain text"));
    // The text now lies on the board itself and no longer needs an owner to answer for it;
    // "earlier" is deliberately not brought back.
    EXPECT_FALSE(f.board->has_owner());
    EXPECT_EQ(f.board->read_text(), "transcript");
}

TEST(ReliablePaste, ASavedImageOrNothingComesBackAsItWas) {
    Fixture f;
    pasteboard::Image image{1, 1, {1, 2, 3, 4}};
    ASSERT_TRUE(f.board->write_image(image));
    ASSERT_TRUE(f.paste(request(false)));
    // Without a read this settles through the 600ms time-out, and the image is written back from
    // the saved copy.
    ASSERT_TRUE(f.settled());
    EXPECT_EQ(std::get<pasteboard::Image>(f.board->content()), image);

    // A fresh board that was never written: nothing is saved, so the restore clears it instead of
    // leaving the transcript.
    Fixture empty;
    ASSERT_TRUE(empty.paste(request(false)));
    ASSERT_TRUE(empty.settled());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(empty.board->content()));
}

// Terminals paste PRIMARY on Shift+Insert: the transcript is promised there too, a read there is a read
// of the paste, and the selection comes back as it was unless someone selected something meanwhile.
TEST(ReliablePaste, ThePrimarySelectionIsPromisedTooAndGivenBack) {
    Fixture f;
    auto primary = std::make_shared<pasteboard::MemoryPasteboard>();
    f.ports.primary = primary;
    primary->copy_elsewhere("selected");
    ASSERT_TRUE(f.board->write_text("earlier"));
    auto request_primary = request();
    request_primary.method = settings::PasteMethod::shift_insert;
    // The fixture's paste() saves the clipboard alone, so this test does its steps by hand. Both
    // boards are saved before the paste replaces their content.
    auto saved_primary = paste_tx::save_clipboard(*primary);
    auto saved = paste_tx::save_clipboard(*f.board);
    ASSERT_TRUE(
        f.on_main([&] { return paste_tx::reliable_paste(f.ports, request_primary, saved, saved_primary); }));
    // The clipboard itself is never read here, so the quiet ending and the Return below can come
    // only from this read.
    EXPECT_EQ(primary->paste(), "transcript");
    ASSERT_TRUE(f.settled());
    EXPECT_TRUE(f.logged("[reliable-paste] settling: reads went quiet"));
    // Key 118 has no entry in the fixture's layout table, unlike the v key of the other chord.
    EXPECT_EQ(f.key_events(),
              (Lines{"press shift", "click raw 118", "release shift", "press return", "release return"}));
    EXPECT_FALSE(primary->has_owner());
    EXPECT_EQ(std::get<std::string>(primary->content()), "selected");
    EXPECT_EQ(std::get<std::string>(f.board->content()), "earlier");

    // A new selection ends only PRIMARY's part: the clipboard is still restored, the selection kept.
    Fixture selected;
    auto other = std::make_shared<pasteboard::MemoryPasteboard>();
    selected.ports.primary = other;
    ASSERT_TRUE(selected.board->write_text("earlier"));
    ASSERT_TRUE(selected.paste(request()));
    EXPECT_EQ(selected.board->paste(), "transcript");
    // Replaces the promise on PRIMARY while the clipboard's own promise is still in place, so the
    // two boards must be judged separately.
    other->copy_elsewhere("the user's selection");
    ASSERT_TRUE(selected.settled());
    EXPECT_TRUE(selected.logged("[reliable-paste] settling: reads went quiet"));
    EXPECT_EQ(std::get<std::string>(other->content()), "the user's selection");
    EXPECT_EQ(std::get<std::string>(selected.board->content()), "earlier");
}

TEST(ReliablePaste, ErrorsThatSendTheStepToTheLegacyPaste) {
    Fixture f;
    // The port answers with a null state, and the paste must turn that into an error value.
    f.ports.input_state = [] { return std::shared_ptr<input::InputSimulatorState>(); };
    auto missing = f.paste(request());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), input::missing_state_error);

    Fixture refused;
    refused.board->refuse_declarations = true;
    auto declared = refused.paste(request());
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error(), "declareTypes:owner: failed");
    // The chord is sent only after the transcript is published; pressing it here would paste
    // whatever the clipboard held before.
    EXPECT_TRUE(refused.key_events().empty());
}

} // namespace
