#pragma once

// Streaming: the stream slots of the ops table, the cache-aware chunk step with its per-layer caches, and
// buffered streaming over left + chunk + right context windows.

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/graphs.h"
#include "murmex.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::parakeet {

struct ParakeetModel;
struct ParakeetSession;

// The chunk geometry of a cache-aware stream, resolved once from the file and the extension record.
struct StreamGeometry {
    int32_t att_context_left = 0;
    int32_t att_context_right = 0;
    int32_t first_chunk_frames = 0; // mel frames advanced by the first chunk
    int32_t shift_frames = 0;       // and by every later one
    int32_t first_window = 0;       // mel frames fed to the first chunk
    int32_t window = 0;             // and to every later one
    int32_t drop = 0;               // pre-encoded frames later chunks drop
    int32_t conv_cache = 0;         // k - 1
};

// Buffered streaming: the configuration in encoder frames and samples, and where the window stands.
struct BufferedStream {
    int32_t left_frames = 0, chunk_frames = 0, right_frames = 0;
    int32_t left_samples = 0, chunk_samples = 0, right_samples = 0;
    int64_t consumed = 0;      // first sample not yet given to a chunk
    int64_t window_left = 0;   // left-context samples of the last window
    int64_t window_chunk = 0;  // chunk samples of the last window
    int64_t pending_right = 0; // look-ahead samples seen but not decoded yet
    bool first_chunk_done = false;
    int32_t chunk_index = 0;
};

// The compiled graph of a steady stream, kept while its key matches.
struct StreamGraphMemo {
    EncoderGraph graph;
    StreamCacheIO io;
    int32_t window = -1, drop = -1, pos_len = -1, precision = -1;
    bool speaker_masks = false;
    bool valid = false;
};

struct StreamState {
    StreamState() = default;
    ~StreamState();
    StreamState(const StreamState &) = delete;
    StreamState & operator=(const StreamState &) = delete;

    void free_caches();
    void free_pos_proj();
    void clear_memo();

    bool buffered_mode = false;
    std::vector<float> pending;
    int64_t total_samples = 0;
    int64_t received_us = 0;
    int64_t processed_us = 0;
    int64_t dropped_samples = 0;
    int32_t channel_len = 0;
    int64_t consumed_frames = 0;
    StreamGeometry geometry;
    bool first_chunk = true;
    int32_t chunk_counter = 0;
    int32_t emitted_frames = 0;
    LstmState lstm;
    int32_t last_token = -1;
    murmex_run_params params{};
    BufferedStream buffered;

    ggml_context * cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    std::vector<ggml_tensor *> last_channel, last_time, last_k, last_v;
    bool caches_ready = false;

    ggml_context * pos_ctx = nullptr;
    ggml_backend_buffer_t pos_buffer = nullptr;
    std::vector<ggml_tensor *> pos_proj;
    int32_t pos_len = -1;

    StreamGraphMemo memo;
    int32_t graph_builds = 0; // stream graphs built since the session began
};

int accepts_ext_kind(const murmex_model * model, int slot_kind, uint32_t kind);
murmex_status stream_check_params(murmex_session * session, const murmex_run_params & params,
                                  const murmex_stream_params & stream_params);
murmex_status stream_begin(murmex_session * session, const murmex_run_params & params,
                           const murmex_stream_params & stream_params);
murmex_status stream_feed(murmex_session * session, const float * samples, int n_samples,
                          murmex_stream_update * update);
murmex_status stream_finalize(murmex_session * session, murmex_stream_update * update);
void stream_reset(murmex_session * session);

// The extension record's choice of (left, right) attention context in encoder frames.
murmex_status check_att_context_right(const ParakeetModel & m, const murmex_stream_params & stream,
                                      int32_t & left, int32_t & right);
// The extension record's (left, chunk, right) context of buffered streaming in encoder frames.
murmex_status check_buffered_config(const ParakeetModel & m, const murmex_stream_params & stream, int32_t & left,
                                    int32_t & chunk, int32_t & right);
// 2 with a message when the geometry does not fit the 32-bit counters of a stream.
murmex_status stream_geometry(const ParakeetModel & m, int32_t left, int32_t right, StreamGeometry & out);

// The window and the pre-encoded frames to drop for a chunk of `chunk_frames` new mel frames starting at
// the stream's consumed frame. History never reaches before the stream's first frame.
void stream_chunk_window(const StreamState & st, int chunk_frames, int & window, int & drop);

murmex_status init_caches(ParakeetSession & s, const ParakeetModel & m);
void reset_stream_decoder(ParakeetSession & s, const ParakeetModel & m);

// Encodes one chunk (n_mels x window, band-major) with the session's caches and decodes its frames.
murmex_status stream_chunk(ParakeetSession & s, const ParakeetModel & m, const float * mel, int window, int drop,
                           int chunk_frames, const float * speaker_probs, const float * background_probs,
                           int n_probs);

// One buffered window of `n` new samples; the window state is stored only when the chunk succeeds.
murmex_status buffered_chunk(ParakeetSession & s, const ParakeetModel & m, int64_t n, bool is_last, int64_t pad);

// F x F, row-major: row i sees keys of its chunk with `left` frames before and `right` after.
void fill_buffered_mask(std::vector<float> & mask, int64_t n_frames, int64_t left, int64_t chunk, int64_t right,
                        int64_t valid);

// The chunk attention mask of a cache-aware chunk: `keys` = cache + new frames, the queries the last ones.
void fill_stream_chunk_mask(std::vector<float> & mask, int64_t keys, int64_t queries, int32_t left,
                            int32_t right, int32_t channel_len);

// Rebuilds the session's token results and texts from its decoded tokens.
void emit_tokens(ParakeetSession & s, const ParakeetModel & m);

} // namespace murmex::parakeet
