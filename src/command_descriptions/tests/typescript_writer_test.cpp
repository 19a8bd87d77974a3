/*
 * Generates the whole TypeScript text and searches it for fragments, so a check pins names,
 * indentation and line breaks but not where the fragment stands. The fragments cover the three
 * result forms, both kinds of enumeration tagging and the mapping of optional and nullable
 * members. The conversion of names to camel case is also tested on its own.
 */
#include "command_descriptions/typescript_writer.h"

#include <gtest/gtest.h>

namespace cd = sonvera::command_descriptions;

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace

TEST(TypescriptWriter, CamelCasesCommandAndArgumentNames) {
    EXPECT_EQ(cd::camel_case("change_theme_setting"), "changeThemeSetting");
    EXPECT_EQ(cd::camel_case("provider_id"), "providerId");
    // Without an underscore nothing is capitalised.
    EXPECT_EQ(cd::camel_case("ms"), "ms");
}

TEST(TypescriptWriter, BindingsSendCamelCaseRecordsAndWrapFallibleAnswers) {
    const std::string ts = cd::write_typescript();
    // The command keeps its snake-case name in the call while the argument record uses camel-case
    // keys. The call of a fallible command is wrapped in `fallible`; the next one is not, and
    // having no arguments it passes no record.
    EXPECT_TRUE(contains(ts, "    changePostProcessBaseUrlSetting(providerId: string, baseUrl: string): "
                             "Promise<Result<null, string>> {\n"
                             "        return fallible(invoke(\"change_post_process_base_url_setting\", "
                             "{ providerId, baseUrl }));\n"));
    EXPECT_TRUE(contains(ts, "    getAvailableTypingTools(): Promise<string[]> {\n"
                             "        return invoke(\"get_available_typing_tools\");\n"));
    EXPECT_TRUE(contains(ts, "    cancelOperation(): Promise<void> {\n"));
    EXPECT_TRUE(contains(ts, "getHistoryEntries(cursor: number | null, limit: number | null)"));
    EXPECT_TRUE(contains(ts, "    transcriptionJob: typedEvent<TranscriptionJob>(\"transcription-job\"),\n"));
}

TEST(TypescriptWriter, TypesFollowTheirTagging) {
    const std::string ts = cd::write_typescript();
    // External tagging: unit variants are bare strings, variants with fields wrap them under their name.
    EXPECT_TRUE(contains(ts, "    | \"Local\";\n"));
    // The eight spaces are the variant's own four plus four for a member.
    EXPECT_TRUE(contains(ts, "    | { HuggingFace: {\n        repo_id: string;\n        revision: string;\n    } }"));
    // Internal tagging puts the tag member first.
    EXPECT_TRUE(contains(ts, "    | {\n        state: \"running\";\n        percent: number;\n    }"));
    // Optional members may be missing; nullable ones are present and may hold null.
    EXPECT_TRUE(contains(ts, "    selected_channel?: number | null;\n"));
    EXPECT_TRUE(contains(ts, "    kind?: StreamWorkKind | null;\n"));
    EXPECT_TRUE(contains(ts, "    custom_filler_words?: string[] | null;\n"));
    EXPECT_TRUE(contains(ts, "export type SecretMap = { [key: string]: string };\n"));
}
