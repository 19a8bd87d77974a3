// ECAPA-TDNN at the lang-id-voxlingua107-ecapa geometry (tools/reference/real_geometry/ecapa_tdnn.py) through
// murmex_langid_run: the front end, the aggregated frames, the embedding, the classifier's logits and the
// top label, against speechbrain's.

#include "harness.h"
#include "model_handles.h"

#include <memory>

namespace real_geometry {
namespace {

struct LangidFree {
    void operator()(murmex_langid_session * s) const { murmex_langid_session_free(s); }
};

// Runs one language-identification session over the case's audio; the dumps read below come from
// that run, so nothing is compared until it has succeeded. A failure at any step returns a single
// failed row carrying its status.
std::vector<Row> check(const Case & c) {
    const test_support::GoldenFile golden(c.golden_path());
    auto loaded = load_case_model(c);
    if (!loaded) {
        return {run_failed(loaded.error())};
    }
    murmex_test::Model model = std::move(*loaded);
    murmex_status status = MURMEX_STATUS_OK;
    murmex_langid_session_params sp;
    murmex_langid_session_params_init(&sp);
    sp.n_threads = c.threads;
    murmex_langid_session * raw = nullptr;
    if (status = murmex_langid_session_init(model.get(), &sp, &raw); status != MURMEX_STATUS_OK) {
        return {run_failed(status)};
    }
    // Declared after `model`, so it is destroyed first and the session does not outlive the model
    // it was opened on.
    const std::unique_ptr<murmex_langid_session, LangidFree> session(raw);
    const std::vector<float> audio = c.audio();
    if (status = murmex_langid_run(session.get(), audio.data(), static_cast<int>(audio.size()), nullptr);
        status != MURMEX_STATUS_OK) {
        return {run_failed(status)};
    }
    murmex_langid_candidate top;
    murmex_langid_candidate_init(&top);
    if (status = murmex_langid_get_candidate(session.get(), 0, &top); status != MURMEX_STATUS_OK) {
        return {run_failed(status)};
    }
    const Tolerance tolerance;
    std::vector<Row> rows;
    rows.push_back(compare_values(golden, "features", read_dump(c, "fe.mel"), tolerance));
    rows.back().quantity = "features";
    for (const char * name : {"mfa", "embedding", "logits"}) {
        // The first letter picks the dump, m for mfa and e for embedding, and anything else means
        // the logits; another name beginning with either letter would read the wrong dump.
        const char * dump = name[0] == 'm' ? "enc.mfa.out" : name[0] == 'e' ? "enc.emb" : "cls.logits_raw";
        rows.push_back(compare_values(golden, c.file_type + "." + name, read_dump(c, dump), tolerance));
        rows.back().quantity = name;
    }
    // Taken while the last row is still the logits: the two best scores may each be off by the
    // tolerance, in opposite directions. A tolerance of 0.01 asks for a margin above 0.02.
    const double margin_needed = 2.0 * rows.back().tolerance;
    // Treated as a one-token sequence, the label must match only if its margin is above that
    // bound; otherwise none is required and the row passes either way.
    rows.push_back(compare_tokens({top.label_index}, golden.ints(c.file_type + ".tokens"),
                                  golden.floats(c.file_type + ".margins"), margin_needed));
    rows.back().quantity = "top label";
    return rows;
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    return real_geometry::run_family(argc, argv, "ecapa_tdnn", real_geometry::check);
}
