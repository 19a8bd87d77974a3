// Debug dumps read MURMEX_DUMP_DIR once per process, so each case runs in a forked child.
#include <gtest/gtest.h>

#include "child_process.h"
#include "core/dump.h"
#include "temp_dir.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Binary mode keeps line ends exactly as written. A file that cannot be opened gives an empty
// string, so the comparisons on its content fail.
std::string read_text(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A CPU-resident tensor of `ne` holding 0, 1, 2, ...; returns what the child should check via `body`.
struct CpuTensors {
    // Leaves room for the descriptions of eight tensors and no data; allocate() supplies the
    // memory.
    CpuTensors() {
        ggml_init_params params{8 * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(params);
    }
    ~CpuTensors() {
        // The buffer is null when allocate() was never reached.
        if (buffer != nullptr) ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
    // Call this before allocate(), which places the tensors known at that moment into one buffer.
    // The dimensions follow ggml's order, fastest-varying first.
    ggml_tensor * add(ggml_type type, std::vector<int64_t> ne) {
        return ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    }
    void allocate() { buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type()); }
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

}  // namespace

TEST(Dump, OffByDefaultWritesNothing) {
    murmex_test::TempDir dir;
    // The parent sees only the exit code and the standard error text, so each failing step in the
    // child returns its own number.
    const auto child = murmex_test::run_in_child([&] {
        unsetenv("MURMEX_DUMP_DIR");
        if (murmex::dump_init() || murmex::dump_enabled()) return 1;
        CpuTensors t;
        ggml_tensor * x = t.add(GGML_TYPE_F32, {4});
        t.allocate();
        // With dumping off, marking hands the same tensor back and leaves its flags alone, so the
        // call can stay in graph-building code at no cost to memory reuse.
        if (murmex::dump_mark_output(x) != x || (x->flags & GGML_TENSOR_FLAG_OUTPUT) != 0) return 2;
        const float data[2] = {1, 2};
        const int64_t shape[] = {2};
        murmex::dump_host_f32("host", data, 2, shape, 1, nullptr);
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.standard_error, "");
}

TEST(Dump, WritesTensorsAndHostArraysWithTheirDescriptions) {
    murmex_test::TempDir dir;
    const std::string root = dir.path();
    const auto child = murmex_test::run_in_child([&] {
        setenv("MURMEX_DUMP_DIR", root.c_str(), 1);
        if (!murmex::dump_init()) return 1;
        unsetenv("MURMEX_DUMP_DIR");
        if (!murmex::dump_init()) return 2;  // read once: clearing it later changes nothing
        CpuTensors t;
        // Trailing dimensions of 1 are dropped from the description, so this one is written as
        // [80].
        ggml_tensor * column = t.add(GGML_TYPE_F32, {80, 1, 1, 1});
        // The 1 in the middle must survive: ggml's {4, 1, 3, 1} is written in row-major order as
        // [3, 1, 4].
        ggml_tensor * cube = t.add(GGML_TYPE_F32, {4, 1, 3, 1});
        ggml_tensor * half = t.add(GGML_TYPE_F16, {4});
        t.allocate();
        std::vector<float> values(80);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
        ggml_backend_tensor_set(column, values.data(), 0, 80 * sizeof(float));
        ggml_backend_tensor_set(cube, values.data(), 0, 12 * sizeof(float));
        // The output flag keeps ggml from reusing the tensor's memory for later results, so its
        // values are still there to dump after the graph has run.
        if (murmex::dump_mark_output(cube) != cube || (cube->flags & GGML_TENSOR_FLAG_OUTPUT) == 0) return 3;

        murmex::dump_tensor("column", column, nullptr);
        // The same stage is both pushed and passed to the dump, yet the file name checked below
        // carries the prefix once.
        murmex::dump_push_stage("chunk.2.");
        murmex::dump_tensor("enc.out", cube, "chunk.2.");
        murmex::dump_pop_stage();
        // A name becomes part of a file name, so one with a slash must be refused.
        murmex::dump_tensor("enc/out", cube, nullptr);
        murmex::dump_tensor("half", half, nullptr);
        murmex::dump_tensor("nothing", nullptr, nullptr);

        const float host[6] = {1, 2, std::nanf(""), 4, 5, 6};
        const int64_t good[] = {2, 3};
        // The shape claims 4 * 2 = 8 elements where 6 are given, so the dump is refused.
        const int64_t bad[] = {4, 2};
        const int64_t negative[] = {2, -3};
        murmex::dump_host_f32("host", host, 6, good, 2, nullptr);
        murmex::dump_host_f32("host_bad", host, 6, bad, 2, nullptr);
        murmex::dump_host_f32("host_neg", host, 6, negative, 2, nullptr);
        murmex::dump_host_f32("host_none", nullptr, 0, good, 2, nullptr);
        const float inf[2] = {1, INFINITY};
        const int64_t two[] = {2};
        murmex::dump_host_f32("host_inf", inf, 2, two, 1, nullptr);
        return 0;
    });
    // Stops here if the child failed, since the files checked below might then not exist.
    ASSERT_EQ(child.exit_code, 0) << child.standard_error;
    const std::string & err = child.standard_error;
    EXPECT_NE(err.find("murmex-debug: dumping tensors to " + root + "\n"), std::string::npos);
    EXPECT_NE(err.find("murmex-debug: dump_tensor: rejecting unsafe name \"enc/out\"\n"), std::string::npos);
    EXPECT_NE(err.find("murmex-debug: dump_tensor(\"half\"): only fp32 supported, got f16\n"), std::string::npos);
    EXPECT_NE(err.find("murmex-debug: dump_tensor(\"nothing\"): null tensor\n"), std::string::npos);
    EXPECT_NE(err.find("murmex-debug: dump_host_f32(\"host_bad\"): shape product 8 != n_elem 6\n"), std::string::npos);
    EXPECT_NE(err.find("murmex-debug: dump_host_f32(\"host_neg\"): non-positive shape[1]=-3\n"), std::string::npos);
    EXPECT_NE(err.find("murmex-debug: dump_host_f32(\"host_none\"): null data or zero elements\n"), std::string::npos);

    // The column holds 0 to 79, so the mean is 79 / 2 = 39.5. The text is compared whole, which
    // fixes the key order and spacing as well.
    EXPECT_EQ(read_text(dir.file("column.json")),
              "{\n"
              "  \"name\": \"column\",\n"
              "  \"shape\": [80],\n"
              "  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n"
              "  \"min\": 0,\n"
              "  \"max\": 79,\n"
              "  \"mean\": 39.5,\n"
              "  \"source\": { \"kind\": \"cpp\" }\n"
              "}\n");
    // The data file is bare floats with no header: 80 * 4 = 320 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir.file("column.f32")), 80 * sizeof(float));
    const std::string staged = read_text(dir.file("chunk.2.enc.out.json"));
    EXPECT_NE(staged.find("  \"name\": \"enc.out\",\n  \"stage\": \"chunk.2.\",\n  \"shape\": [3, 1, 4],\n"),
              std::string::npos)
        << staged;
    EXPECT_TRUE(std::filesystem::exists(dir.file("chunk.2.enc.out.f32")));
    const std::string host = read_text(dir.file("host.json"));
    EXPECT_NE(host.find("\"shape\": [2, 3],"), std::string::npos);
    // The NaN is passed over for the minimum and maximum but spoils the mean, which is written as
    // null because JSON has no NaN.
    EXPECT_NE(host.find("\"min\": 1,\n  \"max\": 6,\n  \"mean\": null,"), std::string::npos) << host;
    // Infinity has no JSON form either and also becomes null.
    EXPECT_NE(read_text(dir.file("host_inf.json")).find("\"max\": null,"), std::string::npos);
    // A refused dump must leave no data file behind, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(dir.file("host_bad.f32")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("half.f32")));
}

TEST(Dump, StageStackBelongsToEachThread) {
    murmex_test::TempDir dir;
    const std::string root = dir.path();
    const auto child = murmex_test::run_in_child([&] {
        setenv("MURMEX_DUMP_DIR", root.c_str(), 1);
        murmex::dump_init();
        murmex::dump_push_stage("main.");
        // The thread starts while "main." is still pushed here, and it is joined before the pop. A
        // stack shared between threads would therefore put the prefix on its file.
        std::thread other([] {
            const float v[1] = {1};
            const int64_t shape[] = {1};
            murmex::dump_host_f32("x", v, 1, shape, 1, nullptr);
        });
        other.join();
        murmex::dump_pop_stage();
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.standard_error;
    EXPECT_TRUE(std::filesystem::exists(dir.file("x.f32")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("main.x.f32")));
}
