/*
 * Serialises a list of entries into ZIP bytes, with hooks to falsify single fields. Building makes
 * two passes over the entries: the first compresses, encrypts and writes each local header with
 * its data, noting the final sizes, flags and offset; the second writes the central directory from
 * those notes, and the end records follow. Overrides are applied as a field is written, so a false
 * value in one header does not disturb the layout or the other computed values. Salts are derived
 * rather than random, and nothing reads the clock, so equal input gives equal bytes. Failures of
 * the compression or crypto libraries abort the process.
 */
#include "support/zip_writer.h"

#include "support/byte_order.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace quillmere::testing {

namespace {

void put16(std::string& out, std::uint32_t v) { append_le(out, v, 2); }
void put32(std::string& out, std::uint32_t v) { append_le(out, v, 4); }
void put64(std::string& out, std::uint64_t v) { append_le(out, v, 8); }

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

// Deterministic filler for salts and encryption headers, so fixtures are
// reproducible; their secrecy does not matter in tests.
std::string filler(std::string_view seed, std::size_t n) {
    std::string out(n, '\0');
    // The lowest bit is forced on because a xorshift state of zero would stay zero and yield only
    // zero bytes.
    std::uint32_t x = zip_crc32(seed) | 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// Traditional PKWARE stream cipher.
class ZipCrypto {
public:
    explicit ZipCrypto(std::string_view password) {
        for (char c : password) update(static_cast<std::uint8_t>(c));
    }
    // The keys advance with each plain byte, so one object must encrypt a member's header and data
    // in order, and a new object is needed for the next member.
    std::string encrypt(std::string_view plain) {
        std::string out(plain.size(), '\0');
        for (std::size_t i = 0; i < plain.size(); ++i) {
            auto p = static_cast<std::uint8_t>(plain[i]);
            // The key stream byte is taken from the keys before the current plain byte is mixed
            // in; a decrypter knows that byte only afterwards.
            std::uint32_t t = (k2_ | 2) & 0xFFFF;
            out[i] = static_cast<char>(p ^ static_cast<std::uint8_t>((t * (t ^ 1)) >> 8));
            update(p);
        }
        return out;
    }

private:
    // One bare table step, without the inversion before and after that zlib's crc32 applies, which
    // is why zip_crc32 cannot serve here.
    static std::uint32_t crc_byte(std::uint32_t crc, std::uint8_t b) {
        const z_crc_t* table = get_crc_table();
        return (crc >> 8) ^ static_cast<std::uint32_t>(table[(crc ^ b) & 0xFF]);
    }
    void update(std::uint8_t b) {
        k0_ = crc_byte(k0_, b);
        k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
        k2_ = crc_byte(k2_, static_cast<std::uint8_t>(k1_ >> 24));
    }
    std::uint32_t k0_ = 0x12345678, k1_ = 0x23456789, k2_ = 0x34567890;
};

// Failures of zlib or libcrypto on valid arguments mean a broken build.
[[noreturn]] void crypto_failure(const char* what) {
    std::fprintf(stderr, "zip writer: %s\n", what);
    std::abort();
}

// WinZip AES: salt, 2-byte verifier, AES-CTR ciphertext, 10-byte HMAC-SHA1.
std::string aes_encrypt(std::string_view plain, std::string_view password, int strength, std::string salt) {
    if (strength < 1 || strength > 3) crypto_failure("AES strength must be 1, 2 or 3");
    const std::size_t key_len = 8 + 8 * static_cast<std::size_t>(strength);  // 16, 24, 32
    const std::size_t salt_len = key_len / 2;
    // A salt of the right length is used as given; one of another length serves as the seed for a
    // fitting one, and an empty salt makes the password the seed.
    if (salt.size() != salt_len) salt = filler(salt.empty() ? password : salt, salt_len);
    // Holds the encryption key, the HMAC key and the two verifier bytes in that order. Strength 3
    // gives 32 + 32 + 2 = 66 bytes.
    std::string keys(2 * key_len + 2, '\0');
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 1000,
                               static_cast<int>(keys.size()), reinterpret_cast<unsigned char*>(keys.data())) != 1) {
        crypto_failure("PBKDF2 failed");
    }
    // ECB serves as the bare block function for a counter mode made by hand: WinZip counts
    // little-endian, while OpenSSL's own CTR mode counts big-endian.
    const EVP_CIPHER* cipher = strength == 1 ? EVP_aes_128_ecb() : strength == 2 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr ||
        EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(keys.data()), nullptr) != 1) {
        crypto_failure("AES init failed");
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string ct(plain.size(), '\0');
    std::uint64_t counter = 1;  // little-endian block counter, starting at 1
    // The last block may be partial: 20 plain bytes use counters 1 and 2, and only 4 bytes of the
    // second key stream block. The output is as long as the input.
    for (std::size_t pos = 0; pos < plain.size(); pos += 16, ++counter) {
        unsigned char block[16] = {0}, stream[32];
        for (int k = 0; k < 8; ++k) block[k] = static_cast<unsigned char>(counter >> (8 * k));
        int n = 0;
        if (EVP_EncryptUpdate(ctx, stream, &n, block, 16) != 1 || n != 16) crypto_failure("AES failed");
        for (std::size_t k = 0; k < 16 && pos + k < plain.size(); ++k) {
            ct[pos + k] = static_cast<char>(static_cast<unsigned char>(plain[pos + k]) ^ stream[k]);
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    // The MAC covers the ciphertext alone, so it has to be computed after the loop, with the
    // second key of the derived block.
    if (HMAC(EVP_sha1(), keys.data() + key_len, static_cast<int>(key_len),
             reinterpret_cast<const unsigned char*>(ct.data()), ct.size(), mac, &mac_len) == nullptr) {
        crypto_failure("HMAC failed");
    }
    // Only the first 10 of the 20 SHA-1 bytes are kept. At strength 3, 20 plain bytes become 16 +
    // 2 + 20 + 10 = 48.
    return salt + keys.substr(2 * key_len, 2) + ct + std::string(reinterpret_cast<const char*>(mac), 10);
}

}  // namespace

std::uint32_t zip_crc32(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // zlib takes the length as a uInt, so large input is fed in pieces of at most 1 GiB. Empty
        // input skips the loop and gives 0.
        uInt n = static_cast<uInt>(std::min<std::size_t>(bytes.size() - pos, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + pos), n);
        pos += n;
    }
    return static_cast<std::uint32_t>(crc);
}

