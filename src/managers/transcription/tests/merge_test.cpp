/*
 * Pins how the transcripts of separately run pieces become one record, and how the language of
 * that record is settled. The merge cases feed small hand-built transcripts to merge_transcripts
 * and look at one result field at a time: text, reported language or cut. The language cases fill
 * a RunRecord step by step and ask final_language or language_evidence again after a change, so
 * the order of the assignments matters: later expectations rest on fields set earlier in the same
 * test.
 */
#include "managers/transcription/merge.h"

#include <gtest/gtest.h>

namespace sonvera::transcription {
namespace {

using Kind = audio_toolkit::LanguageSource::Kind;

worker_protocol::Transcript piece(std::string text, std::optional<std::string> language = std::nullopt) {
    worker_protocol::Transcript t;
    t.text = std::move(text);
    t.language = std::move(language);
    return t;
}

TEST(MergeTranscripts, SpacingByScript) {
    EXPECT_EQ(merge_transcripts({piece("你好"), piece("世界")}, {}).text, "你好世界");
    // Outer spaces are trimmed and the empty piece adds no separator of its own, so one space is
    // left between the words.
    EXPECT_EQ(merge_transcripts({piece("  hello "), piece(""), piece(" world  ")}, {}).text, "hello world");
    // A Chinese character on one side of the joint is enough to drop the space.
    EXPECT_EQ(merge_transcripts({piece("hello"), piece("世界")}, {}).text, "hello世界");
    EXPECT_EQ(merge_transcripts({piece("こんにちは。"), piece("Yes")}, {}).text, "こんにちは。Yes");
    // One piece is used unchanged.
    EXPECT_EQ(merge_transcripts({piece(" as is ")}, {}).text, " as is ");
}

TEST(MergeTranscripts, ReportedLanguageOnlyWhenAllAgree) {
    EXPECT_EQ(merge_transcripts({piece("a", "en"), piece("b", "en")}, {}).reported_language, "en");
    EXPECT_EQ(merge_transcripts({piece("a", "en"), piece("b", "fr")}, {}).reported_language, std::nullopt);
    // A piece that reports no language counts as disagreement, not as a match.
    EXPECT_EQ(merge_transcripts({piece("a", "en"), piece("b")}, {}).reported_language, std::nullopt);
}

TEST(MergeTranscripts, ACutInAnyPieceCutsTheRecordAndARepetitionOutweighsACap) {
    using worker_protocol::OutputCut;
    const auto cut = [](OutputCut how) {
        worker_protocol::Transcript t = piece("words");
        t.cut = how;
        return t;
    };
    struct Case {
        std::vector<OutputCut> pieces;
        OutputCut merged;
    };
    // Repetition stands first, alone and in the middle, so neither a first-piece nor a last-piece
    // rule would satisfy the table.
    const Case cases[] = {
        {{OutputCut::None}, OutputCut::None},
        {{OutputCut::Repetition}, OutputCut::Repetition},
        {{OutputCut::None, OutputCut::Truncated, OutputCut::None}, OutputCut::Truncated},
        {{OutputCut::Truncated, OutputCut::Repetition, OutputCut::Truncated}, OutputCut::Repetition},
        {{OutputCut::Repetition, OutputCut::Truncated}, OutputCut::Repetition},
    };
    for (const Case & c : cases) {
        std::vector<worker_protocol::Transcript> pieces;
        for (OutputCut how : c.pieces)
            pieces.push_back(cut(how));
        EXPECT_EQ(merge_transcripts(pieces, {}).cut, c.merged) << pieces.size();
    }
}

TEST(FinalLanguage, RunLanguageThenReported) {
    RunRecord record;
    // "auto" names no language, so it must not come out as the final one.
    record.reported_language = "auto";
    EXPECT_EQ(final_language(record).language, std::nullopt);
    record.reported_language = "de";
    EXPECT_EQ(final_language(record).language, "de");
    record.run.language = "fr";
    EXPECT_EQ(final_language(record).language, "fr");
}

TEST(LanguageEvidence, Rules) {
    RunRecord record;
    // With a single model language the answer is "ja" even though nothing was reported.
    record.run.model_languages = {"ja"};
    EXPECT_EQ(language_evidence(record, "auto").kind, Kind::model_constrained);
    EXPECT_EQ(language_evidence(record, "auto").code, "ja");
    record.run.model_languages = {"ja", "en"};
    record.reported_language = "en";
    EXPECT_EQ(language_evidence(record, "auto").kind, Kind::model_detected);
    record.reported_language.reset();
    EXPECT_EQ(language_evidence(record, "auto").kind, Kind::unknown);
    // "iw" is the older code for Hebrew, "he" the current one, so the choice below still counts as
    // the user's.
    record.run.run_language = "he";
    EXPECT_EQ(language_evidence(record, "iw").kind, Kind::user_selected);
    EXPECT_EQ(language_evidence(record, "auto").kind, Kind::model_constrained);
    EXPECT_EQ(language_evidence(record, "fr").kind, Kind::model_constrained);
    record.run.source = LanguageSource::detected;
    EXPECT_EQ(language_evidence(record, "fr").kind, Kind::detected);
    // Translation outranks the detected source set just above, which stays in the record.
    record.run.translates_to_english = true;
    EXPECT_EQ(language_evidence(record, "fr").kind, Kind::translated_to_english);
}

} // namespace
} // namespace sonvera::transcription
