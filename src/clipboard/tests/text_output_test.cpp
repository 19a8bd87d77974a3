// The text output step with doubles: a stand-in main thread, the in-memory pasteboard, and a
// synthesiser that plays the target application (it reads the clipboard when it sees a paste chord).
#include "clipboard/clipboard_log.h"
#include "clipboard/text_output.h"

#include "input/tests/main_queue.h"

#include <key_synthesizer/recording_synthesizer.h>
#include <pasteboard/memory_pasteboard.h>

#include <spdlog/sinks/base_sink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace sonvera;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using settings::PasteMethod;

// Collects the text of log records so that a test can look for a line. `base_sink` takes its own
// mutex around `sink_it_`, and `lines()` takes the same one, so a paste thread may log while a
// test looks.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy, since the vector may grow and move as soon as the lock is released.
    Lines lines() {
        std::lock_guard lock(base_sink<std::mutex>::mutex_);
        return lines_;
    }

protected:
    // Runs with the sink's mutex already held by `base_sink::log`, so locking it again here would
    // deadlock. The bare payload is kept, without time, level or logger name, which lets tests
    // compare whole lines for equality.
    void sink_it_(const spdlog::details::log_msg & record) override {
        lines_.emplace_back(record.payload.begin(), record.payload.end());
    }
    void flush_() override {}

private:
    Lines lines_;
};

// Gives every fixture the same sink. The two loggers outlive a single test, so a sink added for
// each fixture would pile up on them. The price is that lines of earlier tests stay in it, which
// is why `Fixture` remembers where its own lines begin.
std::shared_ptr<LineSink> captured_lines() {
    static auto sink = [] {
        auto made = std::make_shared<LineSink>();
        for (auto * logger : {&clipboard::clipboard_log(), &clipboard::actions_log()}) {
            // At trace level the logger itself filters nothing out, so a test can also expect
            // messages of the lowest levels.
            logger->set_level(spdlog::level::trace);
            logger->sinks().push_back(made);
        }
        return made;
    }();
    return sink;
}

// The target application: it takes the clipboard's text when the paste chord's main key is clicked,
// at once or `read_delay` later.
class TargetApplication final : public key_synthesizer::KeySynthesizer {
public:
    // Records what was sent, as lines such as "press control" or "click raw 55", and can be told
    // to fail from a given event on.
    key_synthesizer::RecordingSynthesizer keys;
    // Where this application pastes from. The fixture sets it to the clipboard; a test that plays
    // a terminal points it at the primary selection instead.
    std::shared_ptr<pasteboard::MemoryPasteboard> board;
    std::chrono::milliseconds read_delay{0};
    // Atomic because a test may flip it while a paste is still running on another thread.
    std::atomic<bool> reads{true}; // false: an application that ignores the chord
    // As on X11: the read is answered on our main thread, queued there when the chord's main key comes.
    input::MainDispatch answer_on_main;
    std::mutex mutex;
    Lines received;
    Lines keys_at_read; // what had been sent when the read was answered
    std::vector<std::thread> readers;

    // A joinable `std::thread` that is destroyed ends the process, and the readers use this
    // object's members, so they are joined before those members go.
    ~TargetApplication() override {
        for (auto & reader : readers)
            reader.join();
    }
    // Modifiers and Return come through here and are recorded without causing a read; the chord's
    // main key comes through `raw`.
    std::expected<void, std::string> key(key_synthesizer::Key k, key_synthesizer::Direction d) override {
        return keys.key(k, d);
    }
    // Records the event first and reads the clipboard only if that succeeded, so a key that failed
    // to go out makes nobody paste. Just a click counts as the chord's main key: in "press
    // control", "click raw 55", "release control" the read starts at the second event.
    std::expected<void, std::string> raw(std::uint16_t code, key_synthesizer::Direction d) override {
        auto sent = keys.raw(code, d);
        if (sent && reads && d == key_synthesizer::Direction::click && answer_on_main) {
            (void)answer_on_main([this] {
                auto text = board->paste();
                std::lock_guard lock(mutex);
                // Taken at the moment of the answer. If the held chord kept the main thread busy,
                // the release of the modifier would already be in this list.
                keys_at_read = keys.events;
                received.push_back(text.value_or("<nothing>"));
            });
            return sent;
        }
        // The read runs on its own thread so that `raw` returns at once and the sender goes on,
        // whatever the delay. This is what lets a test see whether the earlier clipboard is put
        // back too soon.
        if (sent && reads && d == key_synthesizer::Direction::click)
            readers.emplace_back([this] {
                std::this_thread::sleep_for(read_delay);
                auto text = board->paste();
                std::lock_guard lock(mutex);
                received.push_back(text.value_or("<nothing>"));
            });
        return sent;
    }
    std::expected<void, std::string> text(std::string_view t) override { return keys.text(t); }
    // Joins before it locks, because a reader needs the mutex to store its text and would
    // otherwise wait for us while we wait for it. The list is cleared afterwards, since joining
    // the same threads again in the destructor would throw.
    Lines got() {
        for (auto & reader : readers)
            reader.join();
        readers.clear();
        std::lock_guard lock(mutex);
        return received;
    }
};

