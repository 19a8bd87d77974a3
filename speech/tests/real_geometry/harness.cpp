/*
 * Drives a family's real-geometry test: finds the cached cases, runs the family's check on each
 * case and file type, and turns the resulting rows into an exit code. Intermediate tensors come
 * back from the library as files in a dump folder named by an environment variable. All runs of
 * the process share that folder, so it is emptied before each check, and a check must run the
 * model before it reads a dump.
 */
#include "harness.h"

#include "model_handles.h"
#include "support/wav_file.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace real_geometry {
namespace {

namespace fs = std::filesystem;

// An explicit argument wins over the environment variable, which counts only when non-empty, and
// the folder under HOME comes last.
fs::path cache_root(const std::string & given) {
    if (!given.empty()) {
        return given;
    }
    if (const char * root = std::getenv("SONVERA_REAL_GEOMETRY_CACHE"); root != nullptr && *root != '\0') {
        return root;
    }
    const char * home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "") / ".cache" / "sonvera" / "real-geometry";
}

// A folder counts as a case only if it holds `stamp`. The error code keeps a missing family folder
// from throwing: the loop then sees no entries and the list stays empty. Sorting fixes the run
// order, which directory iteration leaves unspecified.
std::vector<fs::path> cached_cases(const fs::path & family_dir, const std::vector<std::string> & wanted) {
    std::vector<fs::path> cases;
    std::error_code ec;
    for (const auto & entry : fs::directory_iterator(family_dir, ec)) {
        const std::string name = entry.path().filename().string();
        const bool asked = wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
        if (asked && fs::exists(entry.path() / "stamp")) {
            cases.push_back(entry.path());
        }
    }
    std::sort(cases.begin(), cases.end());
    return cases;
}

// Keeps the folder itself and removes its contents, so a dump the next run does not write reads as
// empty, not as the previous run's values.
void empty_folder(const fs::path & dir) {
    std::error_code ec;
    for (const auto & entry : fs::directory_iterator(dir, ec)) {
        fs::remove_all(entry.path(), ec);
    }
}

} // namespace

std::vector<float> Case::audio() const {
    return test_support::read_wav((dir / "audio.wav").string());
}

// A file that is missing or can't be read in full gives an empty vector, which compare_values
// turns into a failed row by its size check.
std::vector<float> read_dump(const Case & c, const std::string & name) {
    std::ifstream in(c.dumps / (name + ".f32"), std::ios::binary);
    if (!in) {
        return {};
    }
    in.seekg(0, std::ios::end);
    const auto bytes = static_cast<size_t>(in.tellg());
    in.seekg(0);
    std::vector<float> values(bytes / sizeof(float));
    in.read(reinterpret_cast<char *>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
    return in ? values : std::vector<float>{};
}

std::vector<float> transposed(const std::vector<float> & values, size_t rows, size_t cols) {
    if (rows * cols != values.size()) {
        return {};
    }
    std::vector<float> out(values.size());
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < cols; ++c) {
            // For 2 rows of 3, the values 1 2 3 4 5 6 become 1 4 2 5 3 6: the 4 at r = 1, c = 0
            // moves to index 0 * 2 + 1 = 1.
            out[c * rows + r] = values[r * cols + c];
        }
    }
    return out;
}

Row compare_band_major_features(const Case & c, const test_support::GoldenFile & golden,
                                const std::string & dump, const Tolerance & tolerance) {
    const std::vector<size_t> shape = read_dump_shape(c, dump);
    const std::vector<float> values = read_dump(c, dump);
    Row row = compare_values(
        golden, "features", shape.size() == 2 ? transposed(values, shape[0], shape[1]) : std::vector<float>{},
        tolerance);
    row.quantity = "features";
    return row;
}

// With a vocab of 4, 12 values give elements 8 to 11. A size that isn't whole rows gives an empty
// result, which fails the comparison instead of supplying a shifted row.
std::vector<float> last_row(const std::vector<float> & rows, size_t vocab) {
    if (vocab == 0 || rows.size() < vocab || rows.size() % vocab != 0) {
        return {};
    }
    return {rows.end() - static_cast<std::ptrdiff_t>(vocab), rows.end()};
}

