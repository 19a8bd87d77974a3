#pragma once

// One run record from the transcripts of a transcription's pieces, and what its language is.

#include "audio_toolkit/text/post_filter.h"
#include "managers/transcription/prepared_run.h"

#include <optional>
#include <string>
#include <vector>

namespace sonvera::transcription {

struct RunRecord {
    PreparedRun run;
    std::string text;
    std::optional<std::string> reported_language;
    // A guard cut at least one piece short; a repetition outweighs a cap.
    worker_protocol::OutputCut cut = worker_protocol::OutputCut::None;
};

// Texts trimmed and joined in order, with one space unless either side is in an unspaced script; the
// reported language survives only when every piece reports the same one; the record is cut when any
// piece was.
RunRecord merge_transcripts(const std::vector<worker_protocol::Transcript> & pieces, PreparedRun run);

struct FinalLanguage {
    std::optional<std::string> language;
    LanguageSource source;
};
FinalLanguage final_language(const RunRecord & record);

using OutputLanguageEvidence = audio_toolkit::LanguageSource;
OutputLanguageEvidence language_evidence(const RunRecord & record, std::string_view selected_language);

} // namespace sonvera::transcription