// The calls made through the reporting ports, in the order they came. They may come from paste
// threads, hence the lock and the copy handed out by `all()`.
struct Reported {
    std::mutex mutex;
    Lines calls;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    Lines all() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// One text output step with its doubles. A test changes `settings` and the doubles, then runs
// `paste()` or takes `ports()` and adjusts them. Several port callbacks capture `this`, so the
// fixture has to outlive any paste that uses them.
struct Fixture {
    input::testing::MainQueue main;
    std::shared_ptr<pasteboard::MemoryPasteboard> board = std::make_shared<pasteboard::MemoryPasteboard>();
    std::shared_ptr<pasteboard::MemoryPasteboard> primary; // none unless a test gives one
    // Points into the synthesiser that `state` owns, and is valid as long as `state` is.
    TargetApplication * target = nullptr;
    std::shared_ptr<input::InputSimulatorState> state;
    settings::AppSettings settings;
    std::shared_ptr<Reported> reported = std::make_shared<Reported>();
    // Equals the last value in `job()`, so the job counts as the newest dictation; a test stores 8
    // to play a later one.
    std::atomic<std::uint64_t> dictations{7};
    // Equals the 3 that `job()` passes along with it, so the job is not cancelled; a test stores 4
    // to cancel it.
    std::shared_ptr<std::atomic<std::uint64_t>> cancel = std::make_shared<std::atomic<std::uint64_t>>(3);
    std::shared_ptr<LineSink> log = captured_lines();
    std::atomic<bool> overlay_focused{false};
    std::shared_ptr<Lines> told = std::make_shared<Lines>(); // the reasons the user heard
    // Has to be declared after `log`, because members are initialised in the order of declaration
    // and this one reads the sink.
    std::size_t log_start = log->lines().size();
    // When false, the `input_state` port returns null, as if the input simulator had not been set
    // up.
    bool with_state = true;

    // `fail_keys_from` is the index of the first key event that fails: 0 makes the very first one
    // fail, and without a value none does.
    explicit Fixture(std::optional<std::size_t> fail_keys_from = {}) {
        auto app = std::make_unique<TargetApplication>();
        app->board = board;
        app->keys.fail_from = fail_keys_from;
        // Taken before the move below, which hands the application over to `state`.
        target = app.get();
        state = std::make_shared<input::InputSimulatorState>(std::move(app), [] {
            auto layout = std::make_unique<text_input_source::TableLayout>();
            // The layout yields "v" for code 55 with Control held, and that is where the "click
            // raw 55" in the expected chords comes from.
            layout->keys[{55, text_input_source::control_modifier}] = U'v';
            return std::expected<std::unique_ptr<text_input_source::KeyboardLayout>, std::string>(
                std::move(layout));
        });
        // With both delays at zero, a paste that puts the clipboard back in time cannot owe it to
        // a fixed pause; it has to wait for the read.
        settings.paste_delay_ms = 0;
        settings.paste_delay_after_ms = 0;
    }