std::string raw_deflate(std::string_view bytes, int level) {
    z_stream zs{};
    // Negative window bits leave out the zlib header and checksum, as ZIP members require.
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) crypto_failure("deflateInit2");
    // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete;
    // another result than Z_STREAM_END is treated as fatal.
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) crypto_failure("deflate");
    out.resize(zs.total_out);
    return out;
}

std::string zip_extra(std::uint16_t id, std::string_view data) {
    std::string out;
    put16(out, id);
    // The length counts the data without the 4 bytes of id and length: 7 bytes of data make an
    // 11-byte record.
    put16(out, static_cast<std::uint32_t>(data.size()));
    out.append(data);
    return out;
}

std::string zip64_extra(std::optional<std::uint64_t> size, std::optional<std::uint64_t> compressed_size,
                        std::optional<std::uint64_t> header_offset) {
    // The record has no tags for its values, so a reader tells them apart by this fixed order and
    // by which header fields hold 0xFFFFFFFF.
    std::string data;
    if (size) put64(data, *size);
    if (compressed_size) put64(data, *compressed_size);
    if (header_offset) put64(data, *header_offset);
    return zip_extra(0x0001, data);
}

std::string aes_extra(int version, int strength, std::uint16_t actual_method) {
    std::string data;
    put16(data, static_cast<std::uint32_t>(version));
    data += "AE";
    data.push_back(static_cast<char>(strength));
    // The header's method field says 99 for AES members, so the real compression method survives
    // only here.
    put16(data, actual_method);
    return zip_extra(0x9901, data);
}

ZipWriter& ZipWriter::add(ZipEntry entry) {
    entries_.push_back(std::move(entry));
    return *this;
}

ZipWriter& ZipWriter::add(std::string name, std::string data, ZipMethod method) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return add(std::move(e));
}

ZipWriter& ZipWriter::add_directory(std::string name) {
    ZipEntry e;
    e.name = std::move(name);
    // The Unix mode sits in the upper 16 bits and 0x10 is the DOS directory attribute. The
    // trailing slash of the name is left to the caller.
    e.external_attributes = (040755u << 16) | 0x10;
    return add(std::move(e));
}

