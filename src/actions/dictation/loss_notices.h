#pragma once
// What a dictation lost without the user's doing is told to the user, in the main window and on the
// overlay, which stays up a few seconds past the dictation's end so that the notice can be read:
// - "history-not-kept" {"lost": "recording" | "entry", "error": text}: "recording", the entry was kept
//   without its audio; "entry", nothing was kept. Each kind is told once, until a later dictation is
//   kept whole again.
// - "recording-error" {"error_type": "microphone_lost", "detail": text}: the microphone failed while
//   recording; the recording ends at once and what was captured is transcribed.

#include "actions/dictation/dictation_host.h"

#include <string_view>

namespace sonvera::actions {

enum class HistoryLoss : unsigned { recording = 1, entry = 2 };

inline constexpr std::chrono::milliseconds overlay_notice_hold{4000};

void tell_history_not_kept(DictationHost & host, HistoryLoss loss, std::string_view error);
void history_kept_whole(DictationHost & host);

// Called when the microphone fails while `binding_id` records.
void end_recording_for_lost_microphone(DictationHost & host, const std::string & binding_id,
                                       std::string_view error);

} // namespace sonvera::actions
