// The web asset store and the app scheme's answers.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "bridge/assets.h"

namespace {

using namespace quillmere::shell;

// Compresses into a buffer of the encoder's worst-case size. `size` goes in as the capacity and
// comes back as the length written, which the resize then cuts to.
std::string packed(std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A small store of its own, sorted by key as the generator writes it.
struct Store {
    // Owns the compressed streams that the table's pointers refer to, so it must not change once
    // the table is built.
    std::vector<std::string> bytes;
    std::vector<assets::Asset> table;
    // The files must be given in key order, as nothing here sorts them.
    Store(std::initializer_list<std::pair<const char*, const char*>> files) {
        for (auto [key, text] : files) bytes.push_back(packed(text));
        std::size_t i = 0;
        // A second loop, because taking pointers while `bytes` still grows would leave them
        // dangling: growth moves the strings, and a short string keeps its characters inside the
        // object.
        for (auto [key, text] : files) {
            const std::string& b = bytes[i++];
            table.push_back(assets::Asset{key, std::string_view(key).ends_with(".html") ? "text/html" : "text/plain",
                                          reinterpret_cast<const unsigned char*>(b.data()), b.size(), std::strlen(text),
                                          ""});
        }
    }
};

// An exact key wins, then the path with .html added, then index.html below it. Escapes are decoded
// and a trailing slash is ignored, so /about/ finds /about.html. Whatever matches nothing,
// including dot segments and a cut-off escape such as a%2, gets the page document instead of an
// error.
TEST(ShellAssets, RequestPathsFallBackToThePageDocument) {
    Store store({{"/about.html", "about"},
                 {"/assets/a b.css", "css"},
                 {"/docs/index.html", "docs"},
                 {"/index.html", "page"}});
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/assets/a%20b.css", "/assets/a b.css"},
        {"/assets/a%20b.css/", "/assets/a b.css"},
        {"/assets/missing.js", "/index.html"},
        {"/../../etc/passwd", "/index.html"},
        {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
        {"/assets/a%2", "/index.html"},
        {"assets/a%20b.css", "/assets/a b.css"},
    };
    for (const Case& c : cases) {
        const assets::Asset* found = assets::resolve(store.table, c.path);
        ASSERT_NE(found, nullptr) << c.path;
        EXPECT_EQ(found->key, c.key) << c.path;
    }
    auto page = assets::serve(store.table, "/nothing/here");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "page");
    // Only HTML carries a policy; the stylesheet below has none.
    EXPECT_TRUE(page->policy.has_value());
    auto css = assets::serve(store.table, "/assets/a%20b.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->body, "css");
    EXPECT_FALSE(css->policy.has_value());
}

TEST(ShellAssets, DamagedOrMissingEntriesFail) {
    Store store({{"/index.html", "page"}});
    // "page" is 4 bytes, so 3 is one too few and the 9 below is five too many. The recorded size
    // must match exactly, in both directions.
    store.table[0].plain_size = 3;  // the stream holds more than recorded
    EXPECT_EQ(assets::serve(store.table, "/").error(), "Web asset /index.html could not be decompressed");
    store.table[0].plain_size = 9;  // or less
    EXPECT_FALSE(assets::serve(store.table, "/"));
    const unsigned char junk[] = {0xff, 0xff, 0xff};
    // The recorded size is the right one for "page" here, so the failure can come only from the
    // stream.
    store.table[0] = {"/index.html", "text/html", junk, sizeof junk, 4, ""};
    EXPECT_FALSE(assets::serve(store.table, "/"));
    // An empty table has no page document to fall back to, so even "/" fails.
    EXPECT_FALSE(assets::serve(std::span<const assets::Asset>(), "/"));
}

TEST(ShellAssets, SecurityPolicyText) {
    // No data is needed, because the policy text depends on the entry's description and not on its
    // bytes.
    assets::Asset html{"/index.html", "text/html", nullptr, 0, 0, ""};
    EXPECT_EQ(assets::security_policy(html),
              "default-src 'self'; connect-src 'none'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self'");
    html.script_hashes = "'sha256-abc='";
    // Cutting from the last "script-src" to the end also shows that the hashes follow 'self' and
    // that no directive comes after them.
    EXPECT_EQ(assets::security_policy(html).substr(assets::security_policy(html).rfind("script-src")),
              "script-src 'self' 'sha256-abc='");
}

// Binary mode keeps line ends as they are, which the byte comparison needs. A file that cannot be
// opened reads as an empty string, so it shows up as a mismatch and not as an error of its own.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The generated store: sorted, one entry per published page file, each
// equal to its plain copy, and the document loads the hashed names.
TEST(ShellAssets, GeneratedStoreMatchesThePage) {
    auto table = assets::web_assets();
    std::size_t sources = 0;
    // Looks at the top level only and skips dot files, so files in subdirectories do not count
    // towards the expected size.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QUILLMERE_SOURCE_DIR) / "web")) {
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) ++sources;
    }
    ASSERT_EQ(table.size(), sources);
    // Strictly less, so a duplicate key fails as well as a wrong order.
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].key, table[i].key);
    const std::filesystem::path copies = std::filesystem::path(QUILLMERE_BINARY_DIR) / "generated" / "web";
    std::map<std::string, std::string> types;
    for (const assets::Asset& a : table) {
        auto body = assets::decompress(a);
        ASSERT_TRUE(body) << a.key;
        // The leading slash has to go: appending the absolute path /index.html to a filesystem
        // path would replace the directory instead of extending it.
        EXPECT_EQ(*body, read(copies / std::string(a.key).substr(1))) << a.key;
        // Keeps one media type per extension, the last one seen. The comparison after the loop
        // therefore demands that exactly these four extensions occur.
        types[std::string(a.key.substr(a.key.rfind('.')))] = std::string(a.media_type);
        EXPECT_TRUE(a.key == "/index.html" || a.key.starts_with("/assets/")) << a.key;
    }
    EXPECT_EQ(types, (std::map<std::string, std::string>{
                         {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"}}));
    auto page = assets::serve(table, "/");
    ASSERT_TRUE(page);
    const std::string& html = page->body;
    for (const assets::Asset& a : table) {
        // Only the index- entries must be named in the document; other assets may be loaded from
        // elsewhere, for instance by a stylesheet.
        if (a.key.starts_with("/assets/index-")) {
            EXPECT_NE(html.find(a.key), std::string::npos) << a.key;
        }
    }
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(html.find("viewport-fit=cover"), std::string::npos);
    EXPECT_NE(html.find("<title>Quillmere</title>"), std::string::npos);
    EXPECT_EQ(page->policy, assets::security_policy(*assets::find(table, "/index.html")));
    EXPECT_EQ(assets::find(table, "/index.html")->script_hashes, "");
}

}  // namespace
