/*
 * Turns the library's output and the reference's golden data into one pass-or-fail Row per
 * quantity, and prints the rows as a table. Numeric arrays are judged by their largest absolute
 * difference against a tolerance built from the golden spread and shift. Tokens, text and frame
 * classes are held to the reference only where its margin exceeds the caller's bound. A Row starts
 * as failed, so an early return needs no explicit verdict.
 */
#include "compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace real_geometry {
namespace {

// Anything but exactly one value yields `missing`; compare_values passes NAN, which makes the
// tolerance NaN and so fails the row instead of judging it by a made-up bound.
double first_or(const std::vector<float> & v, double missing) {
    return v.size() == 1 ? static_cast<double>(v[0]) : missing;
}

size_t leading_margins_above(const std::vector<float> & margins, size_t n, double margin_needed) {
    size_t k = 0;
    while (k < n && k < margins.size() && margins[k] > margin_needed) {
        ++k;
    }
    return k;
}

} // namespace

Row compare_values(const test_support::GoldenFile & golden, const std::string & key,
                   const std::vector<float> & ours, const Tolerance & tolerance) {
    Row row;
    const std::vector<float> ref = golden.floats(key);
    row.spread = first_or(golden.floats(key + ".spread"), NAN);
    row.shift = first_or(golden.floats(key + ".shift"), NAN);
    // With the default factors 10 and 2, a spread of 1e-5 and a shift of 1e-4 allow 1e-4 + 2e-4 =
    // 3e-4.
    row.tolerance = tolerance.spread_factor * row.spread + tolerance.shift_factor * row.shift;
    if (ref.empty() || ours.size() != ref.size()) {
        row.max_abs = row.relative = INFINITY;
        row.note = fmt::format("size {} against {}", ours.size(), ref.size());
        return row;
    }
    double scale = 0.0;
    bool finite = true;
    for (size_t i = 0; i < ref.size(); ++i) {
        // std::max keeps its first argument when the second is NaN, so a NaN of ours would leave
        // max_abs untouched; this flag is what makes such a row fail.
        finite = finite && std::isfinite(ours[i]);
        row.max_abs = std::max(row.max_abs, std::fabs(static_cast<double>(ours[i]) - ref[i]));
        scale = std::max(scale, std::fabs(static_cast<double>(ref[i])));
    }
    row.relative = row.max_abs / std::max(scale, 1e-30);
    row.pass = finite && std::isfinite(row.tolerance) && row.max_abs <= row.tolerance;
    if (!finite) {
        row.note = "not finite";
    }
    return row;
}

Row compare_tokens(const std::vector<int32_t> & ours, const std::vector<int32_t> & reference,
                   const std::vector<float> & margins, double margin_needed, bool ours_cut) {
    Row row;
    row.quantity = "tokens";
    const size_t by_margin = leading_margins_above(margins, reference.size(), margin_needed);
    const size_t required = ours_cut ? std::min(by_margin, ours.size()) : by_margin;
    size_t same = 0;
    while (same < ours.size() && same < reference.size() && ours[same] == reference[same]) {
        ++same;
    }
    row.pass = same >= required;
    // Counts stand in the numeric columns: max_abs is how many reference tokens were not
    // reproduced, tolerance how many may be missed. Of 10 tokens with 7 required, 8 equal gives 2
    // against 3.
    row.max_abs = static_cast<double>(reference.size() - std::min(same, reference.size()));
    row.tolerance = static_cast<double>(reference.size() - required);
    row.note = fmt::format("{} of {} equal, {} required (margin > {:.3g}{})", same, reference.size(),
                           required, margin_needed, ours_cut ? "; ours cut at a repetition" : "");
    if (same < reference.size()) {
        row.note += fmt::format("; at {} ours {} reference {}", same,
                                same < ours.size() ? std::to_string(ours[same]) : std::string("none"),
                                reference[same]);
    }
    return row;
}

