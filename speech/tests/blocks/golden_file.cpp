/*
 * Loads named arrays and integer keys from a GGUF file into host memory, and runs ggml graphs on
 * the CPU back end so that their results can be compared with those arrays. A CpuRunner's context
 * holds descriptions without data, so the order is fixed: build the graph, allocate it, set_values
 * on its inputs, compute, then get_values.
 */
#include "golden_file.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace blocks_test {

std::string golden_path(const std::string & file) {
    return std::string(MURMEX_GOLDEN_DIR) + "/" + file;
}

GoldenFile::GoldenFile(const std::string & file) {
    // With no_alloc false, gguf also creates data_ and reads the tensor data into it. A failed
    // load leaves gguf_ null, which ok() reports.
    gguf_init_params params{false, &data_};
    gguf_ = gguf_init_from_file(golden_path(file).c_str(), params);
}

GoldenFile::~GoldenFile() {
    if (gguf_ != nullptr) {
        gguf_free(gguf_);
    }
    if (data_ != nullptr) {
        ggml_free(data_);
    }
}

ggml_tensor * GoldenFile::tensor(const std::string & name) const {
    return data_ != nullptr ? ggml_get_tensor(data_, name.c_str()) : nullptr;
}

std::vector<float> GoldenFile::values(const std::string & name) const {
    const ggml_tensor * t = tensor(name);
    // An absent or non-F32 array gives an empty vector, which max_abs_diff turns into INFINITY
    // against any non-empty result.
    if (t == nullptr || t->type != GGML_TYPE_F32) {
        return {};
    }
    const auto * p = static_cast<const float *>(t->data);
    return std::vector<float>(p, p + ggml_nelements(t));
}

int32_t GoldenFile::i32(const std::string & key) const {
    // The file must have loaded: unlike tensor(), this lookup has no null check.
    const int64_t id = gguf_find_key(gguf_, key.c_str());
    return id < 0 ? INT32_MIN : gguf_get_val_i32(gguf_, id);
}

CpuRunner::CpuRunner(size_t max_nodes, int threads) {
    ggml_init_params params{
        ggml_tensor_overhead() * max_nodes * 2 + ggml_graph_overhead_custom(max_nodes, false), nullptr, true};
    ctx_ = ggml_init(params);
    backend_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend_, threads);
    alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
}

CpuRunner::~CpuRunner() {
    ggml_gallocr_free(alloc_);
    ggml_backend_free(backend_);
    ggml_free(ctx_);
}

bool CpuRunner::allocate(ggml_cgraph * gf) {
    return ggml_gallocr_alloc_graph(alloc_, gf);
}

bool CpuRunner::compute(ggml_cgraph * gf) {
    return ggml_backend_graph_compute(backend_, gf) == GGML_STATUS_SUCCESS;
}

void set_values(ggml_tensor * t, const std::vector<float> & v) {
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        return;
    }
    // Every type other than F32 is written as F16, so the tensor must be one of the two.
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}

std::vector<float> get_values(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    // Copies four bytes per element in memory order, so the tensor must be contiguous F32.
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

float max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    float m = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        const float d = std::fabs(a[i] - b[i]);
        // std::max(m, NaN) would return m and hide the NaN, so it becomes INFINITY, which later
        // elements cannot lower.
        m = std::isnan(d) ? INFINITY : std::max(m, d);
    }
    return m;
}

float max_abs(const std::vector<float> & a) {
    float m = 0.0f;
    for (float x : a) {
        m = std::max(m, std::fabs(x));
    }
    return m;
}

ggml_tensor * converted(ggml_context * data_ctx, const ggml_tensor * src, ggml_type type) {
    ggml_tensor * t = ggml_new_tensor(data_ctx, type, GGML_MAX_DIMS, src->ne);
    const auto * f = static_cast<const float *>(src->data);
    const int64_t n = ggml_nelements(src);
    if (type == GGML_TYPE_F32) {
        std::memcpy(t->data, f, static_cast<size_t>(n) * sizeof(float));
    } else {
        // Rows of all higher dimensions are converted together: a [512, 4, 2] source is 8 rows of
        // 512.
        ggml_quantize_chunk(type, f, t->data, 0, n / src->ne[0], src->ne[0], nullptr);
    }
    return t;
}

} // namespace blocks_test
