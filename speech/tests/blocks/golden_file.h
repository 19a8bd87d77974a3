#pragma once

// Golden files written by the reference scripts: a GGUF file of named F32 / I32 arrays and integer keys.
// Also a small CPU runner that allocates and computes a graph on the CPU back end.

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <string>
#include <vector>

namespace blocks_test {

std::string golden_path(const std::string & file);

class GoldenFile {
public:
    explicit GoldenFile(const std::string & file);
    ~GoldenFile();
    GoldenFile(const GoldenFile &) = delete;
    GoldenFile & operator=(const GoldenFile &) = delete;

    bool ok() const { return gguf_ != nullptr; }
    // The tensor with its data in host memory; null when absent.
    ggml_tensor * tensor(const std::string & name) const;
    std::vector<float> values(const std::string & name) const;
    int32_t i32(const std::string & key) const;

private:
    gguf_context * gguf_ = nullptr;
    ggml_context * data_ = nullptr;
};

// A compute context (descriptions only) and the CPU back end that runs graphs built in it.
class CpuRunner {
public:
    explicit CpuRunner(size_t max_nodes = 8192, int threads = 2);
    ~CpuRunner();
    CpuRunner(const CpuRunner &) = delete;
    CpuRunner & operator=(const CpuRunner &) = delete;

    ggml_context * ctx() const { return ctx_; }
    ggml_backend_t backend() const { return backend_; }
    // Allocates every tensor of the graph that has no data yet.
    bool allocate(ggml_cgraph * gf);
    bool compute(ggml_cgraph * gf);

private:
    ggml_context * ctx_ = nullptr;
    ggml_backend_t backend_ = nullptr;
    ggml_gallocr_t alloc_ = nullptr;
};

void set_values(ggml_tensor * t, const std::vector<float> & v);
std::vector<float> get_values(const ggml_tensor * t);
float max_abs_diff(const std::vector<float> & a, const std::vector<float> & b);
float max_abs(const std::vector<float> & a);

// A tensor of `type` holding the values of `src` (F32 with host data) in a context that has data.
ggml_tensor * converted(ggml_context * data_ctx, const ggml_tensor * src, ggml_type type);

} // namespace blocks_test
