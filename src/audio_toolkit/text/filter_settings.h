#pragma once

#include "audio_toolkit/text/post_filter.h"
#include "settings/records.h"

namespace sonvera::audio_toolkit {

// The fields of the application's settings that the transcript clean-up reads.
TranscriptFilterSettings transcript_filter_settings(const settings::AppSettings & settings);

} // namespace sonvera::audio_toolkit