    // Builds the ports anew on each call. `settings`, `state` and the flags are looked up when a
    // callback runs, but `board` and `primary` are copied here, so a test must set `primary`
    // before it calls this.
    clipboard::TextOutputPorts ports() {
        clipboard::TextOutputPorts p;
        p.get_settings = [this] { return std::expected<settings::AppSettings, std::string>(settings); };
        p.run_on_main = main.dispatch();
        p.clipboard = board;
        p.primary = primary;
        p.input_state = [this] { return with_state ? state : nullptr; };
        p.emit_paste_error = [r = reported] { r->add("paste-error"); };
        p.overlay_has_focus = [this] { return overlay_focused.load(); };
        // Notes the reason in `told` and a plain marker in `reported`, so a test can check the
        // wording and the place in the sequence separately.
        p.report_not_arrived = [r = reported, told = told](const std::string & reason) {
            told->push_back(reason);
            r->add("told the user");
        };
        p.reporting.hide_recording_overlay = [r = reported] { r->add("hide overlay"); };
        p.reporting.set_tray_idle = [r = reported] { r->add("tray idle"); };
        p.reporting.emit_transcription_complete = [r = reported](clipboard::PasteOutcome outcome,
                                                                 std::uint64_t samples,
                                                                 clipboard::Clock::time_point) {
            r->add(std::string("complete ") +
                   (outcome == clipboard::PasteOutcome::typed ? "typed" : "failed") + " " +
                   std::to_string(samples));
        };
        p.reporting.dictation_generation = [this] { return dictations.load(); };
        // Short times keep the suite quick. A test whose target reads late or not at all raises
        // the confirmation timeout in its own copy of the ports.
        p.timing.auto_submit_delay = 1ms;
        p.timing.script_time_limit = 1s;
        p.timing.confirmation = paste_tx::Settling{2ms, 30ms, 400ms, 60ms};
        return p;
    }

    // A job for 16000 samples whose cancel value 3 and dictation number 7 match the fixture's
    // counters, so by default it is neither cancelled nor overtaken.
    clipboard::PasteJob job(std::string text = "hello") {
        return clipboard::PasteJob{
            std::move(text), clipboard::Clock::now(), clipboard::Clock::now(), 16000, cancel, 3, 7};
    }

    // Runs the whole step on the calling thread, with a fresh job and fresh ports, and returns
    // when the step does.
    void paste(std::string text = "hello") { clipboard::paste_on_main_thread(job(std::move(text)), ports()); }

