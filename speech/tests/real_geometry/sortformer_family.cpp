// Sortformer at the diar_streaming_sortformer_4spk-v2 geometry (tools/reference/real_geometry/sortformer.py):
// our front end, the FastConformer and the head over the whole recording at once (the diarizer's offline
// dump) and the streamed speaker probabilities, against NeMo's. No public function reaches a standalone
// diarizer yet, so this calls the family's diarize operation as the library's own entry would.

#include "harness.h"
#include "model_handles.h"

#include "core/model.h"
#include "diarize/diarize_session.h"

#include <cstdlib>
#include <memory>

namespace real_geometry {
namespace {

std::vector<Row> check(const Case & c) {
    const test_support::GoldenFile golden(c.golden_path());
    auto loaded = load_case_model(c);
    if (!loaded) {
        return {run_failed(loaded.error())};
    }
    murmex_test::Model model = std::move(*loaded);
    const murmex::DiarizeOps * ops = model->ops->diarize;
    if (ops == nullptr) {
        return {run_failed(MURMEX_STATUS_INVALID_ARGUMENT)};
    }
    const std::unique_ptr<murmex_diarize_session> session(ops->init_session(model.get(), nullptr));
    session->model = model.get();
    session->n_threads = c.threads;
    const std::vector<float> audio = c.audio();
    murmex::DiarizeResult result;
    if (const murmex_status status = ops->forward(session.get(), audio.data(), static_cast<int>(audio.size()),
                                                  murmex::DiarizeParams{}, result);
        status != MURMEX_STATUS_OK) {
        return {run_failed(status)};
    }
    const Tolerance tolerance;
    std::vector<Row> rows;
    rows.push_back(compare_band_major_features(c, golden, "enc.mel.in", tolerance));
    const auto add = [&](const char * quantity, const std::vector<float> & ours) {
        rows.push_back(compare_values(golden, c.file_type + "." + quantity, ours, tolerance));
        rows.back().quantity = quantity;
    };
    add("encoder", read_dump(c, "enc.fastconformer.out"));
    add("offline", read_dump(c, "diar.preds_offline"));
    add("probs", result.probs);
    return rows;
}

} // namespace
} // namespace real_geometry

int main(int argc, char ** argv) {
    // The whole-recording pass beside the stream, with every stage dumped.
    setenv("MURMEX_SORTFORMER_OFFLINE_DUMP", "1", 1);
    return real_geometry::run_family(argc, argv, "sortformer", real_geometry::check);
}
