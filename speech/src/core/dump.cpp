/*
 * Writes float tensors to disk for debugging, each as a raw .f32 file plus a .json file with its
 * shape and statistics. dump_init must run first, because until then dump_enabled answers false
 * and the other functions do nothing. dump_tensor fetches data from the backend while
 * dump_host_f32 takes host memory; both validate their input and end in write_dump. The directory
 * and switches are shared by the process, while the stage stack that prefixes file names is per
 * thread. Problems are reported on stderr and the dump is skipped.
 */
#include "core/dump.h"

#include <ggml-backend.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace murmex {
namespace {

// The directory is written once, inside dump_init, before the two flags are stored; a thread that
// sees enabled set can therefore read the string without a lock.
struct DumpState {
    std::atomic<bool> initialised{false};
    std::atomic<bool> enabled{false};
    std::string directory;
    std::once_flag once;
};

DumpState & state() {
    // Built on first use, which C++ makes thread-safe, so it does not depend on the initialisation
    // order of other globals.
    static DumpState instance;
    return instance;
}

thread_local std::vector<std::string> stage_stack;

void debug_message(const char * format, ...) __attribute__((format(printf, 1, 2)));
void debug_message(const char * format, ...) {
    // Longer messages are cut to 1023 characters.
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::fprintf(stderr, "murmex-debug: %s\n", buffer);
}

// The name becomes part of a file path, so separators are refused to keep it from naming another
// directory, and control characters are refused too. The cast to unsigned keeps UTF-8 bytes of 128
// and above from looking negative and failing the test against 32.
bool safe_name(const char * name) {
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    for (const char * c = name; *c != '\0'; ++c) {
        const auto code = static_cast<unsigned char>(*c);
        if (code < 32 || *c == '/' || *c == '\\') {
            return false;
        }
    }
    return true;
}

// Only the innermost stage is used, and no separator is added: "enc." on top of the stack and the
// name "out" give "enc.out".
std::string stem_for(const char * name) {
    return stage_stack.empty() ? std::string(name) : stage_stack.back() + name;
}

std::string number(double value) {
    // JSON has no notation for infinity or NaN, so both become null. Nine significant digits are
    // enough to tell any two f32 values apart.
    if (!std::isfinite(value)) {
        return "null";
    }
    std::ostringstream out;
    out.precision(9);
    out << value;
    return out.str();
}

// Writes the .f32 file and then its .json description; `function` names the caller in messages.
void write_dump(const char * function, const char * name, const std::string & stem, const char * json_name,
                const float * values, size_t count, const std::vector<int64_t> & shape, const char * stage) {
    // Comparisons with NaN are false, so NaN values leave min and max alone but turn the mean into
    // NaN. If every value is NaN, min and max stay infinite and all three are written as null.
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double v = values[i];
        if (v < min) min = v;
        if (v > max) max = v;
        sum += v;
    }
    // Both callers refuse empty data, so count is at least 1 here.
    const double mean = sum / static_cast<double>(count);
    const std::string base = state().directory + "/" + stem;

    const std::string data_path = base + ".f32";
    std::FILE * data = std::fopen(data_path.c_str(), "wb");
    if (data == nullptr) {
        debug_message("%s(\"%s\"): cannot open %s for write", function, name, data_path.c_str());
        return;
    }
    const bool written = std::fwrite(values, sizeof(float), count, data) == count;
    // The file is closed even after a short write, and the close is checked because buffered data
    // may fail to reach the disk only then. Either failure returns before the JSON is written.
    const bool closed = std::fclose(data) == 0;
    if (!written || !closed) {
        debug_message("%s(\"%s\"): write failed for %s", function, name, data_path.c_str());
        return;
    }

    std::string json = "{\n";
    json += "  \"name\": \"" + std::string(json_name) + "\",\n";
    if (stage != nullptr && stage[0] != '\0') {
        json += "  \"stage\": \"" + std::string(stage) + "\",\n";
    }
    json += "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) {
        json += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    }
    json += "],\n";
    json += "  \"dtype\": \"f32\",\n";
    json += "  \"layout\": \"row-major\",\n";
    json += "  \"min\": " + number(min) + ",\n";
    json += "  \"max\": " + number(max) + ",\n";
    json += "  \"mean\": " + number(mean) + ",\n";
    json += "  \"source\": { \"kind\": \"cpp\" }\n";
    json += "}\n";
    const std::string json_path = base + ".json";
    std::FILE * description = std::fopen(json_path.c_str(), "wb");
    if (description == nullptr) {
        debug_message("%s(\"%s\"): cannot open %s for write", function, name, json_path.c_str());
        return;
    }
    const bool json_written = std::fwrite(json.data(), 1, json.size(), description) == json.size();
    // The close stands first in the condition so that short-circuiting cannot skip it after a
    // failed write.
    if (std::fclose(description) != 0 || !json_written) {
        debug_message("%s(\"%s\"): write failed for %s", function, name, json_path.c_str());
    }
}

}  // namespace

