#pragma once

// Runs one family's real-geometry comparison over every case its generator cached: each case folder holds
// model-{F32,F16,Q8_0}.gguf, audio.wav, golden.gguf and a stamp. The library's tensor dumps go to a folder
// of this process, emptied before each run.

#include "compare.h"

#include "model_handles.h"
#include "murmex.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace real_geometry {

inline constexpr const char * file_types[] = {"F32", "F16", "Q8_0"};

struct Case {
    std::string label; // family/case
    std::filesystem::path dir;
    std::string file_type;
    std::filesystem::path dumps;
    int threads = 8;

    std::string model_path() const { return (dir / ("model-" + file_type + ".gguf")).string(); }
    std::string golden_path() const { return (dir / "golden.gguf").string(); }
    std::vector<float> audio() const;
};

// The rows of one case and file type; `label` and `file_type` are filled in by the harness.
using Check = std::vector<Row> (*)(const Case & c);

// Arguments: [--cache ROOT] [--threads N] [CASE ...]. Returns 0 when every row passes, 1 when one fails,
// 77 when the family has no cached case (the generator has not run).
int run_family(int argc, char ** argv, const char * family, Check check);

// A dumped tensor's values in the order the library wrote them; empty when absent.
std::vector<float> read_dump(const Case & c, const std::string & name);
// Its shape as the description beside it gives it, outermost first; empty when absent.
std::vector<size_t> read_dump_shape(const Case & c, const std::string & name);

// `values` as [rows][cols] turned into [cols][rows]; empty when the sizes disagree.
std::vector<float> transposed(const std::vector<float> & values, size_t rows, size_t cols);

// The golden `features` ([frames][mels]) against a dump that holds them band-major, [mels][frames].
Row compare_band_major_features(const Case & c, const test_support::GoldenFile & golden,
                                const std::string & dump, const Tolerance & tolerance);

// The last of the rows of `vocab` values a prompt pass dumps, the one the first step reads; empty when the
// dump holds no whole rows.
std::vector<float> last_row(const std::vector<float> & rows, size_t vocab);

// The one row of a run that failed.
Row run_failed(murmex_status status);

// The case's model file loaded, or the status of the failed load.
std::expected<murmex_test::Model, murmex_status> load_case_model(const Case & c);

struct Transcript {
    murmex_status status = MURMEX_STATUS_OK;
    std::vector<int32_t> tokens;
    std::string text;
    std::string raw_text;
};

// The whole-audio run through murmex_run with the given parameters, in a session of `n_ctx` positions (0:
// the model's own) with a `kv_type` cache.
Transcript transcribe(const Case & c, const murmex_run_params & params, int n_ctx = 0,
                      int kv_type = MURMEX_KV_DEFAULT);

} // namespace real_geometry
