// The DOC body reader: container admission, streams, the FIB, the piece
// table, the single section and the decoded main story. Fonts and styles
// are in doc_styles.cpp, property lists and formatting pages in
// doc_properties.cpp.
#include "doc.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "base/encoding.h"
#include "base/files.h"
#include "compound.h"

namespace quillmere::office::doc {
namespace {

using scan::Status;

// Turns a DOC file into one UTF-8 body and refuses, with a status and message, whatever it cannot
// account for. The FIB in the main stream names the table stream and locates each table; the piece
// table maps character positions to byte ranges of the main stream, and decode reads those ranges
// in order. Sections, fonts, styles and formatting are checked first, so text is produced only
// from a file that passed them all. Slices are views into the two stream buffers, which must
// outlive them. Offsets taken from the file are range-checked before use, and stop tests are
// spread through the longer loops.
Err<xlsx::Error> fail(Status status, std::string_view message) {
    return err(xlsx::Error{status, std::string(message)});
}

// offset + length, or "DOC offset overflow".
xlsx::Result<std::uint64_t> end_of(std::uint64_t offset, std::uint64_t length) {
    // The test subtracts because the sum would wrap: offset 2^64 - 3 with length 4 would come out
    // as 1 and pass a later size test.
    if (offset > std::numeric_limits<std::uint64_t>::max() - length) return fail(Status::Damaged, kOverflow);
    return offset + length;
}

// Built from single bytes, so neither host byte order nor alignment matters: EC A5 gives 0xA5EC.
// The caller must know that two bytes are there.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
    // reach the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// The compressed-text mapping of 0x82..0x9F (0 where the byte is its own
// character).
constexpr char16_t kCompressed[30] = {
    0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,  // 0x82..0x8C
    0,      0,      0,      0,                                                               // 0x8D..0x90
    0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A,  // 0x91..0x9B
    0x0153,                                                                                  // 0x9C
    0,      0,                                                                               // 0x9D, 0x9E
    0x0178,                                                                                  // 0x9F
};

std::uint32_t compressed_character(std::uint8_t b) {
    // Byte 0x93 picks slot 17, 0x201C. Byte 0x8D has a zero slot and stays 0x8D, which
    // append_character then refuses as a control character.
    if (b >= 0x82 && b <= 0x9F && kCompressed[b - 0x82] != 0) return kCompressed[b - 0x82];
    return b;
}

}  // namespace

char16_t compressed_unit(std::uint8_t byte) { return static_cast<char16_t>(compressed_character(byte)); }

namespace {

bool is_high(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// ---------------------------------------------------------------- record access

xlsx::Result<Bytes> bytes(Bytes data, std::uint64_t offset, std::uint64_t length) {
    // The range check that the record reads here rely on. An empty slice exactly at the end is
    // allowed, and the result borrows from data.
    QM_TRY(std::uint64_t end, end_of(offset, length));
    if (end > data.size()) return fail(Status::Damaged, kExtent);
    return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

xlsx::Result<std::uint16_t> u16_at(Bytes data, std::uint64_t offset) {
    QM_TRY(Bytes b, bytes(data, offset, 2));
    return le16(b.data());
}

xlsx::Result<std::uint32_t> u32_at(Bytes data, std::uint64_t offset) {
    QM_TRY(Bytes b, bytes(data, offset, 4));
    return le32(b.data());
}

// Turns a stop request into an ordinary error with the stop's own status, so callers unwind
// through the same path as for a bad file.
xlsx::Result<void> check(const control::WorkControl& work) {
    if (auto stop = work.check()) return fail(*stop, kStopped);
    return {};
}

xlsx::Result<std::vector<std::uint8_t>> read_stream(cfb::File& file, std::string_view path,
                                                    const control::WorkControl& work) {
    QM_TRY_VOID(check(work));
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto index = file.find(path);
    if (!index) return err(xlsx::Error::from(io::Error::other(std::string(cfb::kMissingEntry))));
    const std::uint64_t length = file.entries()[*index].size;
    // The declared size comes from the file, so it is limited before it decides an allocation.
    if (length > kStreamLimit) return fail(Status::ResourceLimit, kStreamSize);
    auto reader = file.open_stream(*index);
    if (!reader) return err(xlsx::Error::from(reader.error()));
    // Room for one byte more than the entry declares, so that a longer
    // stream shows.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length) + 1);
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so the loop runs until the stream ends or the
    // spare byte is filled.
    while (filled < out.size()) {
        auto got = reader->read(std::span<std::uint8_t>(out).subspan(filled));
        if (!got) return err(xlsx::Error::from(got.error()));
        if (*got == 0) break;
        filled += *got;
    }
    out.resize(filled);
    QM_TRY_VOID(check(work));
    // For a declared size of 100, both 99 and 101 bytes read end up here. The stop test goes
    // first, so a stopped run reports the stop and not damage.
    if (filled != length) return fail(Status::Damaged, kStreamLength);
    return out;
}

// ---------------------------------------------------------------- FIB

xlsx::Result<Fib> Fib::header(Bytes main) {
    // Covers the fields read below offset 0x20; later reads check their own extent.
    if (main.size() < 32) return fail(Status::Damaged, kExtent);
    QM_TRY(std::uint16_t ident, u16_at(main, 0x00));
    if (ident != 0xA5EC) return fail(Status::Unsupported, kSignature);
    QM_TRY(std::uint16_t flags, u16_at(main, 0x0A));
    // Encryption is tested before the key, because an encrypted file can carry a non-zero key and
    // would otherwise be reported as damaged.
    if (flags & 0x0100) return fail(Status::PasswordRequired, kEncrypted);
    QM_TRY(std::uint16_t back, u16_at(main, 0x0C));
    QM_TRY(std::uint32_t key, u32_at(main, 0x0E));
    if (!(flags & 0x1000) || (back != 0x00BF && back != 0x00C1) || key != 0) return fail(Status::Damaged, kFibBase);
    QM_TRY(std::uint16_t next, u16_at(main, 0x08));
    if ((flags & 0x0002) || next != 0) return fail(Status::Unsupported, kAutoText);
    QM_TRY(std::uint16_t csw, u16_at(main, 0x20));
    QM_TRY(std::uint16_t cslw, u16_at(main, 0x3E));
    // These counts are what make the fixed offsets right: 14 words from 0x22 end at 0x3E, and 22
    // double words from 0x40 end at 0x98. With other counts the reads at 0x40, 0x4C and 0x98 would
    // hit different fields.
    if (csw != 14 || cslw != 22) return fail(Status::Damaged, kWordCounts);
    QM_TRY(std::uint16_t pairs, u16_at(main, 0x98));
    if (pairs < 0x5D || pairs > 0xB7) return fail(Status::Unsupported, kVersion);
    Fib fib;
    // A view into the main stream, so the Fib must not outlive that buffer.
    QM_TRY(fib.fc_lcb, bytes(main, 0x9A, std::uint64_t{pairs} * 8));
    const std::uint64_t csw_at = 0x9A + std::uint64_t{pairs} * 8;
    QM_TRY(std::uint16_t csw_new, u16_at(main, csw_at));
    if (csw_new > 5) return fail(Status::Unsupported, kExtension);
    QM_TRY(Bytes csw_words, bytes(main, csw_at + 2, std::uint64_t{csw_new} * 2));
    std::uint16_t version = 0;
    // When the extension has words, its first one replaces the version number at 0x02.
    if (csw_new != 0) {
        QM_TRY(version, u16_at(csw_words, 0));
    } else {
        QM_TRY(version, u16_at(main, 0x02));
    }
    bool known = false;
    bool counted = false;
    // The loop goes on after a match, because a version may be listed with several pairs of counts
    // and any one of them is enough.
    for (const FibVersion& v : kFibVersions) {
        if (v.version != version) continue;
        known = true;
        counted = counted || (v.csw_new == csw_new && v.cb_rg_fc_lcb == pairs);
    }
    if (!known) return fail(Status::Unsupported, kVersion);
    // The pairs start at 0x9A and a two-byte count follows them, hence 0x9C. With 93 pairs and no
    // extension words the FIB ends at 156 + 744 = 900.
    fib.fib_end = 0x9C + 8 * std::uint64_t{pairs} + 2 * std::uint64_t{csw_new};
    QM_TRY(std::uint32_t cb_mac, u32_at(main, 0x40));
    const bool inside = fib.fib_end <= cb_mac && cb_mac <= main.size();
    // Word itself writes known versions with other counts; such a FIB is
    // damaged only when its declared extent does not fit the stream.
    if (!counted) return fail(inside ? Status::Unsupported : Status::Damaged, kVersionCounts);
    if (!inside) return fail(Status::Damaged, kMeaningful);
    fib.cb_mac = cb_mac;
    QM_TRY(std::uint32_t ccp_text, u32_at(main, 0x4C));
    if (ccp_text < 1 || ccp_text > kCharacterLimit) return fail(Status::ResourceLimit, kCharacters);
    fib.ccp_text = ccp_text;
    // This bit decides whether read_body opens 1Table or 0Table.
    fib.table_one = (flags & 0x0200) != 0;
    return fib;
}

// Stricter than header, which accepts files with further stories or fields. With the other stories
// empty, the main story is all the text, so the piece table has to end exactly at ccp_text.
xlsx::Result<Fib> Fib::parse(Bytes main) {
    QM_TRY(Fib fib, header(main));
    // ccpFtn, ccpHdd, ccpAtn, ccpEdn, ccpTxbx, ccpHdrTxbx (ccpMcr is not a story).
    for (std::uint64_t at : {0x50, 0x54, 0x5C, 0x60, 0x64, 0x68}) {
        QM_TRY(std::uint32_t ccp, u32_at(main, at));
        if (ccp != 0) return fail(Status::Unsupported, kStories);
    }
    QM_TRY(auto fields, fib.pair(kFieldPair));
    if (fields.second != 0) return fail(Status::Unsupported, kFields);
    return fib;
}

xlsx::Result<std::pair<std::uint32_t, std::uint32_t>> Fib::pair(std::size_t index) const {
    // Guards the multiplication only. An index past the stored pairs fails in u32_at, because
    // fc_lcb holds just the declared pairs.
    if (index > std::numeric_limits<std::uint64_t>::max() / 8) return fail(Status::Damaged, kOverflow);
    const std::uint64_t at = std::uint64_t{index} * 8;
    QM_TRY(std::uint32_t fc, u32_at(fc_lcb, at));
    QM_TRY(std::uint64_t lcb_at, end_of(at, 4));
    QM_TRY(std::uint32_t lcb, u32_at(fc_lcb, lcb_at));
    return std::make_pair(fc, lcb);
}

xlsx::Result<Bytes> Fib::table(Bytes table_stream, std::size_t index) const {
    QM_TRY(auto located, pair(index));
    // A zero length is an error here, so this suits only tables the file must have. For an
    // optional one, call pair and test the length, as parse does for fields.
    if (located.second == 0) return fail(Status::Damaged, kMissingTable);
    return bytes(table_stream, located.first, located.second);
}

// ---------------------------------------------------------------- pieces

xlsx::Result<Pieces> pieces(Bytes clx, const Fib& fib, const control::WorkControl& work) {
    // Covers the main story alone; the longer overload takes the number of characters to cover
    // from its caller.
    return pieces(clx, fib, fib.ccp_text, work);
}

xlsx::Result<Pieces> pieces(Bytes clx, const Fib& fib, std::uint64_t characters, const control::WorkControl& work) {
    // Reads the property groups first and then the piece table, which must fill the rest of the
    // data exactly. The groups are kept in file order for the later property checks.
    if (clx.size() > kClxLimit) return fail(Status::ResourceLimit, kClxSize);
    if (clx.empty()) return fail(Status::Damaged, kNoPieceTable);
    Pieces out;
    std::uint64_t at = 0;
    for (;;) {
        // Reaching the end here means that no 0x02 marker was found.
        if (at >= clx.size()) return fail(Status::Damaged, kNoPieceTable);
        const std::uint8_t kind = clx[at];
        if (kind == 0x02) break;
        if (kind != 0x01) return fail(Status::Damaged, kNoPieceTable);
        QM_TRY_VOID(check(work));
        if (out.prcs.size() == kPrcLimit) return fail(Status::ResourceLimit, kPrcCount);
        QM_TRY(std::uint16_t size, u16_at(clx, at + 1));
        if (size > kPrcSizeLimit) return fail(Status::Damaged, kPrcSize);
        QM_TRY(Bytes group, bytes(clx, at + 3, size));
        out.prcs.push_back(group);
        // One kind byte and two size bytes come before the group, so a group of 10 bytes at offset
        // 0 puts the next record at 13.
        at += 3 + std::uint64_t{size};
    }

    QM_TRY(std::uint32_t lcb, u32_at(clx, at + 1));
    // n pieces take n + 1 positions of 4 bytes and n descriptors of 8, so 12n + 4 bytes: 16 for
    // one piece, 28 for two. The lower bound is tested first, which keeps lcb - 4 from wrapping.
    if (lcb < 16 || at + 5 + std::uint64_t{lcb} != clx.size() || (lcb - 4) % 12 != 0) {
        return fail(Status::Damaged, kPcdtFraming);
    }
    if (lcb > kPlcPcdLimit) return fail(Status::ResourceLimit, kPieceCount);
    QM_TRY(Bytes plc, bytes(clx, at + 5, lcb));
    const std::uint64_t n = (std::uint64_t{lcb} - 4) / 12;
    QM_TRY(std::uint32_t first, u32_at(plc, 0));
    QM_TRY(std::uint32_t last, u32_at(plc, 4 * n));
    if (first != 0 || last != characters) {
        // The choice affects the message only: when more than the main story was asked for and the
        // main story is covered, the fault lies in the other stories.
        const bool main_covered = first == 0 && last >= fib.ccp_text;
        return fail(Status::Damaged, characters != fib.ccp_text && main_covered ? kStoryCover : kPieceCover);
    }

    out.pieces.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        QM_TRY_VOID(check(work));
        QM_TRY(std::uint32_t cp_start, u32_at(plc, 4 * i));
        QM_TRY(std::uint32_t cp_end, u32_at(plc, 4 * (i + 1)));
        // A piece's end is the next piece's start, read from the same array. Rising positions
        // together with the end test above therefore rule out gaps and overlaps.
        if (cp_start >= cp_end || cp_end > characters) return fail(Status::Damaged, kPieceOrder);
        // Descriptors follow all the positions: with two pieces, the second starts at 4 * 3 + 8 =
        // 20 and ends at 28, the end of the table.
        const std::uint64_t pcd = 4 * (n + 1) + 8 * i;
        QM_TRY(std::uint16_t bits, u16_at(plc, pcd));
        if (bits & 0x0004) return fail(Status::Damaged, kDirtyPiece);
        QM_TRY(std::uint32_t fc_compressed, u32_at(plc, pcd + 2));
        QM_TRY(std::uint16_t prm, u16_at(plc, pcd + 6));
        Piece piece;
        piece.cp_start = cp_start;
        piece.cp_end = cp_end;
        piece.prm = prm;
        piece.no_para_last = (bits & 0x0001) != 0;
        // Bit 30 marks text of one byte a character, whose offset is stored doubled: 0x40001000
        // means byte 0x800. Other pieces store the byte offset directly.
        piece.compressed = (fc_compressed & 0x40000000u) != 0;
        const std::uint64_t fc = fc_compressed & 0x3FFFFFFFu;
        if (piece.compressed) {
            if (fc % 2 != 0) return fail(Status::Damaged, kOddOffset);
            piece.fc = fc / 2;
        } else {
            piece.fc = fc;
        }
        // This local hides the parameter of the same name for the rest of the loop body; the tests
        // above it use the parameter.
        const std::uint64_t characters = std::uint64_t{cp_end} - cp_start;
        const std::uint64_t width = piece.compressed ? 1 : 2;
        if (characters > std::numeric_limits<std::uint64_t>::max() / width) {
            return fail(Status::Damaged, kPieceOverflow);
        }
        const std::uint64_t length = characters * width;
        if (piece.fc > std::numeric_limits<std::uint64_t>::max() - length) {
            return fail(Status::Damaged, kPieceOverflow);
        }
        // Text has to start after the FIB and end within the declared extent, which header has
        // already held to the stream's size.
        if (piece.fc < fib.fib_end || piece.fc + length > fib.cb_mac) return fail(Status::Damaged, kPieceExtent);
        out.pieces.push_back(piece);
    }
    return out;
}

// ---------------------------------------------------------------- section

xlsx::Result<void> section(Bytes section_table, Bytes main, std::uint64_t ccp_text, std::uint64_t fib_end,
                           Budget& budget) {
    const std::uint64_t size = section_table.size();
    // n sections take 4 + 16n bytes, so 20 is one section and 36 is two. A size of 30 is damage,
    // while 36 is well formed but not supported.
    if (size < 20 || size % 16 != 4) return fail(Status::Damaged, kSectionFraming);
    if (size != 20) return fail(Status::Unsupported, kSections);
    QM_TRY(std::uint32_t first, u32_at(section_table, 0));
    QM_TRY(std::uint32_t last, u32_at(section_table, 4));
    // The section may reach past the main story but must cover all of it, and positions with the
    // top bit set are refused.
    if (first != 0 || last < ccp_text || last >= 0x80000000u) return fail(Status::Damaged, kSectionCover);
    QM_TRY(std::uint32_t fc_sepx_bits, u32_at(section_table, 10));
    // All ones: the section keeps the standard section properties, which
    // this reader does not model.
    if (fc_sepx_bits == 0xFFFFFFFFu) return fail(Status::Unsupported, kNegative);
    const auto fc_sepx = static_cast<std::int32_t>(fc_sepx_bits);
    if (fc_sepx < 0) return fail(Status::Damaged, kNegative);
    if (static_cast<std::uint64_t>(fc_sepx) < fib_end) return fail(Status::Damaged, kSectionInFib);
    // read_body passes only the declared extent of the main stream, so this read and the next
    // cannot reach beyond it.
    QM_TRY(std::uint16_t count_bits, u16_at(main, static_cast<std::uint64_t>(fc_sepx)));
    const auto count = static_cast<std::int16_t>(count_bits);
    if (count < 0) return fail(Status::Damaged, kNegative);
    QM_TRY(Bytes list, bytes(main, static_cast<std::uint64_t>(fc_sepx) + 2, static_cast<std::uint64_t>(count)));
    QM_TRY_VOID(budget.group(list.size()));
    std::uint64_t at = 0;
    while (at < list.size()) {
        QM_TRY_VOID(budget.property());
        QM_TRY(std::uint16_t code, u16_at(list, at));
        // Bits 10 to 12 of the code give its class, and a section list may hold only section
        // properties.
        if (((code >> 10) & 7) != kSectionClass) return fail(Status::Unsupported, kSectionMixed);
        const std::uint64_t operand = operand_size(code);
        // Zero means the code alone does not fix the operand's length, so the walk could not find
        // the next property.
        if (operand == 0) return fail(Status::Unsupported, kSectionVariable);
        // Fetched only to prove that the operand lies inside the list; its value is not used.
        QM_TRY(Bytes value, bytes(list, at + 2, operand));
        (void)value;
        at += 2 + operand;
    }
    return {};
}

// ---------------------------------------------------------------- main story

xlsx::Result<void> append_character(Body& body, std::uint32_t c) {
    std::string& text = body.text;
    if (c >= 0x20 && (c < 0x7F || c > 0x9F)) {
        // The width has to agree with what append_utf8 writes, since the limit is tested before
        // the append: 0x2019 takes 3 bytes. A refused character leaves the text as it was.
        const std::size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (text.size() + width > kBodyLimit) return fail(Status::ResourceLimit, kBodySize);
        if (width == 1) {
            text.push_back(static_cast<char>(c));
        } else {
            encoding::append_utf8(text, static_cast<char32_t>(c));
        }
        return {};
    }
    char out = 0;
    // 0x0B and 0x0D both become a newline, but only 0x0D ends a paragraph. The page break stays in
    // the text as a form feed and is counted as well.
    switch (c) {
        case 0x09: out = '\t'; break;
        case 0x0B: out = '\n'; break;
        case 0x0C: out = '\f'; break;
        case 0x0D: out = '\n'; break;
        default: return fail(Status::Unsupported, kSpecialCharacters);
    }
    if (text.size() + 1 > kBodyLimit) return fail(Status::ResourceLimit, kBodySize);
    text.push_back(out);
    // The counts change only after the character is stored, so they agree with the text.
    if (c == 0x0C) body.explicit_page_breaks += 1;
    if (c == 0x0D) body.paragraphs += 1;
    return {};
}

namespace {

bool plain_ascii(std::uint32_t c) { return c >= 0x20 && c < 0x7F; }

// Appends printable ASCII characters at once.
xlsx::Result<void> append_plain(Body& body, const char* text, std::size_t n) {
    // One byte a character is assumed here, so callers pass only what plain_ascii accepted.
    if (body.text.size() + n > kBodyLimit) return fail(Status::ResourceLimit, kBodySize);
    body.text.append(text, n);
    return {};
}

}  // namespace

xlsx::Result<Body> decode(Bytes main, std::span<const Piece> pieces, const control::WorkControl& work) {
    // The pieces are taken in the given order, with runs of plain ASCII copied at once and other
    // characters handled singly. The waiting surrogate and the last character outlive a piece, so
    // text may be split between pieces at any point.
    Body body;
    body.encoding = std::string(kEncoding);
    std::uint64_t expected = 0;
    for (const Piece& piece : pieces) expected += piece.cp_end > piece.cp_start ? piece.cp_end - piece.cp_start : 0;
    // One byte a character is only a first guess, as other characters need more and the string
    // then grows. The cap keeps large positions from reserving too much.
    body.text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, kBodyLimit)));
    std::uint32_t waiting = 0;  // a high surrogate still waiting for its pair, or 0
    std::uint32_t last = 0;     // the last character decoded (0: none yet)
    char ascii[kStopInterval];
    for (const Piece& piece : pieces) {
        const std::uint64_t characters = piece.cp_end > piece.cp_start ? piece.cp_end - piece.cp_start : 0;
        const std::uint64_t width = piece.compressed ? 1 : 2;
        // The ranges are checked again here, so decode does not depend on how its pieces were
        // made.
        if (characters > std::numeric_limits<std::uint64_t>::max() / width) return fail(Status::Damaged, kOverflow);
        QM_TRY(std::uint64_t end, end_of(piece.fc, characters * width));
        if (end > main.size()) return fail(Status::Damaged, kExtent);
        const std::uint8_t* p = main.data() + piece.fc;
        const std::size_t length = static_cast<std::size_t>(characters * width);

        if (piece.compressed) {
            // A waiting high surrogate needs a 16-bit unit next, which a piece of single bytes
            // cannot supply.
            if (waiting != 0) return fail(Status::Damaged, kSurrogateCrossing);
            // A stop test before bytes 0, 1024, 2048 ...
            for (std::size_t chunk = 0; chunk < length; chunk += kStopInterval) {
                QM_TRY_VOID(check(work));
                const std::size_t stop = std::min(length, chunk + kStopInterval);
                for (std::size_t i = chunk; i < stop;) {
                    std::size_t j = i;
                    while (j < stop && plain_ascii(p[j])) ++j;
                    if (j > i) {
                        QM_TRY_VOID(append_plain(body, reinterpret_cast<const char*>(p + i), j - i));
                        // last has to follow the fast path too, because the final check depends on
                        // it.
                        last = p[j - 1];
                        i = j;
                        continue;
                    }
                    const std::uint8_t b = p[i++];
                    // A piece flagged as holding no paragraph mark contradicts itself when one
                    // turns up.
                    if (b == 0x0D && piece.no_para_last) return fail(Status::Damaged, kNoParagraphMark);
                    const std::uint32_t c = compressed_character(b);
                    QM_TRY_VOID(append_character(body, c));
                    last = c;
                }
            }
            continue;
        }

        const std::size_t units = length / 2;  // an odd trailing byte is ignored
        // A stop test at the piece's start and before units 1024, 2048 ...
        for (std::size_t chunk = 0; chunk < units; chunk += kStopInterval) {
            QM_TRY_VOID(check(work));
            const std::size_t stop = std::min(units, chunk + kStopInterval);
            for (std::size_t i = chunk; i < stop;) {
                // The fast path is closed while a surrogate waits; otherwise a plain letter after
                // it would be copied and the broken pair missed. A chunk has at most kStopInterval
                // units, so the ascii buffer cannot overflow.
                if (waiting == 0) {
                    std::size_t n = 0;
                    for (; i < stop && plain_ascii(le16(p + 2 * i)); ++i) ascii[n++] = static_cast<char>(p[2 * i]);
                    if (n > 0) {
                        QM_TRY_VOID(append_plain(body, ascii, n));
                        last = static_cast<std::uint8_t>(ascii[n - 1]);
                        continue;
                    }
                }
                const std::uint32_t u = le16(p + 2 * i++);
                std::uint32_t c = u;
                if (waiting != 0) {
                    if (is_high(u)) return fail(Status::Damaged, kUnpaired);
                    if (!is_low(u)) return err(xlsx::damaged(fmt::format(fmt::runtime(kSurrogateFound), waiting)));
                    // Each half carries 10 bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    c = 0x10000 + ((waiting - 0xD800) << 10) + (u - 0xDC00);
                    waiting = 0;
                } else if (is_high(u)) {
                    // Nothing is written yet; the second half may come in the next chunk or in the
                    // next 16-bit piece.
                    waiting = u;
                    continue;
                } else if (is_low(u)) {
                    return err(xlsx::damaged(fmt::format(fmt::runtime(kSurrogateFound), u)));
                }
                if (c == 0x0D && piece.no_para_last) return fail(Status::Damaged, kNoParagraphMark);
                QM_TRY_VOID(append_character(body, c));
                last = c;
            }
        }
    }
    if (waiting != 0) return fail(Status::Damaged, kUnpaired);
    // The text must end in a paragraph mark. Pieces without any characters fail here too, as last
    // is still 0.
    if (last != 0x0D) return fail(Status::Damaged, kNoFinalMark);
    return body;
}

