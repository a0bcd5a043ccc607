/*
 * Tests for the table of web assets served to the page. The fixture stores each file as a brotli
 * stream built by compress and hands AssetTable spans over those bytes, together with global and
 * per-page script hashes. serve_asset turns a request path into the matching entry, its
 * decompressed body and a content type, falling back through the rules the first test traces. A
 * stream that does not decompress fails the request. Separate tests cover brotli_decompress and
 * percent_decode on their own.
 */
#include "platform/shell/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using halven::shell::AssetTable;
using halven::shell::serve_asset;

namespace {

std::vector<std::uint8_t> compress(const std::string& plain) {
    // Starts at the encoder's upper bound plus slack. BrotliEncoderCompress reads size as the
    // buffer's capacity and overwrites it with the count of bytes written, which the resize below
    // then keeps. Quality 5, default window.
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A small table laid out like a built web interface, each body naming its own file.
class AssetTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* path : {"/index.html", "/about.html", "/docs/index.html", "/assets/app.js", "/a b.css",
                                 "/halven.svg", "/.DS_Store"}) {
            // Each body names its own path, so a test can tell which file was served from the text
            // alone.
            stored_.emplace_back(path, compress(std::string("body of ") + path));
        }
        // Five bytes that the damaged-stream test expects to fail decompression.
        stored_.emplace_back("/broken.js", std::vector<std::uint8_t>{1, 2, 3, 4, 5});
        AssetTable::Entries entries;
        // The spans point into the vectors held in stored_, so they are made only after stored_ is
        // complete. They stay valid only while those vectors are neither changed nor destroyed.
        for (const auto& [path, bytes] : stored_) entries.emplace(path, std::span<const std::uint8_t>(bytes));
        table_ = AssetTable(std::move(entries), {{halven::shell::ScriptHash::Kind::Script, "'sha256-x'"}},
                            {{"/about.html", {{halven::shell::ScriptHash::Kind::Style, "'sha256-y'"}}}});
    }
    // Declared before table_, so it is destroyed after the table whose spans point into it.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> stored_;
    AssetTable table_;
};

}  // namespace

TEST_F(AssetTableTest, RequestsAreAnsweredByExactPathThenHtmlThenIndexThenTheRootIndex) {
    struct Case {
        const char* request;
        const char* served;
    };
    // Worked paths: "/about/" drops the trailing slash and gains .html, and "/docs" finds
    // /docs/index.html. "%20" is decoded before lookup, and an unmatched path, including
    // "/assets//", ends at /index.html.
    const Case cases[] = {
        {"/assets/app.js", "/assets/app.js"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/no/such/page", "/index.html"},
        {"/a%20b.css", "/a b.css"},
        {"/.DS_Store", "/.DS_Store"},
        {"/assets//", "/index.html"},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(table_, c.request);
        ASSERT_TRUE(served) << c.request << ": " << served.error();
        EXPECT_EQ(served->key, c.served) << c.request;
        EXPECT_EQ(text(served->body), std::string("body of ") + c.served) << c.request;
    }
}

TEST_F(AssetTableTest, ResponsesCarryTheContentTypeOfTheServedFile) {
    struct Case {
        const char* request;
        const char* type;
    };
    for (const Case c : {Case{"/", "text/html"}, Case{"/assets/app.js", "text/javascript"},
                         Case{"/a%20b.css", "text/css"}, Case{"/halven.svg", "image/svg+xml"},
                         Case{"/.DS_Store", "application/octet-stream"}, Case{"/missing.png", "text/html"}}) {
        auto served = serve_asset(table_, c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
    }
}

TEST_F(AssetTableTest, ADamagedStreamFailsTheRequestInsteadOfServingPartOfIt) {
    auto served = serve_asset(table_, "/broken.js");
    ASSERT_FALSE(served);
    // The error text names the requested path.
    EXPECT_NE(served.error().find("/broken.js"), std::string::npos) << served.error();
}

TEST(AssetTableWithoutIndex, AMissingPathFailsWithAnErrorNamingIt) {
    auto only = compress("x");
    AssetTable::Entries entries;
    entries.emplace("/app.js", std::span<const std::uint8_t>(only));
    // "/app.js" is the only entry and there is no /index.html, so the fallback has nothing to
    // serve.
    AssetTable table(std::move(entries), {});
    auto served = serve_asset(table, "/nothing");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), "asset not found: /nothing");
}

TEST_F(AssetTableTest, LookupByExactPathGivesPlainBytesOrNothing) {
    auto body = table_.get("/halven.svg");
    // get gives nothing for an unknown key and otherwise a result holding the decompressed bytes;
    // both layers are checked before the double dereference.
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(text(**body), "body of /halven.svg");
    // No extension and no leading slash are added: only the exact stored key matches.
    EXPECT_FALSE(table_.get("/halven"));
    EXPECT_FALSE(table_.get("halven.svg"));
}

TEST_F(AssetTableTest, ScriptHashesOfAPageAreTheGlobalOnesFollowedByItsOwn) {
    auto about = table_.script_hashes("/about.html");
    // Global hashes come first and the page's own follow. A page with no entry of its own gets
    // only the global one, as /index.html shows below.
    ASSERT_EQ(about.size(), 2u);
    EXPECT_EQ(about[0].text, "'sha256-x'");
    EXPECT_EQ(about[1].text, "'sha256-y'");
    EXPECT_EQ(table_.script_hashes("/index.html").size(), 1u);
}

TEST(BrotliDecompress, LargeBodiesGrowTheBufferAndRoundTrip) {
    std::string plain;
    // Stepping by 7919 mod 26 varies the letters over 200000 bytes, so decompression must produce
    // far more output than the stored input.
    for (int i = 0; i < 200000; ++i) plain += static_cast<char>('a' + (i * 7919) % 26);
    auto stored = compress(plain);
    auto body = halven::shell::brotli_decompress(stored);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(text(*body), plain);
}

TEST(BrotliDecompress, TruncatedAndTrailingBytesAreErrors) {
    auto stored = compress(std::string(5000, 'q') + "tail");
    // Dropping the last three bytes leaves the stream unfinished; below, one byte after a finished
    // stream is an error as well.
    auto truncated = std::vector<std::uint8_t>(stored.begin(), stored.end() - 3);
    EXPECT_FALSE(halven::shell::brotli_decompress(truncated));
    auto trailing = stored;
    trailing.push_back(0);
    EXPECT_FALSE(halven::shell::brotli_decompress(trailing));
}

TEST(PercentDecode, DecodesEscapesAndLeavesBrokenOnesAlone) {
    struct Case {
        const char* in;
        const char* out;
    };
    // %2F decodes to a slash. A % not followed by two hex digits, as in %zz, a trailing % or %4,
    // is kept as written.
    for (const Case c : {Case{"/a%20b", "/a b"}, Case{"%2Fx", "/x"}, Case{"%zz", "%zz"}, Case{"100%", "100%"},
                         Case{"%4", "%4"}, Case{"%41%42", "AB"}}) {
        EXPECT_EQ(halven::shell::percent_decode(c.in), c.out) << c.in;
    }
}
