#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sonvera::models {

// SHA-256 (FIPS 180-4), fed in pieces.
class Sha256 {
public:
    Sha256();
    void update(std::span<const std::byte> data);
    void update(std::string_view data);
    std::array<std::uint8_t, 32> finish();
    // The digest as 64 lowercase hexadecimal characters.
    std::string finish_hex();

private:
    void compress(const std::uint8_t * block);
    std::array<std::uint32_t, 8> h_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

} // namespace sonvera::models
