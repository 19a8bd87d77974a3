#pragma once

// A small model family for tests: it fills every slot of murmex::ArchOps, loads a real GGUF file
// through the core's readers, binder and tensor loader, and "recognises" audio by describing it.

#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"

#include <string>

namespace fake_family {

inline constexpr const char * arch_name = "fake_family";
inline constexpr int slot_count = 15;

struct FakeModel : murmex_model {
    ~FakeModel() override;
    murmex::DeviceSelection selection;
    ggml_context * weights = nullptr;
    ggml_backend_buffer_t weight_buffer = nullptr;
    ggml_tensor * gain = nullptr; // [4] f32: the "model" multiplies the sample count by gain[0]
    float gain0 = 0.0f;
    int * destructions = nullptr; // counted up when the model is destroyed
};

struct FakeSession : murmex_session {
    void reset_hook() override { ++resets; }
    int resets = 0;
    std::string last_prompt;
    int last_vocabulary = -1;
};

// The table, as a family defines it.
extern const murmex::ArchOps ops;

// How many times each slot was called, by slot number 1..15 (slot 1 counts name reads by tests only).
int calls(int slot);
void reset_calls();

// Builds a model in memory (no file), for tests of the run checks.
FakeModel * make_model(uint64_t features, int max_timestamp_kind);

// Writes a GGUF file the fake family loads: architecture "fake_family", a variant, roles, and a gain tensor;
// with `streaming` the model also offers live streams.
bool write_model_file(const std::string & path, uint32_t roles = 1, bool with_gain = true,
                      bool streaming = false);

} // namespace fake_family
