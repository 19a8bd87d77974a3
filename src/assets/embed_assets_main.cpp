// Build tool: compresses every file of a folder with Brotli into one blob and writes the C++ table of it.
//   sonvera_embed_assets <folder> <table.cpp> <blob.bin>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char ** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <folder> <table.cpp> <blob.bin>\n", argv[0]);
        return 2;
    }
    fs::path root = argv[1];
    std::vector<std::string> keys;
    for (auto & entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) {
            std::string key(1, '/');
            key.append(fs::relative(entry.path(), root).generic_string());
            keys.push_back(std::move(key));
        }
    std::ranges::sort(keys);

    std::ofstream blob(argv[3], std::ios::binary | std::ios::trunc);
    std::ostringstream entries;
    std::size_t offset = 0;
    for (auto & key : keys) {
        std::ifstream file(root / key.substr(1), std::ios::binary);
        std::string plain((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
        std::size_t size = compressed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                   plain.size(), reinterpret_cast<const std::uint8_t *>(plain.data()), &size,
                                   compressed.data())) {
            std::fprintf(stderr, "cannot compress %s\n", key.c_str());
            return 1;
        }
        blob.write(reinterpret_cast<const char *>(compressed.data()), static_cast<std::streamsize>(size));
        entries << "    {\"" << key << "\", {blob + " << offset << ", " << size << "}, " << plain.size()
                << "},\n";
        offset += size;
    }
    if (!blob.flush())
        return 1;

    std::ofstream table(argv[2], std::ios::trunc);
    table
        << "// Written by sonvera_embed_assets; do not edit.\n#include \"assets/asset_table.h\"\n\n"
        << "extern \"C\" const std::uint8_t sonvera_asset_blob[];\n"
        << "__asm__(\".section .rodata\\n.global sonvera_asset_blob\\nsonvera_asset_blob:\\n.incbin \\\""
        << fs::absolute(argv[3]).string() << "\\\"\\n.byte 0\\n.previous\\n\");\n\n"
        << "namespace sonvera::assets {\nnamespace {\nconst std::uint8_t * const blob = sonvera_asset_blob;\n"
        << "const StoredAsset table[] = {\n"
        << entries.str() << "};\n}\n\n"
        << "std::span<const StoredAsset> embedded_assets() { return table; }\n\n} // namespace "
           "sonvera::assets\n";
    return table.flush() ? 0 : 1;
}
