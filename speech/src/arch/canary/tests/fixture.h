#pragma once

// Small Canary metadata and tensor sets for the loader's checks: a valid key set written into a test GGUF
// writer, and every tensor of a geometry as metadata in a ggml context.

#include "arch/canary/hparams.h"

#include <ggml.h>
#include <gguf.h>

#include <memory>
#include <string>
#include <vector>

namespace test_support {
class GgufWriter;
}

namespace canary_test {

struct Geometry {
    int enc_d = 16;
    int enc_heads = 2;
    int enc_ff = 32;
    int enc_layers = 1;
    int kernel = 3;
    int channels = 4;
    int mels = 128;
    int dec_d = 16;
    int dec_heads = 2;
    int dec_ff = 32;
    int dec_layers = 1;
    int vocab = 40;
    int positions = 16;
    bool proj = false;
};

// Every key a valid file needs, for `g`.
void write_keys(test_support::GgufWriter & w, const Geometry & g);

struct ContextFree {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};
using Context = std::unique_ptr<ggml_context, ContextFree>;

struct TensorEdit {
    std::vector<std::string> omit;
    std::string retyped; // stored as `type` instead
    ggml_type type = GGML_TYPE_F32;
    std::string reshaped; // stored with `ne` instead
    std::vector<int64_t> ne;
};

// Tensor metadata (no data) for every tensor of `g`, F32, after the edits.
Context make_tensors(const Geometry & g, const TensorEdit & edit = {});

// A converted model file from the golden directory: metadata and tensor metadata, no data.
struct GoldenFile {
    explicit GoldenFile(const std::string & name);
    ~GoldenFile();
    GoldenFile(const GoldenFile &) = delete;
    GoldenFile & operator=(const GoldenFile &) = delete;
    gguf_context * gguf = nullptr;
    ggml_context * tensors = nullptr;
};

// The hyper-parameters the tensors of `g` are bound against.
murmex::canary::HParams hparams_of(const Geometry & g);

} // namespace canary_test