    // The synthesiser is used under the state's lock only; so is this look at it.
    Lines keys() {
        auto locked = state->lock();
        return target->keys.events;
    }
    // Only what was logged since this fixture was made; the sink still holds the lines of fixtures
    // before it.
    Lines new_lines() {
        auto all = log->lines();
        return Lines(all.begin() + std::ptrdiff_t(log_start), all.end());
    }
    // Compares the whole line, so a message that merely contains the text does not count.
    bool logged(const std::string & line) {
        auto lines = new_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// The full sequence of a step that succeeded. The vectors are compared as a whole, so an extra,
// missing or reordered call fails the test.
const Lines reset_and_typed{"hide overlay", "tray idle", "complete typed 16000"};
// On failure the error event and the word to the user come before the overlay is hidden, and the
// completion is still sent, marked as failed.
const Lines failed_report{"paste-error", "told the user", "hide overlay", "tray idle",
                          "complete failed 16000"};
const Lines ctrl_v{"press control", "click raw 55", "release control"};

TEST(TextOutput, MethodNoneInsertsNothingAndCopiesOnlyWhenAsked) {
    Fixture f;
    f.settings.paste_method = PasteMethod::none;
    // Switched on to show that method None sends no Return either: there is no text to submit.
    f.settings.auto_submit = true;
    f.paste();
    EXPECT_TRUE(f.keys().empty());
    EXPECT_EQ(f.board->writes(), 0u);
    EXPECT_EQ(f.reported->all(), reset_and_typed);
    EXPECT_TRUE(f.logged("PasteMethod::None selected - skipping paste action"));
    EXPECT_TRUE(f.logged("Using paste method: None, delay before: 0ms, delay after: 0ms"));

    Fixture copy;
    copy.settings.paste_method = PasteMethod::none;
    copy.settings.clipboard_handling = settings::ClipboardHandling::copy_to_clipboard;
    copy.settings.append_trailing_space = true;
    copy.settings.auto_submit = true;
    copy.paste();
    EXPECT_TRUE(copy.keys().empty());
    // The copy carries the appended space too: "hello" becomes "hello ".
    EXPECT_EQ(copy.board->read_text(), "hello ");
    EXPECT_EQ(copy.reported->all(), reset_and_typed);
}

TEST(TextOutput, DirectTypingTypesTheTextThenSubmits) {
    Fixture f;
    f.settings.paste_method = PasteMethod::direct;
    f.settings.append_trailing_space = true;
    f.settings.auto_submit = true;
    f.settings.auto_submit_key = settings::AutoSubmitKey::ctrl_enter;
    f.paste();
    // The space is part of the typed text, and the submit chord follows it with Return nested
    // inside Control.
    EXPECT_EQ(f.keys(),
              (Lines{"text hello ", "press control", "press return", "release return", "release control"}));
    // Direct typing leaves the clipboard alone, so there is nothing to put back.
    EXPECT_EQ(f.board->writes(), 0u);
    EXPECT_EQ(f.reported->all(), reset_and_typed);
}

// The target asks for the clipboard when it sees the chord's main key, and our main thread answers:
// the hold before the modifiers come up must not keep it from answering.
TEST(TextOutput, TheTargetsReadIsAnsweredWhileTheChordIsStillHeld) {
    for (auto method : {PasteMethod::ctrl_v, PasteMethod::shift_insert}) {
        Fixture f;
        f.settings.paste_method = method;
        f.target->answer_on_main = f.main.dispatch();
        f.paste();
        // Here the read is queued on the main thread, not on a reader thread, so the join in
        // `got()` would not wait for it.
        f.main.drain();
        EXPECT_EQ(f.target->got(), Lines{"hello"});
        const auto sent = f.keys();
        ASSERT_EQ(sent.size(), 3u);
        std::lock_guard lock(f.target->mutex);
        // Of the three events the first two had been sent when the read was answered. For
        // Control+V these are "press control" and "click raw 55", with the release still to come.
        EXPECT_EQ(f.target->keys_at_read, Lines(sent.begin(), sent.begin() + 2)) << sent.back();
    }
}

// Terminals take Control+V as a literal ^V; with a terminal in front the paste uses Shift+Insert, which
// they paste from PRIMARY. A method the user chose for terminals, or another application, is left as set.
TEST(TextOutput, ControlVIntoATerminalBecomesShiftInsert) {
    // The three chords differ in modifiers and main key, so the recorded events alone tell which
    // one was chosen.
    const Lines shift_insert{"press shift", "click raw 118", "release shift"};
    const Lines ctrl_shift_v{"press control", "press shift", "click raw 55", "release shift",
                             "release control"};
    // `front` is the window in front when the paste starts; no value means that none could be
    // named, and then the method stays as set.
    struct Case {
        PasteMethod method;
        std::optional<clipboard::WindowClass> front;
        bool reliable;
        Lines keys;
    };
    const clipboard::WindowClass xterm{"xterm", "XTerm"};
    for (const auto & c :
         {Case{PasteMethod::ctrl_v, xterm, false, shift_insert},
          Case{PasteMethod::ctrl_v, xterm, true, shift_insert},
          Case{PasteMethod::ctrl_v, clipboard::WindowClass{"gnome-terminal-server", "Gnome-terminal"}, false,
               shift_insert},
          Case{PasteMethod::ctrl_v, clipboard::WindowClass{"gedit", "Gedit"}, false, ctrl_v},
          Case{PasteMethod::ctrl_v, std::nullopt, false, ctrl_v},
          Case{PasteMethod::ctrl_shift_v, xterm, false, ctrl_shift_v}}) {
        Fixture f;
        // Set before `ports()` is called, because the ports copy this pointer.
        f.primary = std::make_shared<pasteboard::MemoryPasteboard>();
        f.settings.paste_method = c.method;
        f.settings.reliable_paste = c.reliable;
        auto ports = f.ports();
        ports.front_window = [front = c.front] { return front; };
        clipboard::paste_on_main_thread(f.job(), ports);
        // The reliable paste's settling ends with the promise gone.
        for (int i = 0; i < 400 && (f.keys().size() < c.keys.size() || f.board->has_owner()); ++i)
            std::this_thread::sleep_for(5ms);
        f.main.drain();
        EXPECT_EQ(f.keys(), c.keys) << (c.front ? c.front->name : "no window");
        EXPECT_EQ(f.reported->all(), reset_and_typed);
    }
}

TEST(TextOutput, TheLegacyPasteRestoresThePreviousClipboardAfterTheTargetRead) {
    Fixture f;
    f.settings.auto_submit = true;
    ASSERT_TRUE(f.board->write_text("earlier"));
    f.paste();
    // Read before the board is checked: this waits for the target's read, and "hello" shows that
    // the earlier text had not yet come back at that moment.
    EXPECT_EQ(f.target->got(), Lines{"hello"});
    EXPECT_EQ(std::get<std::string>(f.board->content()), "earlier");
    // Return comes after the chord is fully released, so it arrives without Control held.
    EXPECT_EQ(f.keys(),
              (Lines{"press control", "click raw 55", "release control", "press return", "release return"}));
    EXPECT_EQ(f.reported->all(), reset_and_typed);
}

TEST(TextOutput, ASlowTargetStillGetsTheTranscriptNotThePreviousClipboard) {
    Fixture f;
    f.target->read_delay = 150ms; // far beyond the paste delays, which are 0 here
    ASSERT_TRUE(f.board->write_text("earlier"));
    // The wait ends with the read; its limit only has to outlast a busy machine's delay of the reader.
    auto ports = f.ports();
    // With a short limit the wait could run out before a delayed reader gets its turn, and the
    // target would then receive "earlier".
    ports.timing.confirmation.timeout = std::chrono::minutes(1);
    clipboard::paste_on_main_thread(f.job(), ports);
    EXPECT_EQ(f.target->got(), Lines{"hello"});
    EXPECT_EQ(std::get<std::string>(f.board->content()), "earlier");
}

// A terminal pastes PRIMARY on Shift+Insert: the text is there for the chord, and the earlier selection
// comes back after the read.
TEST(TextOutput, TheLegacyPastePutsTheTextOnThePrimarySelectionToo) {
    Fixture f;
    f.primary = std::make_shared<pasteboard::MemoryPasteboard>();
    // The target now reads the primary selection, as a terminal does on Shift+Insert.
    f.target->board = f.primary;
    f.settings.paste_method = PasteMethod::shift_insert;
    // The two selections start with different contents, so putting one's text back on the other
    // would show.
    f.primary->copy_elsewhere("selected");
    f.board->copy_elsewhere("earlier");
    f.paste();
    EXPECT_EQ(f.target->got(), Lines{"hello"});
    EXPECT_EQ(std::get<std::string>(f.primary->content()), "selected");
    EXPECT_EQ(std::get<std::string>(f.board->content()), "earlier");
    EXPECT_EQ(f.reported->all(), reset_and_typed);

    Fixture empty;
    empty.primary = std::make_shared<pasteboard::MemoryPasteboard>();
    empty.paste();
    EXPECT_EQ(empty.target->got(), Lines{"hello"});
    // A primary selection that held nothing must hold nothing again; the transcript must not stay
    // behind on it.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(empty.primary->content()));
}

// A target that never reads holds the first paste in its wait; a later dictation cuts that wait short
// instead of queueing behind it. The wait's own limit is far beyond any test's time.
TEST(TextOutput, ALaterPasteDoesNotWaitBehindATargetThatNeverReads) {
    Fixture f;
    f.target->reads = false;
    f.board->copy_elsewhere("earlier");
    auto ports = f.ports();
    // If the second paste did not cut the first one's wait short, the test would hang here for an
    // hour instead of passing late.
    ports.timing.confirmation.timeout = std::chrono::hours(1);
    std::thread first([&] { clipboard::paste_on_main_thread(f.job("first"), ports); });
    // Three events are the whole chord. Only then may `reads` turn true; any earlier, and the
    // target could still answer the first chord and receive "first".
    while (f.keys().size() < 3)
        std::this_thread::sleep_for(2ms);
    f.target->reads = true;
    clipboard::paste_on_main_thread(f.job("second"), ports);
    first.join();
    EXPECT_EQ(f.target->got(), Lines{"second"});
    // The second paste must not take the first one's transcript for the user's clipboard: what
    // returns is "earlier", not "first".
    EXPECT_EQ(std::get<std::string>(f.board->content()), "earlier");
    const auto reported = f.reported->all();
    // The first paste counts as typed although nobody read it, because its keys did go out.
    EXPECT_EQ(std::count(reported.begin(), reported.end(), "complete typed 16000"), 2);
}

TEST(TextOutput, TheLegacyPastePutsBackAnImageOrClearsAnEmptyClipboard) {
    Fixture f;
    f.settings.paste_method = PasteMethod::shift_insert;
    pasteboard::Image image{1, 1, {9, 8, 7, 6}};
    ASSERT_TRUE(f.board->write_image(image));
    f.paste();
    EXPECT_EQ(f.target->got(), Lines{"hello"});
    // The same image comes back, pixel bytes included, and not just some image.
    EXPECT_EQ(std::get<pasteboard::Image>(f.board->content()), image);
    EXPECT_TRUE(f.logged("Restoring image to clipboard"));

    Fixture empty;
    ASSERT_TRUE(empty.board->write_text(""));
    empty.paste();
    EXPECT_EQ(empty.target->got(), Lines{"hello"});
    // The transcript is cleared away and nothing is put in its place.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(empty.board->content()));
}

// A text that did not arrive stays at hand: on the clipboard in place of what it held, and the user
// hears why, where the user is.
TEST(TextOutput, AFailedRoadLeavesTheTextOnTheClipboardAndTellsTheUser) {
    for (auto method : {PasteMethod::ctrl_v, PasteMethod::direct}) {
        // The first key event already fails, so neither the chord nor the typed text gets through.
        Fixture f(0);
        f.settings.paste_method = method;
        f.settings.auto_submit = true;
        ASSERT_TRUE(f.board->write_text("earlier"));
        f.paste("héllo ß");
        // On success "earlier" would come back; after a failure it gives way to the transcript,
        // accents included, so the user can paste it by hand.
        EXPECT_EQ(std::get<std::string>(f.board->content()), "héllo ß");
        EXPECT_EQ(f.reported->all(), failed_report);
        EXPECT_EQ(f.told->size(), 1u);
    }
    Fixture chord(0);
    chord.paste();
    EXPECT_TRUE(
        chord.logged("Failed to paste transcription: Failed to press modifier key: synthetic failure"));
    // The user hears the bare reason, without the "Failed to paste transcription" prefix of the
    // log line.
    EXPECT_EQ(*chord.told, Lines{"Failed to press modifier key: synthetic failure"});
}

// Where the compositor gave our overlay the focus, the keys would type into it: nothing is sent, and
// the step fails, never "Text pasted successfully".
TEST(TextOutput, NothingIsSentIntoOurOwnOverlay) {
    for (auto method : {PasteMethod::ctrl_v, PasteMethod::direct, PasteMethod::shift_insert}) {
        Fixture f;
        f.settings.paste_method = method;
        f.overlay_focused = true;
        f.paste();
        EXPECT_TRUE(f.keys().empty());
        EXPECT_EQ(f.target->got(), Lines{});
        EXPECT_EQ(f.board->read_text(), "hello") << "kept on the clipboard";
        EXPECT_EQ(f.reported->all(), failed_report);
        EXPECT_EQ(*f.told, Lines{std::string(clipboard::overlay_focus_error)});
        const auto lines = f.new_lines();
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string & l) {
            return l.starts_with("Text pasted successfully");
        }));
    }
    // Nothing to insert: the overlay's focus does not matter.
    Fixture none;
    none.settings.paste_method = PasteMethod::none;
    none.overlay_focused = true;
    none.paste();
    EXPECT_EQ(none.reported->all(), reset_and_typed);
}

