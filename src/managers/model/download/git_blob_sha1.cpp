/*
 * Computes git's id of a byte string by putting git's blob header in front and hashing the result
 * with SHA-1. The file variant measures the file, refuses one above the limit, reads it whole and
 * passes the bytes on. The message is copied for the header and again for the padding, so memory
 * use grows with several times the input size.
 */
#include "managers/model/download/git_blob_sha1.h"

#include <array>
#include <bit>
#include <fmt/format.h>
#include <fstream>

namespace sonvera::models {
namespace {

// SHA-1 (FIPS 180-4) over one message held in memory; only for naming git blobs, never for trust on
// its own.
std::string sha1_hex(std::string_view message) {
    std::array<std::uint32_t, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string padded(message);
    // Padding is one 0x80 byte, zeros up to 56 modulo 64, and eight length bytes. A 3-byte message
    // gets 52 zeros and fills one block; a 56-byte message no longer fits and takes two.
    padded += static_cast<char>(0x80);
    while (padded.size() % 64 != 56)
        padded += '\0';
    // Counts the bits of the original message, not of the padded copy, and is stored with the
    // highest byte first.
    const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
    for (int shift = 56; shift >= 0; shift -= 8)
        padded += static_cast<char>((bits >> shift) & 0xFF);
    for (std::size_t block = 0; block < padded.size(); block += 64) {
        std::array<std::uint32_t, 80> w{};
        for (std::size_t i = 0; i < 16; ++i) {
            // Goes through unsigned char, since a negative char would spread its sign bits over
            // the whole word.
            const auto byte = [&](std::size_t k) {
                return static_cast<std::uint32_t>(static_cast<unsigned char>(padded[block + 4 * i + k]));
            };
            w[i] = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        }
        for (std::size_t i = 16; i < 80; ++i)
            w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        // A working copy; h keeps the earlier blocks' result until the rounds are added to it
        // below.
        auto [a, b, c, d, e] = h;
        for (std::size_t i = 0; i < 80; ++i) {
            std::uint32_t f = 0, k = 0;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t next = std::rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    return fmt::format("{:08x}{:08x}{:08x}{:08x}{:08x}", h[0], h[1], h[2], h[3], h[4]);
}

} // namespace

std::string git_blob_sha1(std::string_view bytes) {
    std::string message = fmt::format("blob {}", bytes.size());
    // Appended as a char, because a C string literal would end before the zero byte.
    message += '\0';
    message += bytes;
    return sha1_hex(message);
}

std::expected<std::string, std::string> git_blob_sha1_of_file(const std::filesystem::path & path,
                                                              std::uint64_t size_limit) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::unexpected(fmt::format("couldn't read {}: {}", path.string(), ec.message()));
    // Checked before the buffer is allocated, so the limit also bounds the memory taken.
    if (size > size_limit)
        return std::unexpected(
            fmt::format("{} has {} bytes, more than a file kept in git may have here", path.string(), size));
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank after it was measured fails here instead of being hashed with trailing
    // zeros.
    if (!in || static_cast<std::uint64_t>(in.gcount()) != size)
        return std::unexpected(fmt::format("couldn't read {}", path.string()));
    return git_blob_sha1(bytes);
}

} // namespace sonvera::models
