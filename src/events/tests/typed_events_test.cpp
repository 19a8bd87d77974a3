/*
 * Checks the naming rule and the registry built on it without an application or a window: the
 * first test goes over the real described events, the second gives small hand-made lists to the
 * same builder.
 */
#include "events/typed_events.h"

#include <gtest/gtest.h>

namespace {

TEST(TypedEvents, WireNamesAreTheKebabCaseOfTheirPayloads) {
    EXPECT_EQ(sonvera::events::kebab_case("HistoryUpdatePayload"), "history-update-payload");
    EXPECT_EQ(sonvera::events::kebab_case("TranscriptionJob"), "transcription-job");
    auto registry = sonvera::events::EventRegistry::from_descriptions();
    ASSERT_TRUE(registry) << registry.error();
    // The count is checked beside the names, so a newly described event fails here until it is
    // added to the list below.
    EXPECT_EQ(registry->size(), 6u);
    for (auto [payload, name] : {std::pair{"HistoryUpdatePayload", "history-update-payload"},
                                 {"RecordingStateEvent", "recording-state-event"},
                                 {"StreamPhaseEvent", "stream-phase-event"},
                                 {"StreamTextEvent", "stream-text-event"},
                                 {"TranscriptionCompleteEvent", "transcription-complete-event"},
                                 {"TranscriptionJob", "transcription-job"}})
        EXPECT_EQ(registry->event_name(payload), name);
    EXPECT_FALSE(registry->event_name("HistoryEntry")); // a record, not an event payload
}

TEST(TypedEvents, APayloadOrANameListedTwiceIsRefused) {
    using sonvera::command_descriptions::EventDescription;
    using sonvera::events::EventRegistry;
    // Both entries would pass alone, as the single-entry list below shows, so only the repeat can
    // be the cause of the refusal.
    auto twice = EventRegistry::from_events({{"transcription-job", "TranscriptionJob"},
                                             {"transcription-job", "TranscriptionJob"}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "event transcription-job is registered twice");
    auto once = EventRegistry::from_events({{"transcription-job", "TranscriptionJob"}});
    ASSERT_TRUE(once) << once.error();
    EXPECT_EQ(once->payload_type_of("transcription-job"), "TranscriptionJob");
    // An unknown name answers nothing rather than an error; emit_event needs that to pass such
    // names straight through.
    EXPECT_FALSE(once->payload_type_of("model-state-changed"));
}

} // namespace