TEST(TextOutput, AClipboardThatCannotBeWrittenFailsTheStepAtOnce) {
    Fixture f;
    f.board->fail_writes = "selection refused";
    f.paste();
    // No chord may follow a failed write, since the target would then paste whatever the clipboard
    // held before.
    EXPECT_TRUE(f.keys().empty());
    EXPECT_EQ(f.reported->all(), failed_report);
    EXPECT_TRUE(f.logged("Failed to paste transcription: Failed to write to clipboard: selection refused"));
}

TEST(TextOutput, ReliablePasteWithoutTheSynthesizerFallsBackToTheLegacyPaste) {
    Fixture f;
    f.settings.reliable_paste = true;
    // Both roads need the synthesiser. The reliable one notices that it is missing and hands over
    // to the legacy one, which fails for the same reason, and the failure is reported once.
    f.with_state = false;
    f.paste();
    EXPECT_TRUE(
        f.logged("Reliable paste unavailable (Input simulator state is not initialized); falling back to "
                 "legacy paste"));
    EXPECT_TRUE(f.logged("Failed to paste transcription: Input simulator state is not initialized"));
    EXPECT_EQ(f.reported->all(), failed_report);
}

TEST(TextOutput, ReliablePasteLeavesTheSubmitAndCopyToItsSettling) {
    Fixture f;
    f.settings.reliable_paste = true;
    f.settings.auto_submit = true;
    ASSERT_TRUE(f.board->write_text("earlier"));
    f.paste();
    // The completion is checked as soon as the paste returns, before the loop below has waited for
    // the submit keys.
    EXPECT_EQ(f.reported->all(), reset_and_typed);
    EXPECT_EQ(f.target->got(), Lines{"hello"});
    // Waits up to 10 seconds (2000 rounds of 5 ms) for the fifth event, which is the release of
    // Return, and drains the main queue so that work handed to it can run.
    for (int i = 0; i < 2000 && f.keys().size() < 5; ++i) {
        std::this_thread::sleep_for(5ms);
        f.main.drain();
    }
    EXPECT_EQ(f.keys(),
              (Lines{"press control", "click raw 55", "release control", "press return", "release return"}));
    // Looked at as soon as the submit keys are in, so the earlier text has to be back by then.
    EXPECT_EQ(std::get<std::string>(f.board->content()), "earlier");
}

