// The real core start-up on a private display: every manager it builds has each of its hooks connected,
// so a start-up that forgets one fails here instead of in the user's hands.
#include "app/core.h"

#include "commands/models/model_commands.h"
#include "managers/audio/recording_manager.h"
#include "managers/history/history_manager.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/transcription_jobs/transcription_jobs.h"
#include "overlay/overlay.h"
#include "secure_input/state.h"
#include "tray/tray_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

using namespace sonvera;
using testing::IsEmpty;

// Starts the real core in a throwaway folder and removes the folder afterwards. Failures are
// thrown because a constructor cannot use the ASSERT macros; the test framework reports the
// exception as a failed test.
struct Core {
    std::filesystem::path folder;
    std::shared_ptr<desktop::App> app;

    Core() {
        // The process id keeps test programs running at the same time apart. Two Core objects in
        // one process would share the folder, so one must be gone before the next is built.
        folder = std::filesystem::temp_directory_path() / ("core-hooks-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder / "data" / "logs");
        app::DataLocation location{folder / "data", folder / "data" / "logs", folder / "resources"};
        desktop::Context context;
        context.resource_dir = location.resource_dir;
        auto created = desktop::App::create(context);
        if (!created)
            throw std::runtime_error(created.error());
        app = *created;
        // The settings are put into the app before initialize_core is given it; keep this order.
        app::manage_settings(*app, location);
        app::CoreOptions options;
        // Both launch-at-login actions are replaced by ones that merely report success, so
        // starting the core here does not alter the login entries of the machine running the test.
        options.launch_at_login = {[] { return std::expected<void, std::string>{}; },
                                   [] { return std::expected<void, std::string>{}; }};
        auto started = app::initialize_core(app, location, std::move(options));
        if (!started)
            throw std::runtime_error(started.error());
    }
    ~Core() {
        // The app is let go before its folder is deleted. The error code overload keeps a failed
        // removal from throwing out of the destructor.
        app.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Looks a manager up by its type. A missing one throws with a message, so the tests can use
    // the result without checking for null.
    template <class T> std::shared_ptr<T> managed() const {
        auto found = app->state<T>();
        if (!found)
            throw std::runtime_error("a manager is missing from the managed state");
        return found;
    }
};

// Each manager names its own empty hooks, so a failure prints exactly which ones were forgotten.
// Parts without such a list have their functions tested one by one.
TEST(CoreStartUp, ConnectsEveryHookOfEveryManagerItBuilds) {
    Core core;

    EXPECT_THAT(core.managed<transcription_jobs::TranscriptionJobs>()->unconnected_hooks(), IsEmpty())
        << "the background job queue";
    EXPECT_THAT(core.managed<transcription::TranscriptionManager>()->unconnected_hooks(), IsEmpty())
        << "the transcription manager";
    EXPECT_THAT(core.managed<audio::AudioRecordingManager>()->unconnected_hooks(), IsEmpty())
        << "the recording manager";
    EXPECT_THAT(core.managed<models::ModelManager>()->app().unconnected_hooks(), IsEmpty())
        << "the model manager";
    EXPECT_TRUE(core.managed<history::HistoryManager>()->emitter().emit) << "the history's events";
    EXPECT_THAT(systray::unconnected_hooks(core.managed<systray::Tray>()->sources), IsEmpty()) << "the tray";

    auto control = core.managed<commands::TranscriptionControl>();
    // An empty std::function converts to false. The list is written by hand, so a function added
    // to TranscriptionControl must be added here too.
    for (bool connected : {bool(control->file_transcription_active), bool(control->begin_load),
                           bool(control->end_load), bool(control->load_model), bool(control->unload_model),
                           bool(control->model_load_status)})
        EXPECT_TRUE(connected) << "the model commands' transcription control";

    auto overlay = core.managed<overlay::OverlaySources>();
    EXPECT_TRUE(overlay->displays) << "the overlay's displays";
    // Compared with the target of a freshly built OverlaySources, because a default that is itself
    // callable would pass a plain test for emptiness. An untouched default has the same target
    // type on both sides and fails.
    EXPECT_NE(overlay->overlay_position.target_type(), overlay::OverlaySources{}.overlay_position.target_type())
        << "the overlay reads the stored position";
}

// The tray's warning follows the shortcuts being blocked, not Secure Event Input merely being on.
TEST(CoreStartUp, TheTrayWarnsOnlyWhileTheShortcutsAreBlocked) {
    Core core;
    // The test changes the state through the pointer that manage returns, and the tray's own
    // source is then asked for its verdict.
    auto state = core.app->manage(std::make_shared<secure_input::SecureInputState>());
    auto tray = core.managed<systray::Tray>();
    // The warning is due when the recorder is blocked, or when the state is sustained and at least
    // one binding is degraded or uncovered. An uncovered binding without sustained gives none, and
    // enabled alone never decides.
    struct Case {
        const char * what;
        bool enabled, sustained, recorder_blocked;
        std::vector<std::string> degraded, uncovered;
        bool warning;
    } cases[] = {
        {"on, briefly, every binding covered", true, false, false, {}, {}, false},
        {"on for long, every binding covered", true, true, false, {}, {}, false},
        {"on for long, a binding degraded", true, true, false, {"transcribe"}, {}, true},
        {"on for long, a binding uncovered", true, true, false, {}, {"cancel"}, true},
        {"briefly, a binding uncovered", true, false, false, {}, {"cancel"}, false},
        {"the shortcut recorder is blocked", false, false, true, {}, {}, true},
    };
    for (const auto & c : cases) {
        state->enabled = c.enabled;
        state->sustained = c.sustained;
        state->recorder_blocked = c.recorder_blocked;
        {
            // The two lists are guarded by fallback_mutex. The inner block releases it before
            // shortcuts_blocked is asked, so the lock is not held across that call.
            std::lock_guard lock(state->fallback_mutex);
            state->fallback.degraded_bindings = c.degraded;
            state->fallback.uncovered_bindings = c.uncovered;
        }
        EXPECT_EQ(tray->sources.shortcuts_blocked(), c.warning) << c.what;
    }
}

// The check itself: a part left empty is named.
TEST(CoreStartUp, AQueueBuiltWithoutItsHooksNamesThem) {
    // Built from empty parts, which shows that the empty lists expected above are not simply what
    // the check returns every time. A superset is asked for, so new hooks do not break this test.
    transcription_jobs::TranscriptionJobs bare({});
    EXPECT_THAT(bare.unconnected_hooks(),
                testing::IsSupersetOf({"history", "transcription", "emit", "dictation_in_progress",
                                       "refresh_tray", "post_process", "vad_factory"}));
    EXPECT_THAT(systray::unconnected_hooks(systray::TraySources{}),
                testing::IsSupersetOf({"settings", "quit", "release_model", "load_icon", "start_thread"}));
}

// The core's threads are never joined, as in the application, so tearing down the process's statics
// beside them can crash after every test has passed. The program ends at once after its last report.
class EndWithoutTeardown : public testing::EmptyTestEventListener {
    // The results have been printed at the end of the iteration, before this event. _exit runs no
    // static destructors or exit handlers and does not flush stdio, hence the two flushes.
    // RUN_ALL_TESTS never returns to main, so the exit status has to carry the outcome here.
    void OnTestProgramEnd(const testing::UnitTest & unit) override {
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(unit.Passed() ? 0 : 1);
    }
};

// The initialiser of this constant runs before main, which registers the listener without a main
// of its own. Append takes ownership of the object, so nothing here deletes it.
const bool end_without_teardown = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new EndWithoutTeardown);
    return true;
}();

} // namespace