std::string ZipWriter::build() const {
    // What the first pass settles for an entry and the central directory needs again.
    struct Written {
        std::uint32_t crc = 0;
        std::uint64_t csize = 0, usize = 0, offset = 0;
        std::uint16_t flags = 0, method = 0, version_needed = 0;
        std::string extra;
    };
    std::string out = prefix;
    // Offsets are recorded relative to the archive's own start unless the
    // prefix is meant to be part of it.
    const std::uint64_t origin = shift_offsets ? 0 : prefix.size();
    std::vector<Written> written;
    written.reserve(entries_.size());

    for (const ZipEntry& e : entries_) {
        Written w;
        const std::uint16_t actual = static_cast<std::uint16_t>(e.method);
        std::string comp = e.raw ? *e.raw : (e.method == ZipMethod::Deflate ? raw_deflate(e.data, e.deflate_level) : e.data);
        // Taken from the plain contents before compression, even when raw bytes replace the
        // compressed ones.
        w.crc = zip_crc32(e.data);
        w.usize = e.data.size();
        w.method = actual;
        w.flags = static_cast<std::uint16_t>(e.extra_flags | (e.utf8 ? 0x0800 : 0) | (e.data_descriptor ? 0x0008 : 0));
        w.version_needed = e.version_needed;
        std::string local_extra = e.local_extra ? *e.local_extra : e.extra;
        w.extra = e.extra;
        if (e.encryption == ZipEncryption::ZipCrypto) {
            w.flags |= 0x0001;
            std::string head = e.salt.size() >= 11 ? e.salt.substr(0, 11) : filler(e.name + e.password, 11);
            // The last header byte lets a reader check the password. With a data descriptor the
            // CRC comes too late for that, so the high byte of the time is used: 12:00:00 is
            // 0x6000 and gives 0x60.
            head.push_back(static_cast<char>(e.data_descriptor ? (e.time >> 8) : (w.crc >> 24)));
            ZipCrypto zc(e.password);
            std::string sealed = zc.encrypt(head);  // the header first: the cipher carries state
            comp = sealed + zc.encrypt(comp);
        } else if (e.encryption == ZipEncryption::Aes) {
            w.flags |= 0x0001;
            w.method = 99;
            comp = aes_encrypt(comp, e.password, e.aes_strength, e.salt);
            // Cleared here, before any header is written, so that the local header, descriptor and
            // central record agree.
            if (e.aes_version == 2) w.crc = 0;
            std::string ae = aes_extra(e.aes_version, e.aes_strength, actual);
            // Appended to both headers, even when the local extra field was overridden, since a
            // reader needs it to decrypt.
            w.extra += ae;
            local_extra += ae;
            if (w.version_needed < 51) w.version_needed = 51;
        }
        // Measured after encryption, which adds 12 bytes for ZipCrypto and 28 for AES at strength
        // 3 (salt 16, verifier 2, MAC 10).
        w.csize = comp.size();
        // With a 100-byte prefix the first member is recorded at 0, or at 100 when shift_offsets
        // is set.
        w.offset = out.size() - origin;
        if (e.zip64) {
            // Built only now because it needs the final sizes and offset. The local record has no
            // offset, as the local header has no such field.
            local_extra = zip64_extra(w.usize, w.csize, std::nullopt) + local_extra;
            w.extra = zip64_extra(w.usize, w.csize, w.offset) + w.extra;
            if (w.version_needed < 45) w.version_needed = 45;
        }
        // Changes the recorded bits only: encryption and the data descriptor still follow the
        // entry's own settings.
        if (e.flags) w.flags = *e.flags;
        // Must come before the skip below, or the notes would no longer match the entries by index
        // in the second pass.
        written.push_back(w);
        if (e.omit_local) continue;

        const bool dd = e.data_descriptor;
        const std::string& lname = e.local_name ? *e.local_name : e.name;
        put32(out, e.local_signature.value_or(kLocalSig));
        put16(out, w.version_needed);
        put16(out, e.local_flags.value_or(w.flags));
        put16(out, e.local_method.value_or(w.method));
        put16(out, e.time);
        put16(out, e.date);
        put32(out, e.local_crc32.value_or(dd ? 0 : w.crc));
        // ZIP64 is tested before the descriptor: an entry with both gets 0xFFFFFFFF here, not
        // zero.
        put32(out, e.local_compressed_size.value_or(e.zip64 ? kMax32 : dd ? 0 : static_cast<std::uint32_t>(w.csize)));
        put32(out, e.local_size.value_or(e.zip64 ? kMax32 : dd ? 0 : static_cast<std::uint32_t>(w.usize)));
        put16(out, static_cast<std::uint32_t>(lname.size()));
        put16(out, static_cast<std::uint32_t>(local_extra.size()));
        out += lname;
        out += local_extra;
        out += comp;
        if (dd) {
            if (e.descriptor_signature) put32(out, kDescriptorSig);
            put32(out, e.descriptor_crc32.value_or(w.crc));
            // ZIP64 widens both sizes to 8 bytes, so the descriptor takes 24 bytes with its
            // signature instead of 16.
            if (e.zip64) {
                put64(out, e.descriptor_compressed_size.value_or(w.csize));
                put64(out, e.descriptor_size.value_or(w.usize));
            } else {
                put32(out, e.descriptor_compressed_size.value_or(static_cast<std::uint32_t>(w.csize)));
                put32(out, e.descriptor_size.value_or(static_cast<std::uint32_t>(w.usize)));
            }
        }
    }

    out += gap_before_directory;
    // Taken after the gap, so the end record points at the first central record and not at the
    // filler.
    const std::uint64_t directory_offset = out.size() - origin;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const ZipEntry& e = entries_[i];
        const Written& w = written[i];
        if (e.omit_from_directory) continue;
        // Counts listed entries only; those left out of the directory do not show in the end
        // records.
        ++count;
        const std::string& cname = e.central_name ? *e.central_name : e.name;
        put32(out, e.central_signature.value_or(kCentralSig));
        put16(out, e.version_made_by);
        put16(out, w.version_needed);
        put16(out, w.flags);
        put16(out, e.central_method.value_or(w.method));
        put16(out, e.time);
        put16(out, e.date);
        put32(out, e.crc32.value_or(w.crc));
        put32(out, e.compressed_size.value_or(e.zip64 ? kMax32 : static_cast<std::uint32_t>(w.csize)));
        put32(out, e.size.value_or(e.zip64 ? kMax32 : static_cast<std::uint32_t>(w.usize)));
        put16(out, static_cast<std::uint32_t>(cname.size()));
        put16(out, static_cast<std::uint32_t>(w.extra.size()));
        put16(out, static_cast<std::uint32_t>(e.comment.size()));
        put16(out, e.disk_start.value_or(0));
        put16(out, e.internal_attributes);
        put32(out, e.external_attributes);
        put32(out, e.header_offset.value_or(e.zip64 ? kMax32 : static_cast<std::uint32_t>(w.offset)));
        out += cname;
        out += w.extra;
        out += e.comment;
    }
    // Fixed before the ZIP64 records are appended, which do not belong to the directory.
    const std::uint64_t directory_size = out.size() - origin - directory_offset;

    if (zip64_end) {
        const std::uint64_t record_offset = out.size() - origin;
        put32(out, kZip64EndSig);
        // The fixed record is 56 bytes; its signature and this size field, 12 together, are not
        // counted.
        put64(out, 44);  // size of the rest of the record
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, directory_size);
        put64(out, directory_offset);
        put32(out, kZip64LocatorSig);
        put32(out, 0);
        // The locator has a fixed size and sits right before the end record, so a reader steps
        // back to it and follows this offset to the ZIP64 record.
        put64(out, record_offset);
        put32(out, 1);
    }

    // Setting zip64_end does not put 0xFFFF or 0xFFFFFFFF marks into these fields; a test that
    // wants them sets them through the overrides.
    put32(out, end.signature.value_or(kEndSig));
    put16(out, end.disk_number.value_or(0));
    put16(out, end.directory_disk.value_or(0));
    // The cast keeps the low 16 bits: 65,537 entries are recorded as 1 here, while the ZIP64
    // record holds the full count.
    put16(out, end.entries_on_disk.value_or(static_cast<std::uint16_t>(count)));
    put16(out, end.total_entries.value_or(static_cast<std::uint16_t>(count)));
    put32(out, end.directory_size.value_or(static_cast<std::uint32_t>(directory_size)));
    put32(out, end.directory_offset.value_or(static_cast<std::uint32_t>(directory_offset)));
    put16(out, end.comment_length.value_or(static_cast<std::uint16_t>(comment.size())));
    out += comment;
    out += trailing;
    return out;
}

bool ZipWriter::write(const std::filesystem::path& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string bytes = build();
    // If the file could not be opened the stream is already failed, so this writes nothing and the
    // result is false.
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

}  // namespace quillmere::testing
