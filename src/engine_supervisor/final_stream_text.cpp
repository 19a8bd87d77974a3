#include "engine_supervisor/final_stream_text.h"

#include <algorithm>
#include <string_view>

namespace sonvera::engine_supervisor {
namespace {

bool continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// `offset` moved back to the start of the UTF-8 character it falls in.
std::size_t character_start(std::string_view text, std::size_t offset) {
    while (offset > 0 && offset < text.size() && continuation_byte(text[offset]))
        --offset;
    return offset;
}

} // namespace

worker_protocol::StreamText final_stream_text(const std::optional<worker_protocol::StreamText> & last_shown,
                                              worker_protocol::StreamText finalized) {
    // The library never shortens the committed text; should a worker do so, what was shown still holds.
    if (last_shown && !finalized.committed.starts_with(last_shown->committed))
        finalized.committed = last_shown->committed;
    std::string & committed = finalized.committed;
    const std::string & full = finalized.full;
    if (committed.empty() || full.starts_with(committed)) {
        finalized.committed = full;
        finalized.tentative.clear();
        return finalized;
    }
    // Where the committed part ended in the text of the last update: its whole text less its tentative
    // tail. Without an update that carried text, the committed text's own length stands in.
    std::size_t stable = committed.size();
    if (last_shown && last_shown->full.size() >= last_shown->tentative.size())
        stable = last_shown->full.size() - last_shown->tentative.size();
    const std::size_t tail = character_start(full, std::min(stable, full.size()));
    committed.append(full, tail);
    finalized.full = committed;
    finalized.tentative.clear();
    return finalized;
}

} // namespace sonvera::engine_supervisor
