#pragma once

// One row of the real-geometry table: our values against the reference's float64 run, with a tolerance set
// from the reference's own float32 / float64 spread and, for rounded weights, the shift the rounding gave
// the reference.

#include "support/golden_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace real_geometry {

// tolerance = spread_factor x spread + shift_factor x shift, both measured by the reference.
struct Tolerance {
    double spread_factor = 10.0;
    double shift_factor = 2.0;
};

struct Row {
    std::string label;     // family/case
    std::string file_type; // F32, F16, Q8_0
    std::string quantity;
    double max_abs = 0.0;
    double relative = 0.0; // max_abs over the reference's largest magnitude
    double spread = 0.0;
    double shift = 0.0;
    double tolerance = 0.0;
    bool pass = false;
    std::string note;
};

// Golden entry `key` (with `key.spread` and `key.shift`) against ours.
Row compare_values(const test_support::GoldenFile & golden, const std::string & key,
                   const std::vector<float> & ours, const Tolerance & tolerance);

// Greedy tokens: ours must equal the reference's for as long as each of its top-two margins stays above
// `margin_needed`; past the first closer call either may pick. With `ours_cut` (the library stopped a
// repeating output, which the reference does not) only the tokens ours kept are required.
Row compare_tokens(const std::vector<int32_t> & ours, const std::vector<int32_t> & reference,
                   const std::vector<float> & margins, double margin_needed, bool ours_cut = false);

// The same where the library reports text, not ids: the reference's text of those tokens (its bytes and each
// token's share of them) must begin ours.
Row compare_text(const std::string & ours, const std::vector<int32_t> & text_bytes,
                 const std::vector<int32_t> & piece_bytes, const std::vector<float> & margins,
                 double margin_needed, bool ours_cut = false);

// A CTC head's frame-wise argmax: frames decide independently, so every frame whose reference margin is
// above `margin_needed` must pick the reference's class.
Row compare_frame_argmax(const std::vector<float> & logits, const std::vector<int32_t> & reference,
                         const std::vector<float> & margins, double margin_needed);

void print_header();
void print_row(const Row & row);

} // namespace real_geometry