Row run_failed(murmex_status status) {
    Row row;
    row.quantity = "run";
    row.note = murmex_status_string(status);
    return row;
}

std::expected<murmex_test::Model, murmex_status> load_case_model(const Case & c) {
    murmex_status status = MURMEX_STATUS_OK;
    murmex_test::Model model = murmex_test::load_model(c.model_path(), &status);
    if (model == nullptr) {
        return std::unexpected(status);
    }
    return model;
}

std::vector<size_t> read_dump_shape(const Case & c, const std::string & name) {
    std::ifstream in(c.dumps / (name + ".json"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = text.find("\"shape\": [");
    const size_t close = open == std::string::npos ? open : text.find(']', open);
    if (close == std::string::npos) {
        return {};
    }
    std::vector<size_t> shape;
    // The marker is 10 characters long, so "shape": [128, 300] leaves the slice 128, 300; strtoull
    // skips the blank before 300.
    std::istringstream dims(text.substr(open + 10, close - open - 10));
    for (std::string dim; std::getline(dims, dim, ',');) {
        shape.push_back(static_cast<size_t>(std::strtoull(dim.c_str(), nullptr, 10)));
    }
    return shape;
}

Transcript transcribe(const Case & c, const murmex_run_params & params, int n_ctx, int kv_type) {
    Transcript out;
    murmex_test::Model model = murmex_test::load_model(c.model_path(), &out.status);
    if (model == nullptr) {
        return out;
    }
    murmex_test::Session session = murmex_test::open_session(model.get(), kv_type, n_ctx, c.threads);
    if (session == nullptr) {
        out.status = MURMEX_STATUS_INVALID_ARGUMENT;
        return out;
    }
    const std::vector<float> audio = c.audio();
    out.status = murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &params);
    // Results are collected whatever the status, because callers still compare the output of a run
    // stopped by truncation or repetition.
    for (int i = 0; i < murmex_n_tokens(session.get()); ++i) {
        murmex_token token;
        murmex_token_init(&token);
        if (murmex_get_token(session.get(), i, &token) == MURMEX_STATUS_OK) {
            out.tokens.push_back(token.id);
        }
    }
    const char * text = murmex_full_text(session.get());
    out.text = text != nullptr ? text : "";
    const char * raw = murmex_raw_text(session.get());
    out.raw_text = raw != nullptr ? raw : "";
    return out;
}

// Returns 0 if all rows pass, 1 if one fails, and 77, which test runners such as Automake read as
// skipped, when no cached case matches. An option given last without its value is taken as a case
// name.
int run_family(int argc, char ** argv, const char * family, Check check) {
    std::string root_arg;
    int threads = 8;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--cache" && i + 1 < argc) {
            root_arg = argv[++i];
        } else if (a == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else {
            wanted.emplace_back(a);
        }
    }
    const fs::path family_dir = cache_root(root_arg) / family;
    const std::vector<fs::path> cases = cached_cases(family_dir, wanted);
    if (cases.empty()) {
        fmt::print("{}: nothing cached in {}; run its generator first\n", family, family_dir.string());
        return 77;
    }
    // The library reads the dump folder once per process.
    const fs::path dumps = fs::temp_directory_path() / fmt::format("real-geometry-{}-{}", family, getpid());
    fs::create_directories(dumps);
    // Must be set before the first check enters the library, since a folder named later would go
    // unnoticed.
    setenv("MURMEX_DUMP_DIR", dumps.c_str(), 1);
    // The reference decodes greedily without the library's guard against repeating output.
    setenv("MURMEX_NO_REPETITION_GUARD", "1", 1);

    print_header();
    bool all_pass = true;
    for (const fs::path & dir : cases) {
        for (const char * file_type : file_types) {
            Case c{std::string(family) + "/" + dir.filename().string(), dir, file_type, dumps, threads};
            empty_folder(dumps);
            for (Row & row : check(c)) {
                row.label = c.label;
                row.file_type = file_type;
                all_pass = all_pass && row.pass;
                print_row(row);
            }
        }
    }
    // A failed removal must not change the verdict, so its error is dropped.
    std::error_code ec;
    fs::remove_all(dumps, ec);
    return all_pass ? 0 : 1;
}

} // namespace real_geometry
