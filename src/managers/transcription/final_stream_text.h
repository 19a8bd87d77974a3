#pragma once

// The text a finished stream delivers. The stream's final pass decodes the whole recording again and may
// word its start otherwise than the earlier passes did, while the committed text was shown as settled and
// is never taken back: the delivered text is the committed text followed by the final pass's text past as
// many words as were committed. A committed text that ends inside a word the final pass spells out in full
// is completed by it; two words are never joined into one.

#include <string>
#include <string_view>

namespace sonvera::transcription {

// `committed` is the stream's committed text after its final pass, `full` the final pass's whole text.
std::string final_stream_text(std::string_view committed, std::string_view full);

} // namespace sonvera::transcription
