// Random documents written in every layout read back equal to what was written.
#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace sonvera::json {
namespace {

// Builds values from one random engine that every method draws on, so adding, removing or
// reordering a draw changes all that follows for a given seed. A failure prints its seed, with
// which the document can be built again.
class RandomDocument {
public:
    explicit RandomDocument(std::uint64_t seed) : rng_(seed) {}

    Value value(int depth) {
        // From depth 6 only the six scalar cases can be picked, which ends the recursion;
        // containers appear at depths 0 to 5.
        int pick = static_cast<int>(rng_() % (depth >= 6 ? 6 : 8));
        switch (pick) {
        case 0:
            return Value::null();
        case 1:
            return Value::boolean(rng_() & 1);
        case 2:
            // The random shift varies the magnitude: a shift of 0 keeps all 64 bits, one of 60
            // leaves 0 to 15.
            return Value::integer(rng_() >> (rng_() % 64));
        case 3:
            // Shifting by at least 1 makes the number fit a signed 64-bit integer. Negating and
            // subtracting 1 then maps 0 to -1 and the largest value to the smallest int64, so the
            // result is negative and cannot overflow.
            return Value::integer(-static_cast<std::int64_t>(rng_() >> (1 + rng_() % 63)) - 1);
        case 4:
            return Value::float64(finite_double());
        case 5:
            return Value::string(text());
        case 6: {
            Array a;
            // Zero to four elements, so empty containers are covered as well.
            for (std::size_t n = rng_() % 5; n > 0; --n)
                a.push_back(value(depth + 1));
            return Value::array(std::move(a));
        }
        default: {
            Object o;
            for (std::size_t n = rng_() % 5; n > 0; --n)
                o.add(rng_() % 4 == 0 ? "same" : text(), value(depth + 1)); // repeated names too
            return Value::object(std::move(o));
        }
        }
    }

    // About a third of the draws are whole numbers from -1000 to 1000, which must keep their ".0"
    // to read back as floats. The others are random bit patterns. NaN and infinities are drawn
    // again, because the writer turns them into null and they could not read back equal.
    double finite_double() {
        for (;;) {
            double d = rng_() % 3 == 0 ? static_cast<double>(static_cast<std::int64_t>(rng_() % 2001) - 1000)
                                       : std::bit_cast<double>(rng_());
            if (std::isfinite(d))
                return d;
        }
    }

    // Random bits reach subnormals and negative zero too; NaN and infinities are drawn again.
    float finite_float() {
        for (;;) {
            float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
            if (std::isfinite(f))
                return f;
        }
    }

private:
    std::string text() {
        // Covers characters of one to four UTF-8 bytes and those the writer must escape. U'\xff'
        // is the code point U+00FF, which becomes two bytes, not a raw 0xff.
        static constexpr char32_t samples[] = {U'a',    U'Z', U'"', U'\\', U'/', U'\n', U'\t',   U'\x01',
                                               U'\x7f', U'é', U'€', U'😀',  U' ', U'0',  U'\x1f', U'\xff'};
        std::string out;
        for (std::size_t n = rng_() % 8; n > 0; --n)
            append_utf8(out, samples[rng_() % std::size(samples)]);
        return out;
    }

    // The lead byte carries the length and the top bits, each following byte six more. For é,
    // U+00E9, that gives 0xc0 | 3 and 0x80 | 0x29, so c3 a9. Surrogates are not checked for, so
    // the samples must hold none.
    static void append_utf8(std::string & out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }

    std::mt19937_64 rng_;
};

TEST(RoundTrip, RandomDocumentsReadBackEqual) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        RandomDocument random(seed);
        Value doc = random.value(0);
        for (Layout layout : {Layout::compact, Layout::pretty}) {
            auto text = write(doc, {KeyOrder::as_built, layout});
            ASSERT_TRUE(text.has_value());
            auto back = parse(*text);
            ASSERT_TRUE(back.has_value()) << "seed " << seed << ": " << back.error().to_string() << "\n"
                                          << *text;
            // Equality ignores positions, so a document built in code can equal one read from
            // text, but it does depend on member order; that is why this comparison uses as_built.
            ASSERT_TRUE(*back == doc) << "seed " << seed << "\n" << *text;
            // Sorting is stable, and the sorted text reads back to a value that writes the same text.
            auto sorted = write(doc, {KeyOrder::by_name, layout}).value();
            EXPECT_EQ(write(parse(sorted).value(), {KeyOrder::as_built, layout}).value(), sorted);
        }
    }
}

TEST(RoundTrip, EveryFloatWidthReadsBackToTheSameBits) {
    RandomDocument random(7);
    for (int i = 0; i < 20000; ++i) {
        float f = random.finite_float();
        // The text reads back as a float64, which read_f32 has to bring back to the original
        // float.
        auto back = read_f32(parse(write(Value::float32(f)).value()).value());
        // Comparing bits tells -0.0 from 0.0, which == would treat as equal.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back.value()), std::bit_cast<std::uint32_t>(f)) << f;
        double d = random.finite_double();
        auto back64 = read_f64(parse(write(Value::float64(d)).value()).value());
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back64.value()), std::bit_cast<std::uint64_t>(d)) << d;
    }
}

} // namespace
} // namespace sonvera::json
