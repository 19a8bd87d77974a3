#pragma once
// The pieces of a SentencePiece model file (the protobuf ModelProto NeMo keeps as tokenizer.model): each
// piece's text, score and type, in id order. Everything else in the file is skipped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace sonvera::model_convert {

// ModelProto.SentencePiece.Type
enum class PieceType : int32_t {
    normal = 1,
    unknown = 2,
    control = 3,
    user_defined = 4,
    unused = 5,
    byte = 6
};

struct SentencePiece {
    std::string piece;
    float score = 0.0f;
    PieceType type = PieceType::normal;
};

std::expected<std::vector<SentencePiece>, std::string>
read_sentencepiece_model(std::span<const std::byte> bytes);

} // namespace sonvera::model_convert
