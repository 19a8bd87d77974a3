// The embedded build of the front end, as the web view requests it.
#include "assets/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace {

using sonvera::assets::embedded_assets;
using sonvera::assets::serve;

TEST(EmbeddedAssets, ServeThePagesWithTheirFallbacks) {
    auto main_page = serve(embedded_assets(), "/index.html");
    // Stops the test here, since the lines below read the page.
    ASSERT_TRUE(main_page) << main_page.error();
    EXPECT_EQ(main_page->mime_type, "text/html");
    EXPECT_NE(main_page->bytes.find("id=\"root\""), std::string::npos);

    // Each row pairs a request with the exact key it should end at. "/src/overlay/index" gets
    // there by the ".html" fallback, "/src/overlay" by the "/index.html" one.
    struct Case {
        const char * path;
        const char * same_as;
    } cases[] = {
        {"/", "/index.html"},
        {"/settings", "/index.html"}, // not in the table: the main page
        {"/src/overlay", "/src/overlay/index.html"},
        {"/src/overlay/index", "/src/overlay/index.html"},
    };
    for (auto & c : cases) {
        auto served = serve(embedded_assets(), c.path);
        auto expected = serve(embedded_assets(), c.same_as);
        ASSERT_TRUE(served && expected) << c.path;
        EXPECT_EQ(served->bytes, expected->bytes) << c.path;
        EXPECT_EQ(served->mime_type, "text/html") << c.path;
    }
    auto overlay = serve(embedded_assets(), "/src/overlay/index.html");
    ASSERT_TRUE(overlay);
    // Without this, the overlay rows above would also pass if every request ended at the main
    // page.
    EXPECT_NE(overlay->bytes, main_page->bytes);
}

TEST(EmbeddedAssets, EveryAssetDecompressesToItsSizeWithItsType) {
    // With an empty table the loop below would check nothing and pass.
    ASSERT_FALSE(embedded_assets().empty());
    bool saw_script = false, saw_style = false;
    for (auto & asset : embedded_assets()) {
        auto served = serve(embedded_assets(), asset.key);
        ASSERT_TRUE(served) << asset.key;
        // A damaged asset would not fail in serve, which falls back to the main page; the size is
        // what gives it away.
        EXPECT_EQ(served->bytes.size(), asset.plain_size) << asset.key;
        if (asset.key.ends_with(".js")) {
            saw_script = true;
            EXPECT_EQ(served->mime_type, "text/javascript");
        }
        if (asset.key.ends_with(".css")) {
            saw_style = true;
            EXPECT_EQ(served->mime_type, "text/css");
        }
    }
    // Shows that the two type checks in the loop really ran.
    EXPECT_TRUE(saw_script && saw_style);
}

TEST(AssetTable, MissingMainPageAndCorruptDataAreErrors) {
    std::string plain = "body{}";
    std::vector<std::uint8_t> packed(64);
    // The encoder takes the room of 64 bytes and leaves the packed length here, so only the first
    // `size` bytes of `packed` count.
    std::size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                                      reinterpret_cast<const std::uint8_t *>(plain.data()), &size,
                                      packed.data()));
    // A stream cut short, as a damaged table would hold it.
    std::vector<std::uint8_t> corrupt(packed.begin(), packed.begin() + static_cast<long>(size) - 2);
    // The keys are in order, as the search needs, and there is no "/index.html", so the last
    // fallback fails too.
    const sonvera::assets::StoredAsset table[] = {
        {"/a.css", {packed.data(), size}, plain.size()},
        {"/b.css", {corrupt.data(), corrupt.size()}, plain.size()},
    };
    auto good = serve(table, "/a.css");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->bytes, plain);
    EXPECT_EQ(good->mime_type, "text/css");
    auto missing = serve(table, "/nowhere");
    ASSERT_FALSE(missing);
    // The error names the path as requested, not the last fallback tried.
    EXPECT_EQ(missing.error(), "asset not found: /nowhere");
    // Asks lookup directly, where the cut stream gives nothing instead of partial bytes.
    EXPECT_FALSE(sonvera::assets::lookup(table, "/b.css"));
}

TEST(AssetTable, TypeFromContentBeforeExtension) {
    using sonvera::assets::mime_type_for;
    // The extensions "png" and "woff2" are not among those the function knows, so only the leading
    // bytes can give these two types. The script has no such signature and goes by its extension.
    EXPECT_EQ(mime_type_for("/x.png", "\x89PNG\r\n\x1a\n...."), "image/png");
    EXPECT_EQ(mime_type_for("/f.woff2", "wOF2...."), "application/font-woff");
    EXPECT_EQ(mime_type_for("/m.mjs", "export {}"), "text/javascript");
}

} // namespace