Row compare_text(const std::string & ours, const std::vector<int32_t> & text_bytes,
                 const std::vector<int32_t> & piece_bytes, const std::vector<float> & margins,
                 double margin_needed, bool ours_cut) {
    Row row;
    row.quantity = "text";
    const size_t n = piece_bytes.size();
    size_t required = leading_margins_above(margins, n, margin_needed);
    // How many of the reference's tokens our text reproduces from its start.
    size_t same = 0, end = 0;
    while (same < n) {
        // Each piece is the run of bytes right after the previous one: lengths 3, 4, 2 cover bytes
        // 0-2, 3-6 and 7-8. A piece counts only when all its bytes match, and an empty one matches
        // by itself.
        const size_t next = end + static_cast<size_t>(std::max(piece_bytes[same], 0));
        bool equal = next <= text_bytes.size() && next <= ours.size();
        for (size_t i = end; equal && i < next; ++i) {
            // char may be signed, so byte 0xC3 could read as -61; the cast gives 195, the form
            // text_bytes must hold to match.
            equal = static_cast<unsigned char>(ours[i]) == static_cast<uint32_t>(text_bytes[i]);
        }
        if (!equal) {
            break;
        }
        end = next;
        ++same;
    }
    if (ours_cut) { // only what our text holds is required
        // Pieces of 3, 4 and 2 bytes against a cut text of 8 bytes: 3 and 7 fit, 9 does not, so at
        // most 2 are required.
        size_t held = 0, bytes = 0;
        while (held < required &&
               bytes + static_cast<size_t>(std::max(piece_bytes[held], 0)) <= ours.size()) {
            bytes += static_cast<size_t>(std::max(piece_bytes[held], 0));
            ++held;
        }
        required = held;
    }
    row.pass = same >= required;
    row.max_abs = static_cast<double>(n - same);
    row.tolerance = static_cast<double>(n - required);
    row.note = fmt::format("{} of {} tokens' text equal, {} required (margin > {:.3g}{})", same, n, required,
                           margin_needed, ours_cut ? "; ours cut at a repetition" : "");
    if (!row.pass) {
        row.note += fmt::format("; ours from byte {}: \"{}\"", end, ours.substr(end, 40));
    }
    return row;
}

Row compare_frame_argmax(const std::vector<float> & logits, const std::vector<int32_t> & reference,
                         const std::vector<float> & margins, double margin_needed) {
    Row row;
    row.quantity = "argmax";
    const size_t frames = reference.size();
    if (frames == 0 || logits.size() % frames != 0 || margins.size() != frames) {
        row.note = "sizes disagree";
        return row;
    }
    const size_t classes = logits.size() / frames;
    size_t required = 0, same = 0, missed = 0;
    for (size_t t = 0; t < frames; ++t) {
        // Rows must be frame-major: 6 logits over 2 frames are 3 classes, and frame 1 starts at
        // index 3. Equal maxima resolve to the lowest class.
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(t * classes);
        const auto ours = static_cast<int32_t>(
            std::max_element(first, first + static_cast<std::ptrdiff_t>(classes)) - first);
        same += ours == reference[t] ? 1 : 0;
        if (margins[t] > margin_needed) {
            ++required;
            missed += ours == reference[t] ? 0 : 1;
        }
    }
    row.pass = missed == 0;
    row.max_abs = static_cast<double>(missed);
    row.note = fmt::format("{} of {} frames equal; {} of the {} with margin > {:.3g} differ", same, frames,
                           missed, required, margin_needed);
    return row;
}

void print_header() {
    fmt::print("{:<22} {:<5} {:<10} {:>10} {:>10} {:>10} {:>10} {:>10}  {}\n", "family", "type", "quantity",
               "max_abs", "relative", "spread", "shift", "tolerance", "result");
}

void print_row(const Row & row) {
    fmt::print("{:<22} {:<5} {:<10} {:>10.3g} {:>10.3g} {:>10.3g} {:>10.3g} {:>10.3g}  {}{}{}\n", row.label,
               row.file_type, row.quantity, row.max_abs, row.relative, row.spread, row.shift, row.tolerance,
               row.pass ? "pass" : "FAIL", row.note.empty() ? "" : "  ", row.note);
    std::fflush(stdout);
}

} // namespace real_geometry