// ---------------------------------------------------------------- entry

xlsx::Error open_failure(const cfb::OpenFailure& failure) {
    const std::string& leading = failure.leading;
    // The container could not be opened, but its first bytes may still show an earlier format,
    // which is reported as unsupported instead of as a container fault. Fewer than two bytes
    // cannot be tested.
    if (leading.size() >= 2) {
        const std::uint16_t magic = le16(reinterpret_cast<const std::uint8_t*>(leading.data()));
        if (magic == 0xA59B || magic == 0xA5DB) return xlsx::Error{Status::Unsupported, std::string(kEarlierWord)};
    }
    return xlsx::Error::from(failure);
}

namespace {

// The pre-order walk of every directory entry: the stop test and the entry
// count at each, one set of root names ignoring ASCII case.
xlsx::Result<void> admit(const cfb::File& file, const control::WorkControl& work) {
    const auto& entries = file.entries();
    std::set<std::u16string> root_names;
    std::vector<std::size_t> stack{0};
    std::uint64_t seen = 0;
    while (!stack.empty()) {
        const std::size_t at = stack.back();
        stack.pop_back();
        QM_TRY_VOID(check(work));
        // Tested before counting, so exactly kDirectoryLimit entries pass. The limit also ends the
        // walk if child links were to form a loop.
        if (seen == kDirectoryLimit) return fail(Status::ResourceLimit, kDirectory);
        ++seen;
        const cfb::Entry& entry = entries[at];
        // Children are pushed in reverse so that the first one is popped first.
        for (auto child = entry.children.rbegin(); child != entry.children.rend(); ++child) stack.push_back(*child);
        // Only direct children of the root are compared by name; deeper entries may share names.
        if (entry.parent && *entry.parent == 0) {
            std::u16string name = entry.name_utf16;
            for (char16_t& unit : name) {
                if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
            }
            if (!root_names.insert(std::move(name)).second) return fail(Status::Damaged, kDuplicateRoot);
        }
    }
    // The names were lowered when stored, so the texts compared here have to be lower case.
    if (root_names.count(u"encryptedpackage") || root_names.count(u"encryptioninfo")) {
        return fail(Status::PasswordRequired, kEncryptedPackage);
    }
    return {};
}

}  // namespace

