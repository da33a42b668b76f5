/*
 * Tests asset lookup against the real page files: each request path must return the bytes of the
 * expected file under KX_UI_DIR, with its content type. Further tests cover the table's contents
 * and the percent decoder that path lookup depends on.
 */
#include "core/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Binary mode keeps the bytes exact. A file that can't be opened gives an empty string, which the
// caller has to rule out.
std::string ui_file(const std::string& name) {
    std::ifstream in(std::string(KX_UI_DIR) + "/" + name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ServeCase {
    const char* name;
    const char* path;
    const char* file;  // the ui/ file whose bytes must come back
    const char* type;
};

// GoogleTest finds this by argument-dependent lookup and prints the path instead of the struct's
// raw bytes.
void PrintTo(const ServeCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class ServeAsset : public testing::TestWithParam<ServeCase> {};

TEST_P(ServeAsset, AnswersFileBytesWithType) {
    const ServeCase& c = GetParam();
    AssetResponse r = serve_asset(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    const std::string expected = ui_file(c.file);
    // Without this check, a missing ui/ file would be compared as an empty body and blur the cause
    // of the failure.
    ASSERT_FALSE(expected.empty()) << c.file;
    // EXPECT_TRUE on the comparison keeps a mismatch from printing both whole files.
    EXPECT_TRUE(r.body == expected) << "body of " << c.path << " differs from ui/" << c.file;
}

// A path that matches no key gets index.html with status 200, not an error. Matching is
// case-sensitive and needs the leading slash. Escapes are decoded and one trailing slash is
// dropped: /app.js%2F becomes /app.js/ and then /app.js, while /app.js// still ends in a slash and
// falls back. A query counts as part of the path here, so it matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServeAsset,
    testing::Values(ServeCase{"Markup", "/index.html", "index.html", "text/html"},
                    ServeCase{"Script", "/app.js", "app.js", "text/javascript"},
                    ServeCase{"StyleSheet", "/style.css", "style.css", "text/css"},
                    ServeCase{"Root", "/", "index.html", "text/html"},
                    ServeCase{"Empty", "", "index.html", "text/html"},
                    ServeCase{"Unknown", "/missing.png", "index.html", "text/html"},
                    ServeCase{"NearMiss", "/index.htm", "index.html", "text/html"},
                    ServeCase{"CaseDiffers", "/App.js", "index.html", "text/html"},
                    ServeCase{"NoLeadingSlash", "app.js", "index.html", "text/html"},
                    ServeCase{"EncodedDot", "/app%2Ejs", "app.js", "text/javascript"},
                    ServeCase{"EncodedLetter", "/%73tyle.css", "style.css", "text/css"},
                    ServeCase{"TrailingSlash", "/style.css/", "style.css", "text/css"},
                    ServeCase{"EncodedTrailingSlash", "/app.js%2F", "app.js", "text/javascript"},
                    ServeCase{"TwoTrailingSlashes", "/app.js//", "index.html", "text/html"},
                    ServeCase{"CutEscape", "/app.js%", "index.html", "text/html"},
                    ServeCase{"BadEscape", "/app.js%zz", "index.html", "text/html"},
                    ServeCase{"DotDot", "/../ui/app.js", "index.html", "text/html"},
                    ServeCase{"WithQuery", "/app.js?x=1", "index.html", "text/html"}),
    [](const testing::TestParamInfo<ServeCase>& info) { return std::string(info.param.name); });

TEST(AssetTable, HoldsExactlyThePageFilesCompressed) {
    std::vector<std::string> keys;
    size_t packed = 0, plain = 0;
    for (const AssetEntry& e : asset_table()) {
        keys.emplace_back(e.key);
        packed += e.brotli.size();
        plain += e.size;
    }
    // Compares order as well as content, so reordering the table fails here too.
    EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/app.js", "/style.css"}));
    // The total is compared, not each entry: a small file may grow when packed as long as the sum
    // shrinks.
    EXPECT_LT(packed, plain);
}

// An escape needs a percent sign and two hex digits of either case; anything else passes through
// unchanged, so decoding never fails.
TEST(PercentDecode, DecodesValidEscapesAndKeepsMalformedOnes) {
    EXPECT_EQ(percent_decode("/a%20b"), "/a b");
    EXPECT_EQ(percent_decode("%2f%2F"), "//");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%g1"), "%g1");
    // Decoding works byte by byte: three escapes give the three UTF-8 bytes of one character.
    EXPECT_EQ(percent_decode("%E2%80%94"), "\u2014");
}

}  // namespace