bool dump_init() {
    DumpState & s = state();
    // Concurrent first calls wait here until one has read the variable. A change to the
    // environment afterwards has no effect.
    std::call_once(s.once, [&s] {
        const char * dir = std::getenv("MURMEX_DUMP_DIR");
        if (dir != nullptr && dir[0] != '\0') {
            s.directory = dir;
            s.enabled.store(true);
            std::fprintf(stderr, "murmex-debug: dumping tensors to %s\n", dir);
        }
        s.initialised.store(true);
    });
    return s.enabled.load();
}

bool dump_enabled() {
    return state().initialised.load() && state().enabled.load();
}

void dump_push_stage(const char * stage) {
    if (dump_enabled() && stage != nullptr) {
        stage_stack.emplace_back(stage);
    }
}

void dump_pop_stage() {
    if (dump_enabled() && !stage_stack.empty()) {
        stage_stack.pop_back();
    }
}

// Has to be called while the graph is being built, before its memory is allocated: ggml's
// allocator looks at the output flag when deciding which tensors' memory may be reused. The tensor
// is returned either way, so the call can wrap an expression.
ggml_tensor * dump_mark_output(ggml_tensor * tensor) {
    if (dump_enabled() && tensor != nullptr) {
        ggml_set_output(tensor);
    }
    return tensor;
}

// The tensor must already be computed. The stage argument only fills a JSON field; the file's
// prefix comes from the stage stack.
void dump_tensor(const char * name, const ggml_tensor * tensor, const char * stage) {
    if (!dump_enabled()) {
        return;
    }
    if (tensor == nullptr) {
        debug_message("dump_tensor(\"%s\"): null tensor", name != nullptr ? name : "(null)");
        return;
    }
    if (!safe_name(name)) {
        debug_message("dump_tensor: rejecting unsafe name \"%s\"", name != nullptr ? name : "(null)");
        return;
    }
    if (tensor->type != GGML_TYPE_F32) {
        debug_message("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
        return;
    }
    const size_t nbytes = ggml_nbytes(tensor);
    if (nbytes == 0) {
        debug_message("dump_tensor(\"%s\"): tensor has 0 bytes", name);
        return;
    }
    if (nbytes % sizeof(float) != 0) {
        debug_message("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
        return;
    }
    std::vector<float> host;
    try {
        host.resize(nbytes / sizeof(float));
    } catch (const std::bad_alloc &) {
        debug_message("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
        return;
    }
    // Copies the data into host memory, which is needed because the tensor may live on a device
    // the CPU cannot read directly.
    ggml_backend_tensor_get(tensor, host.data(), 0, nbytes);
    // Finds the rank by dropping trailing dimensions of size 1. A tensor whose sizes are all 1
    // keeps the initial value and is described as [1].
    int k = 1;
    for (int d = GGML_MAX_DIMS - 1; d >= 0; --d) {
        if (tensor->ne[d] != 1) {
            k = d + 1;
            break;
        }
    }
    // ggml lists the fastest-varying dimension first, while row-major notation puts it last, so
    // the order is reversed: ne = {80, 100, 1, 1} is written as [100, 80] with the data unchanged.
    std::vector<int64_t> shape;
    for (int d = k - 1; d >= 0; --d) {
        shape.push_back(tensor->ne[d]);
    }
    write_dump("dump_tensor", name, stem_for(name), name, host.data(), host.size(), shape, stage);
}

// The shape is expected in row-major order already and is written as given. It must describe
// exactly n_elements values, since the count decides how much is read from data.
void dump_host_f32(const char * name, const float * data, size_t n_elements, const int64_t * shape, int n_dims,
                   const char * stage) {
    if (!dump_enabled()) {
        return;
    }
    const char * shown = name != nullptr ? name : "(null)";
    if (data == nullptr || n_elements < 1) {
        debug_message("dump_host_f32(\"%s\"): null data or zero elements", shown);
        return;
    }
    if (!safe_name(name)) {
        debug_message("dump_host_f32: rejecting unsafe name \"%s\"", shown);
        return;
    }
    if (shape == nullptr || n_dims < 1) {
        debug_message("dump_host_f32(\"%s\"): missing shape", name);
        return;
    }
    long long product = 1;
    for (int i = 0; i < n_dims; ++i) {
        if (shape[i] < 1) {
            debug_message("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i,
                          static_cast<long long>(shape[i]));
            return;
        }
        // On overflow the builtin stores a wrapped product that might happen to equal the count,
        // so -1 replaces it and the comparison below rejects the shape.
        if (__builtin_mul_overflow(product, static_cast<long long>(shape[i]), &product)) {
            product = -1;
            break;
        }
    }
    if (product != static_cast<long long>(n_elements)) {
        debug_message("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, product,
                      static_cast<long long>(n_elements));
        return;
    }
    const std::string stem = stem_for(name);
    // The stem also serves as the JSON name, so with the stage "enc." the name "out" is recorded
    // as "enc.out"; dump_tensor records plain "out".
    write_dump("dump_host_f32", name, stem, stem.c_str(), data, n_elements, std::vector<int64_t>(shape, shape + n_dims),
               stage);
}

}  // namespace murmex
