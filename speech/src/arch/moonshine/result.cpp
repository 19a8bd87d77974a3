/*
 * Spells token ids out through the model's vocabulary and files the text in the session, both as
 * the whole transcript and as one segment added to its list.
 */
#include "arch/moonshine/result.h"

namespace murmex::moonshine {

DecodedText decode_text(const MoonshineModel & model, const std::vector<int32_t> & tokens) {
    DecodedText out;
    out.raw = model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    out.text = out.raw;
    if (!out.text.empty() && out.text.front() == ' ') {
        out.text.erase(0, 1);
    }
    return out;
}

void store_text(murmex_session & session, const MoonshineModel & model, const std::vector<int32_t> & tokens) {
    if (tokens.empty()) {
        return;
    }
    DecodedText decoded = decode_text(model, tokens);
    SegmentResult segment;
    // Copied rather than moved, because decoded.text is still needed for session.text below.
    segment.text = decoded.text;
    session.segments.push_back(std::move(segment));
    session.text = std::move(decoded.text);
    session.raw_text = std::move(decoded.raw);
    session.returned_timestamp_kind = 0;
    session.has_result = 1;
}

} // namespace murmex::moonshine
