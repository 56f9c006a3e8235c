/*
 * Computes SHA-256 digests through libcrypto's EVP interface and converts them to and from
 * hexadecimal text. A Hasher owns one EVP context behind a void pointer; update feeds it and
 * finish reads the digest and re-arms the same context. The one-shot helpers run a temporary
 * Hasher, and both hex writers share one routine that takes the digit table. Hashing failures end
 * the process, whereas malformed hex gives an empty optional.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace quillmere::sha256 {

namespace {
EVP_MD_CTX* fresh_ctx() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A libcrypto that cannot hash SHA-256 is a broken installation, not an
    // input error: there is nothing sensible to continue with.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
    return ctx;
}
EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Hasher::Hasher() : ctx_(fresh_ctx()) {}

Hasher::~Hasher() {
    if (ctx_ != nullptr) EVP_MD_CTX_free(as_ctx(ctx_));
}

// The moved-from hasher keeps a null context, which the destructor skips and update or finish
// replaces with a fresh one.
Hasher::Hasher(Hasher&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Hasher& Hasher::operator=(Hasher&& other) noexcept {
    if (this != &other) {
        // The self-assignment test above keeps this from freeing the very context that is about to
        // be taken over.
        if (ctx_ != nullptr) EVP_MD_CTX_free(as_ctx(ctx_));
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
    if (ctx_ == nullptr) ctx_ = fresh_ctx();
    if (!bytes.empty() && EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()) != 1) std::abort();
}

void Hasher::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Digest Hasher::finish() {
    if (ctx_ == nullptr) ctx_ = fresh_ctx();
    Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(as_ctx(ctx_), d.data(), &len) != 1 || len != d.size()) std::abort();
    if (EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
    return d;
}

Digest digest(std::string_view bytes) {
    Hasher h;
    h.update(bytes);
    return h.finish();
}

namespace {
std::string hex_with(const Digest& d, const char (&digits)[17]) {
    std::string out(64, '0');
    for (std::size_t i = 0; i < d.size(); ++i) {
        // Byte 0xA7 at index 1 puts digits[10] at out[2] and digits[7] at out[3].
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
    return out;
}
}  // namespace

std::string to_hex(const Digest& d) { return hex_with(d, "0123456789ABCDEF"); }

std::string to_hex_lower(const Digest& d) { return hex_with(d, "0123456789abcdef"); }

std::string hex_of(std::string_view bytes) { return to_hex(digest(bytes)); }

namespace {
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<Digest> parse_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        d[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return d;
}

bool hex_equal(std::string_view a, std::string_view b) {
    // Comparing the parsed bytes ignores case; a malformed text equals nothing, not even itself.
    auto x = parse_hex(a), y = parse_hex(b);
    return x && y && *x == *y;
}

}  // namespace quillmere::sha256