TEST(TextOutput, ACancelBeforeThePasteEndsQuietly) {
    Fixture f;
    // The job carries 3, so 4 means that a cancel came after it was made. The overlay and the tray
    // are reset, but no completion and no error are sent.
    f.cancel->store(4);
    f.paste();
    EXPECT_TRUE(f.keys().empty());
    EXPECT_EQ(f.reported->all(), (Lines{"hide overlay", "tray idle"}));
    EXPECT_TRUE(f.logged("Transcription operation cancelled before paste"));

    // A cancel that lands while the paste waits for the paste lock (here: while it reads the settings
    // under that lock) is seen again there.
    Fixture late;
    late.settings.paste_method = PasteMethod::none;
    late.settings.clipboard_handling = settings::ClipboardHandling::copy_to_clipboard;
    auto ports = late.ports();
    ports.get_settings = [&late] {
        // The first check has passed by the time the settings are read, so the cancel can be
        // noticed only by a later one.
        late.cancel->store(4);
        return std::expected<settings::AppSettings, std::string>(late.settings);
    };
    clipboard::paste_on_main_thread(late.job(), ports);
    // The settings ask for a copy, so a cancel that went unnoticed would show as one write here.
    EXPECT_EQ(late.board->writes(), 0u);
    EXPECT_EQ(late.reported->all(), (Lines{"hide overlay", "tray idle"}));
}

