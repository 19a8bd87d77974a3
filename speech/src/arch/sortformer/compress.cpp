/*
 * Shrinks a diarization speaker cache to a fixed number of slots, keeping the frames that best
 * represent each speaker. Every frame and speaker pair gets a score, the scores are adjusted so
 * that each speaker gets a share, and the highest pairs win slots. The slots are then ordered by
 * speaker and time and filled from the old cache, or with the mean silence embedding where no
 * frame was chosen. The result replaces the cache inside the DiarizerState, and the same frame can
 * fill several slots if it was chosen for several speakers.
 */
#include "arch/sortformer/sortformer.h"

#include "core/dump.h"
#include "core/env.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

namespace murmex::sortformer {

namespace {

constexpr float ln2 = 0.6931472f;
constexpr float neg_inf = -std::numeric_limits<float>::infinity();
constexpr float pos_inf = std::numeric_limits<float>::infinity();

// The first k indices of `idx` by descending score, equal scores by ascending index.
void top_k(std::vector<int> & idx, const std::vector<float> & score, size_t k) {
    // The index tie-break makes the order total, so equal scores always give the same selection.
    auto better = [&](int a, int b) { return score[a] > score[b] || (score[a] == score[b] && a < b); };
    k = std::min(k, idx.size());
    std::partial_sort(idx.begin(), idx.begin() + static_cast<ptrdiff_t>(k), idx.end(), better);
    idx.resize(k);
}

} // namespace

// Adds factor * ln2 to the k highest entries of each of the S columns; scores is stored row by
// row, n rows of S. An entry of minus infinity may be picked but stays minus infinity, so a boost
// cannot revive an excluded pair.
void boost_top_scores(std::vector<float> & scores, int n, int S, int k, float factor) {
    if (k <= 0 || n <= 0) {
        return;
    }
    std::vector<float> column(static_cast<size_t>(n));
    std::vector<int> idx;
    for (int s = 0; s < S; ++s) {
        for (int t = 0; t < n; ++t) {
            column[t] = scores[static_cast<size_t>(t) * S + s];
        }
        idx.resize(static_cast<size_t>(n));
        std::iota(idx.begin(), idx.end(), 0);
        top_k(idx, column, static_cast<size_t>(k));
        for (int t : idx) {
            scores[static_cast<size_t>(t) * S + s] += factor * ln2;
        }
    }
}

// cache_preds must hold n_cache rows of S values and cache_emb n_cache rows of E. If kept is not
// null, it receives the old frame index for each new slot, or -1 for a silence slot.
void compress_speaker_cache(DiarizerState & st, const StreamConfig & cfg, int S, int E, std::vector<int32_t> * kept) {
    const int n = st.n_cache;
    const int K = cfg.spkcache_len;
    const int P = cfg.silence_pad_per_speaker;
    const float f = cfg.score_prob_floor;
    const size_t s = static_cast<size_t>(S);
    const size_t e = static_cast<size_t>(E);
    // Slots per speaker after its silence rows, with K / S as integer division. For example, K =
    // 188, S = 4 and P = 3 give 44, and a share of 0.75 then gives 33 frames.
    const float L = static_cast<float>(K / S - P);
    const int strong = static_cast<int>(std::floor(cfg.strong_boost_share * L));
    const int weak = static_cast<int>(std::floor(cfg.weak_boost_share * L));
    const int quota = static_cast<int>(std::floor(cfg.min_positive_share * L));
    const float * preds = st.cache_preds.data();

    // 1-2: log-likelihood of "this speaker alone", only where the speaker is active.
    std::vector<float> score(static_cast<size_t>(n) * s);
    for (int t = 0; t < n; ++t) {
        const float * p = preds + t * s;
        float base = 0.0f;
        for (size_t k = 0; k < s; ++k) {
            // The floor keeps the logarithm finite when a prediction is exactly 0 or 1.
            base += std::log(std::max(1.0f - p[k], f));
        }
        for (size_t k = 0; k < s; ++k) {
            // Summed in the reference's order so that near-ties resolve alike.
            const float v = std::log(std::max(p[k], f)) - std::log(std::max(1.0f - p[k], f)) + base + ln2;
            // The value works out to log(p[k]) plus log(1 - p) of every other speaker plus ln2, so
            // it is positive when that joint probability exceeds one half. Predictions 0.9 and 0.1
            // give about 0.48 for the first speaker and exclude the second; 0.9 and 0.8 give about
            // -1.02 and -1.83.
            score[t * s + k] = p[k] > 0.5f ? v : neg_inf;
        }
    }
    // 3: a speaker with enough clearly positive frames keeps only those.
    for (size_t k = 0; k < s; ++k) {
        int positive = 0;
        for (int t = 0; t < n; ++t) {
            positive += score[t * s + k] > 0.0f ? 1 : 0;
        }
        if (positive >= quota) {
            for (int t = 0; t < n; ++t) {
                float & v = score[t * s + k];
                if (!(v > 0.0f) && preds[t * s + k] > 0.5f) {
                    v = neg_inf;
                }
            }
        }
    }
    // 4: the newest frames win ties.
    if (cfg.recent_frame_bonus > 0.0f && K < n && S >= 1) {
        // Applies to rows from K onward: with K = 188 and 200 frames, rows 188 to 199 get the
        // bonus. Excluded pairs stay at minus infinity.
        for (size_t i = static_cast<size_t>(K) * s; i < score.size(); ++i) {
            score[i] += cfg.recent_frame_bonus;
        }
    }
    // 5
    boost_top_scores(score, n, S, strong, 2.0f);
    // Ranks the scores already raised by the strong pass, whose picks stay on top. If weak is at
    // least strong, those entries get both boosts, 3 * ln2 or about 2.08 in total.
    boost_top_scores(score, n, S, weak, 1.0f);
    // 6: silence rows, always chosen first.
    const int np = (S >= 1 && P > 0) ? n + P : n;
    // Each added row is plus infinity in all S columns, so P rows ask for P * S slots: 3 rows and
    // 4 speakers take 12.
    score.resize(static_cast<size_t>(np) * s, pos_inf);
    // 7: speaker-major flat indices.
    std::vector<float> flat(static_cast<size_t>(np) * s);
    for (int t = 0; t < np; ++t) {
        for (size_t k = 0; k < s; ++k) {
            // In this layout index % np gives the frame and index / np the speaker. With np = 203,
            // frame 10 of speaker 2 is 2 * 203 + 10 = 416.
            flat[k * np + t] = score[t * s + k];
        }
    }
    std::vector<int> idx(flat.size());
    std::iota(idx.begin(), idx.end(), 0);
    const size_t V = std::min(flat.size(), static_cast<size_t>(std::max(K, 0)));
    top_k(idx, flat, V);
    // 8
    std::vector<int> slots(static_cast<size_t>(std::max(K, 0)), cfg.absent_index);
    for (size_t l = 0; l < V; ++l) {
        // When too few pairs are eligible, the selection reaches excluded ones; they become absent
        // slots instead of real frames.
        slots[l] = flat[idx[l]] == neg_inf ? cfg.absent_index : idx[l];
    }
    // Sorting flat indices groups the slots by speaker, in time order within each, with that
    // speaker's silence rows after its frames.
    std::sort(slots.begin(), slots.end());
    // 9-10
    std::vector<float> frame_idx(slots.size()), disabled(slots.size());
    std::vector<float> new_emb(slots.size() * e), new_preds(slots.size() * s, 0.0f);
    for (size_t l = 0; l < slots.size(); ++l) {
        const int v = slots[l];
        const int t = v % np;
        // Absent slots and the added silence rows are treated alike: they get the mean silence
        // embedding, and their predictions keep the initial zeros.
        const bool off = v == cfg.absent_index || t >= n;
        frame_idx[l] = off ? 0.0f : static_cast<float>(t);
        disabled[l] = off ? 1.0f : 0.0f;
        const float * src = off ? st.silence_mean.data() : st.cache_emb.data() + static_cast<size_t>(t) * e;
        std::copy(src, src + e, new_emb.begin() + static_cast<ptrdiff_t>(l * e));
        if (!off) {
            std::copy(preds + t * s, preds + (t + 1) * s, new_preds.begin() + static_cast<ptrdiff_t>(l * s));
        }
    }
    if (kept != nullptr) {
        kept->resize(slots.size());
        for (size_t l = 0; l < slots.size(); ++l) {
            (*kept)[l] = disabled[l] != 0.0f ? -1 : static_cast<int32_t>(frame_idx[l]);
        }
    }
    // 11
    if (dump_enabled() && getenv_nonempty("MURMEX_SORTFORMER_COMPRESS_DUMP") != nullptr) {
        char name[64];
        const int64_t in_shape[2] = {n, S};
        const int64_t k_shape[1] = {static_cast<int64_t>(slots.size())};
        const int64_t out_shape[2] = {static_cast<int64_t>(slots.size()), S};
        // The number is taken before the counter goes up, so the first compression is dumped as
        // 000.
        std::snprintf(name, sizeof(name), "compress.%03d.input_preds", st.n_compressions);
        dump_host_f32(name, preds, static_cast<size_t>(n) * s, in_shape, 2, "compress");
        std::snprintf(name, sizeof(name), "compress.%03d.frame_idx", st.n_compressions);
        dump_host_f32(name, frame_idx.data(), frame_idx.size(), k_shape, 1, "compress");
        std::snprintf(name, sizeof(name), "compress.%03d.is_disabled", st.n_compressions);
        dump_host_f32(name, disabled.data(), disabled.size(), k_shape, 1, "compress");
        std::snprintf(name, sizeof(name), "compress.%03d.spkcache_preds", st.n_compressions);
        dump_host_f32(name, new_preds.data(), new_preds.size(), out_shape, 2, "compress");
    }
    // 12
    ++st.n_compressions;
    // Replaced only now, because preds points into the old cache_preds and is read up to the dump
    // above.
    st.cache_emb = std::move(new_emb);
    st.cache_preds = std::move(new_preds);
    // Silence and absent slots count too, so the cache always ends up with max(K, 0) rows.
    st.n_cache = static_cast<int32_t>(slots.size());
}

} // namespace murmex::sortformer
