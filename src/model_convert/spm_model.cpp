/*
 * Walks the protobuf encoding of a tokenizer model by hand and collects its pieces. The outer loop
 * reads a tag, takes the field's payload, and passes each piece message to read_piece, which runs
 * the same loop over the nested bytes with its own Wire. Errors travel up as strings and gain the
 * piece's number on the way.
 */
#include "model_convert/spm_model.h"

#include "model_convert/little_endian.h"

#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

constexpr size_t max_pieces = 10'000'000;

// A protobuf message read field by field; every length is checked against what is left.
class Wire {
public:
    explicit Wire(std::span<const std::byte> bytes) : bytes_(bytes) {}

    bool done() const { return at_ >= bytes_.size(); }

    // Each byte carries seven bits, lowest group first, and its top bit says whether more follow.
    // Hex AC 02 gives 0x2C + 2 * 128 = 300.
    std::expected<uint64_t, std::string> varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (done())
                return std::unexpected("truncated varint");
            auto b = static_cast<uint8_t>(bytes_[at_++]);
            value |= uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80))
                return value;
        }
        return std::unexpected("varint longer than ten bytes");
    }
    std::expected<std::span<const std::byte>, std::string> take(uint64_t n) {
        // at_ never passes the end, so the subtraction cannot wrap; comparing n with the remainder
        // also avoids overflow in at_ + n. The returned span points into the caller's bytes.
        if (n > bytes_.size() - at_)
            return std::unexpected("field reaches past its message");
        auto out = bytes_.subspan(at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        return out;
    }
    // The payload of a field of `wire_type`; varints come back as their value's bytes are skipped.
    std::expected<std::span<const std::byte>, std::string> field(uint32_t wire_type, uint64_t & number) {
        // `number` is written only for wire type 0. Unwanted fields must go through here too,
        // because their payload has to be consumed to reach the next tag.
        switch (wire_type) {
        case 0: {
            auto v = varint();
            if (!v)
                return std::unexpected(v.error());
            number = *v;
            return std::span<const std::byte>{};
        }
        case 1:
            return take(8);
        case 2: {
            auto n = varint();
            if (!n)
                return std::unexpected(n.error());
            return take(*n);
        }
        case 5:
            return take(4);
        default:
            return std::unexpected(fmt::format("wire type {} is not read", wire_type));
        }
    }

private:
    std::span<const std::byte> bytes_;
    size_t at_ = 0;
};

std::expected<SentencePiece, std::string> read_piece(std::span<const std::byte> bytes) {
    SentencePiece piece;
    Wire wire(bytes);
    while (!wire.done()) {
        auto tag = wire.varint();
        if (!tag)
            return std::unexpected(tag.error());
        uint64_t number = 0;
        auto payload = wire.field(static_cast<uint32_t>(*tag & 7), number);
        if (!payload)
            return std::unexpected(payload.error());
        // A tag holds the field number above three bits of wire type: 0x15 is 21, so field 2 with
        // wire type 5.
        uint64_t id = *tag >> 3;
        // Testing the wire type along with the field number guarantees that the score's payload
        // has the four bytes a float needs. Fields that match no branch are ignored, and absent
        // ones keep their defaults.
        if (id == 1 && (*tag & 7) == 2)
            piece.piece.assign(reinterpret_cast<const char *>(payload->data()), payload->size());
        else if (id == 2 && (*tag & 7) == 5)
            piece.score = load_le<float>(payload->data());
        else if (id == 3 && (*tag & 7) == 0) {
            // Checked before the cast, so piece.type holds only values the enum names.
            if (number < 1 || number > 6)
                return std::unexpected(fmt::format("piece type {} is unknown", number));
            piece.type = static_cast<PieceType>(number);
        }
    }
    return piece;
}

} // namespace

std::expected<std::vector<SentencePiece>, std::string>
read_sentencepiece_model(std::span<const std::byte> bytes) {
    std::vector<SentencePiece> pieces;
    Wire wire(bytes);
    while (!wire.done()) {
        auto tag = wire.varint();
        if (!tag)
            return std::unexpected(fmt::format("SentencePiece model: {}", tag.error()));
        uint64_t number = 0;
        auto payload = wire.field(static_cast<uint32_t>(*tag & 7), number);
        if (!payload)
            return std::unexpected(fmt::format("SentencePiece model: {}", payload.error()));
        // The payload has already been consumed, so skipping a field needs nothing more.
        if ((*tag >> 3) != 1 || (*tag & 7) != 2)
            continue;
        if (pieces.size() >= max_pieces)
            return std::unexpected("SentencePiece model: too many pieces");
        auto piece = read_piece(*payload);
        if (!piece)
            return std::unexpected(
                fmt::format("SentencePiece model, piece {}: {}", pieces.size(), piece.error()));
        pieces.push_back(std::move(*piece));
    }
    // Empty input runs no loop pass and ends here as an error.
    if (pieces.empty())
        return std::unexpected("SentencePiece model: no pieces");
    return pieces;
}

} // namespace sonvera::model_convert