// The order matters: each step uses offsets or tables that an earlier one has checked, and the
// first failure ends the read with no partial text.
xlsx::Result<Body> read_body(const std::filesystem::path& path, const control::WorkControl& work) {
    QM_TRY_VOID(check(work));
    auto opened = files::open_regular(path);
    if (!opened) return fail(Status::Inaccessible, opened.error().text());
    auto metadata = files::fstat_fd(opened->fd.get());
    if (!metadata) return err(xlsx::damaged(metadata.error()));
    // The size is taken from the open descriptor, so it belongs to the very file that is read
    // afterwards, and it is tested before the container is parsed.
    if (static_cast<std::uint64_t>(metadata->st_size) > kFileLimit) return fail(Status::ResourceLimit, kFileSize);

    auto input = std::make_unique<compound::Input>(std::move(opened->fd), work, kInputLabel, compound::kReadBudget,
                                                   compound::kWorkBudget);
    auto compound_file = cfb::File::open_checked(std::move(input), cfb::Mode::Strict);
    if (!compound_file) return err(open_failure(compound_file.error()));
    cfb::File& file = *compound_file;
    QM_TRY_VOID(admit(file, work));

    // This buffer and the table stream below stay alive to the end of the function, because the
    // FIB, the property groups and the tables are views into them.
    QM_TRY(const std::vector<std::uint8_t> main_stream, read_stream(file, "/WordDocument", work));
    const Bytes main(main_stream);
    QM_TRY(const Fib fib, Fib::parse(main));
    const std::string_view table_path = fib.table_one ? "/1Table" : "/0Table";
    QM_TRY(const std::vector<std::uint8_t> table_stream, read_stream(file, table_path, work));
    const Bytes table(table_stream);

    QM_TRY(Bytes clx, fib.table(table, kClxPair));
    QM_TRY(const Pieces text, pieces(clx, fib, work));
    // One budget is passed through the section, style, piece and formatting checks, so their
    // charges add up over the whole file.
    Budget budget(work);
    QM_TRY(Bytes sections, fib.table(table, kSectionPair));
    // Taking the first cb_mac bytes is valid because header refused any extent larger than the
    // stream.
    QM_TRY_VOID(section(sections, main.first(static_cast<std::size_t>(fib.cb_mac)), fib.ccp_text, fib.fib_end, budget));
    QM_TRY(Bytes font_table, fib.table(table, kFontPair));
    // The character sets come first because the styles take them over.
    QM_TRY(std::vector<std::uint8_t> charsets, fonts(font_table, work));
    QM_TRY(Bytes stylesheet, fib.table(table, kStylesheetPair));
    QM_TRY(const Styles styles, Styles::parse_header(stylesheet, std::move(charsets), work, false));
    // The default paragraph font is proved where the sheet defines it; an
    // empty slot matters only to a run that applies it.
    if (styles.find(kDefaultParagraphFont)) QM_TRY_VOID(styles.validate(kDefaultParagraphFont, kCharacterStyle, budget));
    // Every piece is checked against the property groups and styles, including pieces that share a
    // group.
    for (const Piece& piece : text.pieces) QM_TRY_VOID(piece_properties(piece, text.prcs, styles, budget));
    QM_TRY(Bytes characters, fib.table(table, kCharacterBinPair));
    QM_TRY_VOID(formatting(characters, main, fib.cb_mac, text.pieces, styles, budget, Formatting::Character));
    QM_TRY(Bytes paragraphs, fib.table(table, kParagraphBinPair));
    QM_TRY_VOID(formatting(paragraphs, main, fib.cb_mac, text.pieces, styles, budget, Formatting::Paragraph));
    // Decoding comes last, after every check on formatting has passed.
    return decode(main, text.pieces, work);
}

}  // namespace quillmere::office::doc
