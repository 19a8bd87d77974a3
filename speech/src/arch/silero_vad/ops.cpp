#include "arch/silero_vad/model.h"
#include "arch/silero_vad/session.h"

namespace murmex::silero_vad {

namespace {

const VadOps vad_ops = {frame_samples, init_session, reset_state, feed};

} // namespace

// A voice-activity detector only: every recognition slot stays empty.
const ArchOps ops = {
    family_name, load_model, nullptr, nullptr, nullptr, nullptr, nullptr,  nullptr,
    nullptr,     nullptr,    nullptr, nullptr, nullptr, nullptr, &vad_ops,
};

} // namespace murmex::silero_vad
