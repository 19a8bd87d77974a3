// The recurrent part, frame after frame on the calling thread: LSTM gates from the projected input and
// the previous output, then the one-unit sigmoid head.

#include "arch/silero_vad/session.h"

#include "core/dump.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>

namespace murmex::silero_vad {

namespace {

constexpr int kTile = 32;

// Single-precision Cephes exponential; vectorises as plain arithmetic on the tile.
inline float fast_exp(float x) {
    // A NaN (from a broken weight) fails the first test and takes a bound, so the integer conversion
    // below stays defined (std::clamp would pass it on); it is handed back at the end.
    float y = x > -87.0f ? x : -87.0f;
    y = y < 88.0f ? y : 88.0f;
    const float n = std::floor(y * 1.442695f + 0.5f);
    const float r = y - n * 0.693359375f + n * 2.12194440e-4f;
    const float p =
        1.0f + r +
        r * r *
            (0.5f + r * (0.16666666f +
                         r * (0.041665796f + r * (0.008333452f + r * (0.0013981999f + r * 0.00019875691f)))));
    const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
    return x == x ? p * std::bit_cast<float>(bits) : x;
}

inline float sigmoid(float x) {
    return 1.0f / (1.0f + fast_exp(-x));
}

inline float tanh_poly(float x) {
    const float e = fast_exp(-2.0f * std::fabs(x));
    return std::copysign((1.0f - e) / (1.0f + e), x);
}

} // namespace

void lstm_decode(Session & s, const Model & model, const float * gate_input, int n_frames, float * out) {
    const int H = model.geometry.hidden;
    const int G = 4 * H;
    assert(G % kTile == 0 && "G % kTile == 0");
    const float * wt = model.recurrent_t.data();
    float * z = s.gate_scratch.data();
    float * h = s.h.data();
    float * c = s.c.data();
    const bool dumping = dump_enabled();
    for (int f = 0; f < n_frames; ++f) {
        const float * x = gate_input + static_cast<size_t>(f) * G;
        for (int tile = 0; tile < G; tile += kTile) {
            float acc[kTile];
            for (int j = 0; j < kTile; ++j) {
                acc[j] = x[tile + j];
            }
            for (int k = 0; k < H; ++k) {
                const float hk = h[k];
                const float * row = wt + static_cast<size_t>(k) * G + tile;
                for (int j = 0; j < kTile; ++j) {
                    acc[j] += hk * row[j];
                }
            }
            for (int j = 0; j < kTile; ++j) {
                z[tile + j] = acc[j];
            }
        }
        float logit = model.head_bias;
        for (int u = 0; u < H; ++u) {
            const float i = sigmoid(z[u]);
            const float fg = sigmoid(z[H + u]);
            const float g = tanh_poly(z[2 * H + u]);
            const float o = sigmoid(z[3 * H + u]);
            c[u] = fg * c[u] + i * g;
            h[u] = o * tanh_poly(c[u]);
            logit += model.head_weight[static_cast<size_t>(u)] * std::max(h[u], 0.0f);
        }
        out[f] = sigmoid(logit);
        if (dumping) {
            s.dump_h.insert(s.dump_h.end(), h, h + H);
            s.dump_c.insert(s.dump_c.end(), c, c + H);
            s.dump_probs.push_back(out[f]);
        }
    }
}

} // namespace murmex::silero_vad
