/*
 * Tests the retention functions over a real settings store in the fixture's folder, first alone
 * and then through the history commands. Values are written on one side and read back on the
 * other, so a mapping or a save that loses a field shows up.
 */
#include "commands/history/history_commands.h"
#include "commands/history/settings_retention.h"
#include "history_test_support.h"
#include "settings/enums.h"

namespace sonvera::commands {
namespace {

using history::RetentionPeriod;
using history::testing::HistoryTest;

class SettingsRetentionTest : public HistoryTest {
protected:
    void SetUp() override {
        // The base goes first so that its folder is ready before the store path is taken from
        // data_dir_.
        HistoryTest::SetUp();
        env_.store_path = settings::settings_store_path(data_dir_, std::nullopt);
        env_.secrets = &secrets_;
        env_.system_languages = {"en-US"};
    }
    settings::AppSettings stored() { return settings::get_settings(env_).value(); }

    // Declared before env_, which points at it, so it is destroyed after env_.
    settings::MemorySecretStore secrets_;
    settings::SettingsEnvironment env_;
};

TEST(RetentionPeriodMapping, EveryPeriodMapsToTheSameNameBothWays) {
    for (const auto period :
         {settings::RecordingRetentionPeriod::never, settings::RecordingRetentionPeriod::preserve_limit,
          settings::RecordingRetentionPeriod::days3, settings::RecordingRetentionPeriod::weeks2,
          settings::RecordingRetentionPeriod::months3}) {
        const auto mapped = to_history_period(period);
        // Comparing names as well catches two periods swapped in both mappings, which the round
        // trip alone would miss.
        EXPECT_EQ(history::retention_period_name(mapped), settings::json_name(period));
        EXPECT_EQ(to_settings_period(mapped), period);
    }
}

TEST_F(SettingsRetentionTest, ReadsTheStoredValues) {
    ASSERT_TRUE(settings::update_settings(env_, [](settings::AppSettings & s) {
        s.history_limit = 12;
        s.recording_retention_period = settings::RecordingRetentionPeriod::weeks2;
    }));
    const auto policy = settings_retention(env_).read();
    EXPECT_EQ(policy.history_limit, 12u);
    EXPECT_EQ(policy.period, RetentionPeriod::weeks2);
}

TEST_F(SettingsRetentionTest, CommandsStoreTheirSettingAndKeepTheOther) {
    auto manager = make_manager();
    const auto access = settings_retention(env_);
    ASSERT_TRUE(update_recording_retention_period(manager, access, "months3"));
    // This save writes both fields, so months3 must survive the trip through the policy and back.
    ASSERT_TRUE(update_history_limit(manager, access, 9));
    const auto s = stored();
    EXPECT_EQ(s.history_limit, 9u);
    EXPECT_EQ(s.recording_retention_period, settings::RecordingRetentionPeriod::months3);
}

TEST_F(SettingsRetentionTest, RetentionRunsUnderTheNewlyStoredLimit) {
    auto manager = make_manager();
    for (int i = 1; i <= 4; ++i)
        insert_row(now_ - 100 + i);
    // Ids 1 to 4 run from oldest to newest, so a limit of 2 leaves 3 and 4.
    ASSERT_TRUE(update_history_limit(manager, settings_retention(env_), 2));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 2);
    EXPECT_EQ(query_int("SELECT MIN(id) FROM transcription_history"), 3);
}

} // namespace
} // namespace sonvera::commands