TEST(TextOutput, ANewerDictationKeepsItsOverlayButTheCompletionIsSent) {
    Fixture f;
    f.settings.paste_method = PasteMethod::none;
    // The job belongs to dictation 7, so the overlay and the tray now serve dictation 8 and must
    // be left as they are.
    f.dictations = 8;
    f.paste();
    EXPECT_EQ(f.reported->all(), Lines{"complete typed 16000"});
}

TEST(TextOutput, TwoStepsInsertOneAfterTheOther) {
    Fixture f;
    f.settings.paste_method = PasteMethod::direct;
    f.settings.auto_submit = true;
    ASSERT_TRUE(clipboard::start_paste_thread(f.job("first"), f.ports()));
    ASSERT_TRUE(clipboard::start_paste_thread(f.job("second"), f.ports()));
    // Each step reports three calls, so six mean that both are done. The wait gives up after 10
    // seconds.
    for (int i = 0; i < 2000 && f.reported->all().size() < 6; ++i)
        std::this_thread::sleep_for(5ms);
    auto keys = f.keys();
    // Text, press and release of Return for each of the two steps.
    ASSERT_EQ(keys.size(), 6u);
    // Each text is followed by its own submit before the other text starts.
    EXPECT_EQ(keys[1], "press return");
    EXPECT_EQ(keys[4], "press return");
    // Which step goes first is left open, as the threads may start in either order; what counts is
    // that the texts differ and do not interleave.
    EXPECT_TRUE(keys[0].starts_with("text ") && keys[3].starts_with("text ") && keys[0] != keys[3]);
}

TEST(RunInput, ARefusedOrDroppedHandOverIsAnError) {
    input::testing::MainQueue refusing;
    // The queue turns the task away at the hand-over, and the error carries its reason.
    refusing.refuse();
    auto refused =
        clipboard::run_input_on_main_thread(refusing.dispatch(), [] { return clipboard::Result{}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to run input on the main thread: event loop closed");

    input::testing::MainQueue dropping;
    // Here the task is discarded without being run. The caller must get an error rather than wait
    // for a result that cannot come.
    dropping.drop_everything();
    auto dropped =
        clipboard::run_input_on_main_thread(dropping.dispatch(), [] { return clipboard::Result{}; });
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), "Main thread dropped the input request");
}

// External scripts, written into a scratch folder.
struct Scripts {
    // The process id and the clock keep the folders of parallel runs and of successive tests
    // apart.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("sonvera-scripts-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    Scripts() {
        std::filesystem::create_directories(dir);
        // By default, writing to a pipe whose reader has gone ends the process with SIGPIPE; when
        // ignored, the write fails with an error instead. This holds for the whole test process
        // and stays in force after the struct is gone.
        std::signal(SIGPIPE, SIG_IGN);
    }
    ~Scripts() { std::filesystem::remove_all(dir); }
    std::string write(const std::string & name, const std::string & body, bool executable = true) {
        auto path = dir / name;
        // The stream is a temporary and closes at the end of this statement. Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // Without any execute bit even root may not run the file, so the "Permission denied" case
        // does not depend on who runs the tests.
        std::filesystem::permissions(path, executable ? std::filesystem::perms::owner_all
                                                      : std::filesystem::perms::owner_read);
        return path.string();
    }
};

