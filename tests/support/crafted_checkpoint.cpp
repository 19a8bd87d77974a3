/*
 * Builds small checkpoint archives in memory, byte by byte. The zip writer lays down a local
 * header with the data, one directory entry and the end record, and the checkpoint function wraps
 * a fixed pickle in it.
 */
#include "support/crafted_checkpoint.h"

#include <zlib.h>

namespace test_support {

std::string stored_zip(const std::string & name, const std::string & data) {
    std::string out;
    // Zip numbers are little-endian: 0x4b50 is written as 50 then 4b.
    const auto u16 = [&](unsigned long v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>((v >> 8) & 0xff);
    };
    const auto u32 = [&](unsigned long v) {
        u16(v & 0xffff);
        u16((v >> 16) & 0xffff);
    };
    const unsigned long crc =
        ::crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    // Local header: version, flags, method 0 (stored), time, date, crc, sizes, name length, extra length.
    for (unsigned long v : {0x04034b50ul})
        u32(v);
    for (unsigned long v : {20ul, 0ul, 0ul, 0ul, 0ul})
        u16(v);
    u32(crc);
    u32(data.size());
    u32(data.size());
    u16(name.size());
    u16(0);
    out += name + data;
    // The end record needs this offset. For the checkpoint below it is 30 + 16 + 12 = 58: header,
    // name, data.
    const std::size_t directory = out.size();
    u32(0x02014b50);
    for (unsigned long v : {20ul, 20ul, 0ul, 0ul, 0ul, 0ul})
        u16(v);
    u32(crc);
    u32(data.size());
    u32(data.size());
    for (unsigned long v : {static_cast<unsigned long>(name.size()), 0ul, 0ul, 0ul, 0ul})
        u16(v);
    u32(0);
    u32(0);
    out += name;
    const std::size_t directory_size = out.size() - directory;
    u32(0x06054b50);
    for (unsigned long v : {0ul, 0ul, 1ul, 1ul})
        u16(v);
    u32(directory_size);
    u32(directory);
    u16(0);
    return out;
}

std::string self_referencing_torch_checkpoint() {
    // PROTO 2, EMPTY_DICT, BINPUT 0, SHORT_BINUNICODE "a", BINGET 0, SETITEM, STOP: {"a": itself}.
    const std::string pickle("\x80\x02\x7d\x71\x00\x8c\x01\x61\x68\x00\x73\x2e", 12);
    return stored_zip("archive/data.pkl", pickle);
}

} // namespace test_support
