/*
 * Turns a request path into a ready response from a sorted table of compressed files. serve() has
 * resolve() pick the entry, decompress() unpack it and, for an HTML entry, security_policy() state
 * what the page may load. A failed step ends serve() with an error text. No state is kept between
 * calls.
 */
#include "bridge/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace quillmere::shell::assets {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const Asset* find(std::span<const Asset> table, std::string_view key) {
    // Needs the table in ascending key order. A missing key lands on a neighbour or the end, hence
    // the check below.
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const Asset& a, std::string_view k) { return a.key < k; });
    if (it == table.end() || it->key != key) return nullptr;
    return &*it;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex(text[i + 1]);
            const int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skipping both digits keeps this to a single decoding: "%252F" becomes "%2F", not
                // "/".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

const Asset* resolve(std::span<const Asset> table, std::string_view request_path) {
    std::string path = percent_decode(request_path);
    // Only one slash goes, so "/" becomes empty and gets the page document, while "/docs/" is
    // looked up as "/docs".
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) return find(table, "/index.html");
    if (path.front() != '/') path.insert(path.begin(), '/');
    for (const std::string& key : {path, path + ".html", path + "/index.html"}) {
        if (const Asset* asset = find(table, key)) return asset;
    }
    return find(table, "/index.html");
}

std::string security_policy(const Asset& html) {
    std::string script = "'self'";
    if (!html.script_hashes.empty()) {
        script += ' ';
        script += html.script_hashes;
    }
    // The page reaches the host only through its script message channel,
    // never by a fetch: connect-src admits nothing.
    return "default-src 'self'; connect-src 'none'; img-src 'self' data:; "
           "style-src 'self' 'unsafe-inline'; script-src " + script;
}

quillmere::Result<std::string, std::string> decompress(const Asset& asset) {
    std::string out(asset.plain_size, '\0');
    std::size_t decoded = out.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        asset.size, asset.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    // The buffer holds exactly plain_size bytes, so longer output fails in the decoder; shorter
    // output succeeds there and is caught by the length.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) {
        return quillmere::err("Web asset " + std::string(asset.key) + " could not be decompressed");
    }
    return out;
}

quillmere::Result<Response, std::string> serve(std::span<const Asset> table, std::string_view request_path) {
    const Asset* asset = resolve(table, request_path);
    if (asset == nullptr) return quillmere::err(std::string("Web asset store has no page document"));
    auto body = decompress(*asset);
    if (!body) return quillmere::err(std::move(body.error()));
    // media_type stays a view, so the text it points to must outlive the response.
    Response response{std::string(asset->key), std::move(*body), asset->media_type, std::nullopt};
    // Judged by the entry found, not the path asked for, so a fallback page gets its policy too.
    if (asset->key.ends_with(".html")) response.policy = security_policy(*asset);
    return response;
}

}  // namespace quillmere::shell::assets