TEST(ExternalScript, GetsTheTextAsItsOnlyArgument) {
    Scripts scripts;
    const auto out = (scripts.dir / "received").string();
    Fixture f;
    f.settings.paste_method = PasteMethod::external_script;
    f.settings.append_trailing_space = true;
    // Shell characters in the text stay text: no shell ever sees it.
    f.settings.external_script_path =
        scripts.write("paste", "printf '%s|%s|' \"$#\" \"$1\" > '" + out + "'; cat >> '" + out +
                                   "'; echo noise; echo more >&2");
    f.paste("naïve café 你好 — 1/2 $(touch pwned) `id` ; 'x'");
    std::ifstream received(out);
    std::string all((std::istreambuf_iterator<char>(received)), {});
    // The 1 is the script's argument count, and the space before the last bar is the appended one.
    // Nothing follows that bar, although the script adds its standard input there, so that input
    // was empty.
    EXPECT_EQ(all, "1|naïve café 你好 — 1/2 $(touch pwned) `id` ; 'x' |") << "one argument, empty input";
    EXPECT_FALSE(std::filesystem::exists(scripts.dir / "pwned"));
    EXPECT_EQ(f.reported->all(), reset_and_typed);
}

TEST(ExternalScript, ATextTooLongForOneArgumentIsAClearErrorAndRunsNothing) {
    Scripts scripts;
    // The script's only effect is to create this file, so its existence tells whether the script
    // ran.
    const auto ran = scripts.dir / "ran";
    const auto script = scripts.write("paste", "touch '" + ran.string() + "'");
    // The longest text the kernel takes as one argument still reaches the script.
    for (const std::size_t length : {std::size_t(32 * 4096 - 1), std::size_t(32 * 4096)}) {
        SCOPED_TRACE(length);
        // Clears the trace of the round before, which would otherwise pass for a run in this one.
        std::filesystem::remove(ran);
        Fixture f;
        f.settings.paste_method = PasteMethod::external_script;
        f.settings.external_script_path = script;
        f.paste(std::string(length, 'a'));
        // 32 * 4096 is 131072, and Linux counts the closing zero byte in that limit. So 131071
        // bytes fit and 131072 do not.
        const bool fits = length < 32 * 4096;
        EXPECT_EQ(std::filesystem::exists(ran), fits);
        if (fits) {
            EXPECT_EQ(f.reported->all(), reset_and_typed);
        } else {
            EXPECT_TRUE(f.logged("Failed to paste transcription: Failed to execute external script '" +
                                 script +
                                 "': the text of 131072 bytes is longer than one program argument may be "
                                 "(131071 bytes)"));
            EXPECT_EQ(f.reported->all(), failed_report);
        }
    }
}

TEST(ExternalScript, FailuresNameTheScriptAndWhy) {
    Scripts scripts;
    struct Case {
        std::optional<std::string> path;
        std::string error;
    };
    const auto exits_2 = scripts.write("exits", "exit 2");
    // The shell kills itself, and a process ended by a signal has no exit code, hence "None" in
    // the message.
    const auto killed = scripts.write("killed", "kill -9 $$");
    // Sleeps far longer than the fixture's script limit of 1 second, so the step has to give up on
    // it.
    const auto slow = scripts.write("slow", "sleep 20");
    // A harmless script that lacks the execute bit: the failure is in starting it, not in what it
    // does.
    const auto plain = scripts.write("plain", "exit 0", false);
    const Case cases[] = {
        {std::nullopt, "External script path is not configured"},
        {"", "External script path is not configured"},
        {exits_2, "External script '" + exits_2 + "' failed with exit code Some(2)"},
        {killed, "External script '" + killed + "' failed with exit code None"},
        {slow, "External script '" + slow + "' did not finish within 1 s"},
        {"relative/paste.sh",
         "Failed to execute external script 'relative/paste.sh': the path is not absolute"},
        {scripts.dir.string(),
         "Failed to execute external script '" + scripts.dir.string() + "': not a regular file"},
        {plain, "Failed to execute external script '" + plain + "': Permission denied (os error 13)"},
    };
    for (const auto & c : cases) {
        // A new fixture for each case, so `logged` does not find the message of a case before it.
        Fixture f;
        f.settings.paste_method = PasteMethod::external_script;
        f.settings.external_script_path = c.path;
        f.paste();
        EXPECT_TRUE(f.logged("Failed to paste transcription: " + c.error)) << c.error;
        EXPECT_EQ(f.reported->all(), failed_report);
    }
}

} // namespace
