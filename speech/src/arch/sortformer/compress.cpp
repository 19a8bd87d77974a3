#include "arch/sortformer/sortformer.h"

namespace murmex::sortformer {

void compress_speaker_cache(DiarizerState &, const StreamConfig &, int, int) {}

void boost_top_scores(std::vector<float> &, int, int, int, float) {}

} // namespace murmex::sortformer
