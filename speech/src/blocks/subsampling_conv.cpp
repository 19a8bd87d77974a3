/*
 * Computes stride-2 3x3 convolutions as custom ggml operations on the CPU. The two public
 * functions check shapes, fix the output size and create a node whose sources are in the order its
 * task expects. When the graph runs, ggml calls the task once per thread; the task takes a share
 * of the output rows, copies the kernels into a channel-friendly layout and fills its rows through
 * depthwise_row. Threads write disjoint rows, so they need no locking. In the fused operation the
 * first convolution's rows are produced on demand into a small per-thread ring.
 */
#include "blocks/subsampling_conv.h"

#include "blocks/branch_free.h"
#include "blocks/graph_ops.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>

namespace murmex::conformer {

namespace {

constexpr int taps = 9;

// Owned F32 scratch of one task; ggml gives a custom operation no work buffer.
std::unique_ptr<float[]> scratch(int64_t n) {
    // The trailing parentheses zero the buffer, and callers depend on it: channel_bias returns it
    // untouched for a missing bias, and the padding taps read it as zeros. The nothrow form turns
    // a failed allocation into an abort with a message instead of an exception leaving a callback
    // that ggml invokes.
    std::unique_ptr<float[]> buf(new (std::nothrow) float[static_cast<size_t>(n)]());
    if (!buf) {
        GGML_ABORT("subsampling front: out of memory for %lld floats", static_cast<long long>(n));
    }
    return buf;
}

// The taps of a [3, 3, 1, C] F32 kernel as [9][C] (tap = row * 3 + column), so that each tap's weights run
// along the channels.
std::unique_ptr<float[]> taps_by_channel(const ggml_tensor * k) {
    const int64_t channels = k->ne[3];
    std::unique_ptr<float[]> out = scratch(taps * channels);
    const char * base = static_cast<const char *>(k->data);
    for (int64_t c = 0; c < channels; ++c) {
        for (int kh = 0; kh < 3; ++kh) {
            for (int kw = 0; kw < 3; ++kw) {
                // The weight of kernel row 1, column 2 for channel c goes to 5 * C + c. Reading
                // through the strides nb means the kernel need not be contiguous.
                out[(kh * 3 + kw) * channels + c] =
                    *reinterpret_cast<const float *>(base + kw * k->nb[0] + kh * k->nb[1] + c * k->nb[3]);
            }
        }
    }
    return out;
}

// The bias, or zeros.
std::unique_ptr<float[]> channel_bias(const ggml_tensor * b, int64_t channels) {
    std::unique_ptr<float[]> out = scratch(channels);
    if (b != nullptr) {
        for (int64_t c = 0; c < channels; ++c) {
            out[c] = *reinterpret_cast<const float *>(static_cast<const char *>(b->data) + c * b->nb[0]);
        }
    }
    return out;
}

// The thread's share [first, last) of `rows` output rows.
std::pair<int64_t, int64_t> share(int64_t rows, int ith, int nth) {
    // Rounded up, so the last threads may get less or nothing: 5 rows over 4 threads give [0, 2),
    // [2, 4), [4, 5) and the empty [5, 5). The two min calls keep the bounds inside the rows.
    const int64_t per = (rows + nth - 1) / nth;
    const int64_t first = std::min(rows, per * ith);
    return {first, std::min(rows, first + per)};
}

// One output row [C, W'] of the single-channel convolution: out[w][c] = m * relu(b[c] + sum k[t][c] * x_t)
// over the nine input values x_t of position w (zero outside the input). x_rows holds the three input
// rows, null where the row lies in the padding.
MURMEX_VECTOR_CLONES void first_conv_row(const std::array<const float *, 3> & x_rows, int64_t width,
                                         int64_t w_out, int pad, const float * __restrict k,
                                         const float * __restrict b, float m, int64_t channels,
                                         float * __restrict out) {
    for (int64_t w = 0; w < w_out; ++w) {
        float x[taps];
        for (int kh = 0; kh < 3; ++kh) {
            for (int kw = 0; kw < 3; ++kw) {
                // With front padding 1, position 0 reads columns -1, 0 and 1; with causal padding
                // 2 it reads -2, -1 and 0, so it sees no later input. The back padding needs no
                // argument, because w_out and the width check already account for it.
                const int64_t col = 2 * w + kw - pad;
                x[kh * 3 + kw] = x_rows[kh] != nullptr && col >= 0 && col < width ? x_rows[kh][col] : 0.0f;
            }
        }
        float * __restrict o = out + w * channels;
        // The nine inputs are gathered beforehand so that this loop runs over contiguous weights
        // and outputs without a bounds test.
        for (int64_t c = 0; c < channels; ++c) {
            float a = b[c];
            for (int t = 0; t < taps; ++t) {
                a += k[t * channels + c] * x[t];
            }
            // The mask factor comes after the ReLU, so a factor of 0 clears the row including what
            // the bias contributed.
            o[c] = m * std::max(a, 0.0f);
        }
    }
}

// One output row [C, W'] of the depthwise convolution over three input rows [C, W] (null in the padding):
// out[w][c] = b[c] + sum k[t][c] * in_t[c]. Taps in the padding read `zeros` ([C] of zeros), so the channel
// loop has no branch.
MURMEX_VECTOR_CLONES void depthwise_row(const std::array<const float *, 3> & rows, int64_t width,
                                        int64_t w_out, int pad, const float * __restrict k,
                                        const float * __restrict b, const float * zeros, int64_t channels,
                                        float * __restrict out) {
    for (int64_t w = 0; w < w_out; ++w) {
        const float * in[taps];
        for (int kh = 0; kh < 3; ++kh) {
            for (int kw = 0; kw < 3; ++kw) {
                const int64_t col = 2 * w + kw - pad;
                // A tap is a pointer to the C channel values of one input position. Choosing
                // between data and zeros here costs one test per tap instead of one per channel.
                in[kh * 3 + kw] =
                    rows[kh] != nullptr && col >= 0 && col < width ? rows[kh] + col * channels : zeros;
            }
        }
        float * __restrict o = out + w * channels;
        for (int64_t c = 0; c < channels; ++c) {
            float a = b[c];
            for (int t = 0; t < taps; ++t) {
                a += k[t * channels + c] * in[t][c];
            }
            o[c] = a;
        }
    }
}

// Start of row h in a [C, W, H, B] tensor: the row stride is nb[2] and the batch stride nb[3],
// unlike the single-channel input, whose rows step by nb[1].
float * row_of(ggml_tensor * t, int64_t h, int64_t batch) {
    return reinterpret_cast<float *>(static_cast<char *>(t->data) + h * t->nb[2] + batch * t->nb[3]);
}

// src: x, conv0 kernel, conv0 bias or null, conv2 kernel, conv2 bias or null, mask or null.
void first_convs_task(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const FrontPadding & pad = *static_cast<const FrontPadding *>(userdata);
    const ggml_tensor * x = dst->src[0];
    const ggml_tensor * mask = dst->src[5];
    const int64_t channels = dst->ne[0];
    const int64_t width = x->ne[0];
    const int64_t height = x->ne[1];
    // Size of the intermediate output, which exists in no tensor. It must come from the same
    // formula and padding that first_convs_s2 used to size dst.
    const int64_t w1 = front_out_size(width, pad);
    const int64_t h1 = front_out_size(height, pad);
    const int64_t w2 = dst->ne[1];
    const int64_t h2 = dst->ne[2];
    const auto [first, last] = share(h2 * dst->ne[3], ith, nth);
    // Leaves before any scratch is allocated when there are fewer rows than threads.
    if (first >= last) {
        return;
    }
    const std::unique_ptr<float[]> k0 = taps_by_channel(dst->src[1]);
    const std::unique_ptr<float[]> b0 = channel_bias(dst->src[2], channels);
    const std::unique_ptr<float[]> k2 = taps_by_channel(dst->src[3]);
    const std::unique_ptr<float[]> b2 = channel_bias(dst->src[4], channels);
    const std::unique_ptr<float[]> zeros = scratch(channels);
    // Rows of the first convolution's output, slot h % 3 holding row h: consecutive output rows share one.
    const int64_t row_size = w1 * channels;
    const std::unique_ptr<float[]> ring = scratch(3 * row_size);
    // -1 marks an empty slot. Any three consecutive rows fall into different slots, so the
    // pointers collected for one output row stay valid together. With padding 1, output row 1
    // needs rows 1, 2 and 3 and output row 2 needs 3, 4 and 5: row 3 is reused from slot 0 and two
    // rows are computed.
    std::array<int64_t, 3> held = {-1, -1, -1};
    int64_t held_batch = -1;

    const auto x_row = [&](int64_t h, int64_t batch) -> const float * {
        // Null stands for a padding row; first_conv_row reads it as zeros.
        if (h < 0 || h >= height) {
            return nullptr;
        }
        return reinterpret_cast<const float *>(static_cast<const char *>(x->data) + h * x->nb[1] +
                                               batch * x->nb[3]);
    };
    const auto conv0_row = [&](int64_t h, int64_t batch) -> const float * {
        if (h < 0 || h >= h1) {
            return nullptr;
        }
        float * slot = ring.get() + (h % 3) * row_size;
        // The batch is part of the key, since row h of another sequence would otherwise pass for
        // this one. A row needed on both sides of a thread boundary is computed by both threads,
        // each in its own ring.
        if (held_batch != batch || held[h % 3] != h) {
            // The mask has one factor per time row of the first convolution's output, so it is
            // indexed by h at that halved rate, not by input or final rows.
            const float m = mask == nullptr
                                ? 1.0f
                                : *reinterpret_cast<const float *>(static_cast<const char *>(mask->data) +
                                                                   h * mask->nb[1] + batch * mask->nb[3]);
            const int64_t top = 2 * h - pad.front;
            first_conv_row({x_row(top, batch), x_row(top + 1, batch), x_row(top + 2, batch)}, width, w1,
                           pad.front, k0.get(), b0.get(), m, channels, slot);
            // On a new batch the other two slots still hold rows of the previous one. They must be
            // forgotten before held_batch changes, or a later lookup would take them as current.
            if (held_batch != batch) {
                held = {-1, -1, -1};
                held_batch = batch;
            }
            held[h % 3] = h;
        }
        return slot;
    };

    for (int64_t r = first; r < last; ++r) {
        // Rows are numbered through the whole batch: with h2 = 25, r = 60 is row 10 of sequence 2.
        // A share may therefore begin in one sequence and end in another.
        const int64_t h = r % h2;
        const int64_t batch = r / h2;
        const int64_t top = 2 * h - pad.front;
        const std::array<const float *, 3> rows = {conv0_row(top, batch), conv0_row(top + 1, batch),
                                                   conv0_row(top + 2, batch)};
        depthwise_row(rows, w1, w2, pad.front, k2.get(), b2.get(), zeros.get(), channels,
                      row_of(dst, h, batch));
    }
}

// src: x, kernel, bias or null.
void depthwise_task(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const FrontPadding & pad = *static_cast<const FrontPadding *>(userdata);
    ggml_tensor * x = dst->src[0];
    const int64_t channels = dst->ne[0];
    const int64_t h2 = dst->ne[2];
    const auto [first, last] = share(h2 * dst->ne[3], ith, nth);
    if (first >= last) {
        return;
    }
    const std::unique_ptr<float[]> k = taps_by_channel(dst->src[1]);
    const std::unique_ptr<float[]> b = channel_bias(dst->src[2], channels);
    const std::unique_ptr<float[]> zeros = scratch(channels);
    // The input is already a full tensor here, so rows are read in place and no ring is needed.
    const auto in_row = [&](int64_t h, int64_t batch) -> const float * {
        return h < 0 || h >= x->ne[2] ? nullptr : row_of(x, h, batch);
    };
    for (int64_t r = first; r < last; ++r) {
        const int64_t h = r % h2;
        const int64_t batch = r / h2;
        const int64_t top = 2 * h - pad.front;
        depthwise_row({in_row(top, batch), in_row(top + 1, batch), in_row(top + 2, batch)}, x->ne[1],
                      dst->ne[1], pad.front, k.get(), b.get(), zeros.get(), channels, row_of(dst, h, batch));
    }
}

// A missing bias stays a null source, which channel_bias turns into zeros. Present weights are
// converted in the graph because the tasks read their data as raw floats.
ggml_tensor * f32_or_null(ggml_context * ctx, ggml_tensor * t) {
    return t == nullptr ? nullptr : graph::to_f32(ctx, t);
}

// The operations read `padding` when they run; it must outlive the graph (the constants above do).
void * padding_data(const FrontPadding & padding) {
    // The cast only fits ggml's void pointer; both tasks read the padding back as const. A
    // temporary passed as padding would dangle by the time the graph runs.
    return const_cast<FrontPadding *>(&padding);
}

} // namespace

ggml_tensor * first_convs_s2(ggml_context * ctx, ggml_tensor * x, ggml_tensor * conv0_w,
                             ggml_tensor * conv0_b, ggml_tensor * conv2_w, ggml_tensor * conv2_b,
                             ggml_tensor * mask_s1, const FrontPadding & padding) {
    // The task reads input rows through float pointers, hence the demand for F32 with adjacent
    // elements. mask_s1 is not checked here: it must be F32 with a row for every output row of the
    // first convolution.
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->ne[2] == 1 && x->nb[0] == sizeof(float));
    GGML_ASSERT(conv0_w->ne[0] == 3 && conv0_w->ne[1] == 3 && conv0_w->ne[2] == 1);
    GGML_ASSERT(conv2_w->ne[0] == 3 && conv2_w->ne[1] == 3 && conv2_w->ne[3] == conv0_w->ne[3]);
    const int64_t channels = conv0_w->ne[3];
    // The size formula is applied once per convolution: 80 bins become 40 and then 20 with
    // symmetric padding, 41 and then 21 with causal padding.
    const int64_t w2 = front_out_size(front_out_size(x->ne[0], padding), padding);
    const int64_t h2 = front_out_size(front_out_size(x->ne[1], padding), padding);
    // This order is the contract with first_convs_task, which picks its sources by index. Null
    // entries keep their place, so the count passed below stays 6.
    ggml_tensor * args[] = {x,
                            graph::to_f32(ctx, conv0_w),
                            f32_or_null(ctx, conv0_b),
                            graph::to_f32(ctx, conv2_w),
                            f32_or_null(ctx, conv2_b),
                            mask_s1};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, channels, w2, h2, x->ne[3], args, 6, first_convs_task,
                          GGML_N_TASKS_MAX, padding_data(padding));
}

ggml_tensor * depthwise_s2(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kernel, ggml_tensor * bias,
                           const FrontPadding & padding) {
    // depthwise_row steps from one position to the next by C floats, so positions must be packed
    // without gaps. The output of first_convs_s2 has this layout and can be passed straight in.
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) &&
                x->nb[1] == static_cast<size_t>(x->ne[0]) * sizeof(float));
    GGML_ASSERT(kernel->ne[0] == 3 && kernel->ne[1] == 3 && kernel->ne[3] == x->ne[0]);
    ggml_tensor * args[] = {x, graph::to_f32(ctx, kernel), f32_or_null(ctx, bias)};
    // GGML_N_TASKS_MAX lets every thread of the run take part, and share divides the rows among
    // however many there are.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], front_out_size(x->ne[1], padding),
                          front_out_size(x->ne[2], padding), x->ne[3], args, 3, depthwise_task,
                          GGML_N_TASKS_MAX, padding_data(padding));
}

} // namespace murmex::conformer
