/*
 * Turns a document plan into the bytes of a WordDocument stream and a table stream, then packs
 * both into a compound file. build_doc reserves zeroed room for the FIB, appends text, section
 * properties and formatting pages behind it, and collects the offsets as it goes. Those offsets
 * feed the section table, bin tables and CLX of the table stream, so the main stream has to be
 * laid out first. The FIB is filled in last, once the place and length of the structures it points
 * to are known. The helpers before build_doc each return the bytes of one structure and share no
 * state.
 */
#include "support/doc_writer.h"

#include <algorithm>
#include <cstdlib>

#include "doc.h"
#include "support/byte_order.h"

namespace quillmere::testing {
namespace {

// The counts a version needs (the Word 2007 counts for another version).
office::doc::FibVersion counts_of(std::uint16_t version) {
    for (const auto& v : office::doc::kFibVersions) {
        if (v.version == version) return v;
    }
    return {version, 5, 0xB7};
}

void append_units(std::string& out, std::u16string_view units) {
    for (char16_t u : units) append_le(out, u, 2);
}

void pad_to(std::string& out, std::size_t multiple) {
    while (out.size() % multiple != 0) out.push_back('\0');
}

// Default paragraph runs: one per paragraph mark, the last up to the end.
std::vector<DocRun> paragraph_runs(const std::vector<DocPiece>& pieces) {
    // Run lengths are bytes, not characters, and `pending` carries over from piece to piece, so a
    // paragraph may start in a compressed piece and end in a UTF-16 one. "a\rb" gives runs of 2
    // and 1 bytes. The two zero bytes of each run are style index 0.
    std::vector<DocRun> runs;
    std::uint64_t pending = 0;
    for (const DocPiece& piece : pieces) {
        const std::size_t width = piece.compressed ? 1 : 2;
        for (std::size_t i = 0; i + width <= piece.bytes.size(); i += width) {
            pending += width;
            const bool mark = piece.compressed ? piece.bytes[i] == '\r' : load_le16(piece.bytes, i) == 0x000D;
            if (mark) {
                runs.push_back({pending, std::string(2, '\0')});
                pending = 0;
            }
        }
    }
    // Text without a closing mark still needs a run up to its end, and empty text gets one run of
    // zero bytes so that the list is never empty.
    if (pending != 0 || runs.empty()) runs.push_back({pending, std::string(2, '\0')});
    return runs;
}

}  // namespace

DocPiece DocPiece::text(std::string_view compressed_bytes, std::uint16_t prm) {
    return DocPiece{std::string(compressed_bytes), true, prm, false};
}

DocPiece DocPiece::utf16(std::u16string_view units, std::uint16_t prm) {
    DocPiece piece{std::string(), false, prm, false};
    append_units(piece.bytes, units);
    return piece;
}

DocStyle DocStyle::paragraph(std::uint16_t index, std::string papx, std::string chpx, std::uint16_t base) {
    DocStyle style;
    style.kind = 1;
    style.base = base;
    style.name = u"Paragraph";
    std::string group;
    append_le(group, index, 2);
    // The order matters: a paragraph style stores its paragraph group, led by the style index,
    // before its character group.
    style.groups = {group + papx, std::move(chpx)};
    return style;
}

DocStyle DocStyle::character(std::string chpx, std::uint16_t base) {
    DocStyle style;
    style.kind = 2;
    style.base = base;
    style.name = u"Character";
    style.groups = {std::move(chpx)};
    return style;
}

std::vector<std::optional<DocStyle>> DocStylesheet::default_styles() {
    // Unset slots stay in the list because a style's index is its position. doc_stylesheet writes
    // them as a size of zero.
    std::vector<std::optional<DocStyle>> styles(15);
    styles[0] = DocStyle::paragraph(0);
    styles[0]->name = u"Normal";
    styles[10] = DocStyle::character();
    styles[10]->name = u"Default Paragraph Font";
    return styles;
}

// ---------------------------------------------------------------- structures

std::string sprm(std::uint16_t code, std::string_view operand) {
    std::string out;
    append_le(out, code, 2);
    out.append(operand);
    return out;
}

std::string sprm8(std::uint16_t code, std::uint8_t value) { return sprm(code, std::string(1, static_cast<char>(value))); }

std::string sprm16(std::uint16_t code, std::uint16_t value) {
    std::string operand;
    append_le(operand, value, 2);
    return sprm(code, operand);
}

std::string doc_ffn(const DocFont& font) {
    // 39 is the fixed part without the leading size byte. That byte counts everything after
    // itself, so both names with their terminators may take at most 108 units: 39 + 2 * 108 = 255.
    // "Arial" alone gives 39 + 12 = 51.
    std::string ffn(39, '\0');
    ffn[0] = 0x26;  // TrueType, variable pitch, roman
    store_le(ffn, 1, 400, 2);
    ffn[3] = static_cast<char>(font.charset);
    // Index, in UTF-16 units from the start of the names, where the alternate name begins: past
    // the name and its terminator, so 6 after "Arial". Zero means there is none.
    ffn[4] = static_cast<char>(font.alternate.empty() ? 0 : font.name.size() + 1);
    append_units(ffn, font.name);
    append_le(ffn, 0, 2);
    if (!font.alternate.empty()) {
        append_units(ffn, font.alternate);
        append_le(ffn, 0, 2);
    }
    return std::string(1, static_cast<char>(ffn.size())) + ffn;
}

std::string doc_fonts(const std::vector<DocFont>& fonts) {
    std::string out;
    append_le(out, fonts.size(), 2);
    append_le(out, 0, 2);
    for (const DocFont& font : fonts) out += doc_ffn(font);
    return out;
}

std::string doc_style(const DocStyle& style, std::uint16_t base_size) {
    std::string out(base_size, '\0');
    const std::uint16_t cupx = style.cupx.value_or(static_cast<std::uint16_t>(style.groups.size()));
    // The low four bits hold the kind and the upper twelve the base style: a paragraph style based
    // on nothing (0x0FFF) gives 0xFFF1. The next word packs the group count the same way.
    store_le(out, 2, static_cast<std::uint16_t>(style.kind | (style.base << 4)), 2);
    store_le(out, 4, static_cast<std::uint16_t>(cupx | (0x0FFF << 4)), 2);
    // These fields exist in the 18-byte base alone, so `has_original` has no effect with a base of
    // 10.
    if (base_size >= 18 && style.has_original) store_le(out, 10, 0x1000 | 0x0FFF, 2);
    else if (base_size >= 18) store_le(out, 10, 0x0FFF, 2);
    append_le(out, style.name.size(), 2);
    append_units(out, style.name);
    append_le(out, style.terminator, 2);
    for (const std::string& group : style.groups) {
        // The size leaves out the padding byte, which is there to start the next group on an even
        // offset.
        append_le(out, group.size(), 2);
        out += group;
        if (group.size() % 2 != 0) out.push_back('\0');
    }
    out += style.trailing;
    // Set last because it covers the whole record, trailing bytes included. Normal from the
    // default styles gives 10 + 2 + 12 + 2 for base and name, then 4 and 2 for its groups: 32.
    store_le(out, 6, out.size(), 2);  // bchUpe
    return out;
}

std::string doc_stylesheet(const DocStylesheet& s) {
    std::string stshi;
    append_le(stshi, s.cstd.value_or(static_cast<std::uint16_t>(s.styles.size())), 2);
    append_le(stshi, s.base_size, 2);
    append_le(stshi, s.flags, 2);
    append_le(stshi, s.latent.size(), 2);  // stiMaxWhenSaved
    append_le(stshi, s.fixed_max, 2);
    append_le(stshi, 0, 2);                // nVerBuiltInNamesWhenSaved
    // With three fonts the header is nine words, the 18 bytes of the smallest layout. The larger
    // layouts append to it, and its size is measured afterwards, not taken from `layout`.
    for (int i = 0; i < 3; ++i) append_le(stshi, s.fonts[static_cast<std::size_t>(i)], 2);
    if (s.layout >= 20) append_le(stshi, s.fonts[3], 2);
    if (s.layout >= 22) {
        append_le(stshi, s.cb_lsd, 2);
        for (std::uint32_t entry : s.latent) append_le(stshi, entry, 4);
        if (s.standard) {
            append_le(stshi, s.standard->first.size(), 4);
            stshi += s.standard->first;
            append_le(stshi, s.standard->second.size(), 4);
            stshi += s.standard->second;
        }
    }
    std::string out;
    append_le(out, stshi.size(), 2);
    out += stshi;
    for (const auto& style : s.styles) {
        if (!style) {
            append_le(out, 0, 2);
            continue;
        }
        const std::string std_bytes = doc_style(*style, s.base_size);
        append_le(out, std_bytes.size(), 2);
        out += std_bytes;
    }
    return out;
}

std::string doc_pcd(std::uint32_t fc_compressed, std::uint16_t prm, std::uint16_t bits) {
    std::string out;
    append_le(out, bits, 2);
    append_le(out, fc_compressed, 4);
    append_le(out, prm, 2);
    return out;
}

std::string doc_clx(const std::vector<std::string>& prcs, const std::vector<std::uint32_t>& cps,
                    const std::vector<std::string>& pcds) {
    // Property groups carry a two-byte size, the piece table a four-byte one. `cps` must have one
    // entry more than `pcds`, as a reader derives the piece count n from the size 4 * (n + 1) + 8
    // * n: 16 bytes for one piece.
    std::string out;
    for (const std::string& prc : prcs) {
        out.push_back('\x01');
        append_le(out, prc.size(), 2);
        out += prc;
    }
    std::string plc;
    for (std::uint32_t cp : cps) append_le(plc, cp, 4);
    for (const std::string& pcd : pcds) plc += pcd;
    out.push_back('\x02');
    append_le(out, plc.size(), 4);
    return out + plc;
}

DocPages doc_pages(const std::vector<DocRun>& runs, std::uint64_t start, bool paragraph) {
    // A page fills from both ends: offsets and descriptors grow up from byte 0, property bytes
    // grow down from byte 511, which holds the run count. The limits follow from that: 29
    // paragraph runs need 4 * 30 + 29 * 13 = 497 bytes while 30 need 514, and 101 character runs
    // need 509 while 102 need 514.
    const std::size_t descriptor = paragraph ? 13 : 1;
    const std::size_t max_runs = paragraph ? 29 : 101;
    DocPages out;
    out.boundaries.push_back(static_cast<std::uint32_t>(start));
    std::uint64_t fc = start;
    std::size_t next = 0;
    while (next < runs.size()) {
        std::string page(512, '\0');
        std::vector<std::pair<std::string, std::size_t>> stored;  // property bytes -> offset
        std::size_t top = 511;
        std::vector<std::uint8_t> descriptors;
        std::vector<std::uint64_t> ends;
        while (next < runs.size() && descriptors.size() < max_runs) {
            const DocRun& run = runs[next];
            std::string prop;
            if (!run.grpprl.empty()) {
                if (!paragraph) {
                    prop = std::string(1, static_cast<char>(run.grpprl.size())) + run.grpprl;
                } else if (run.grpprl.size() % 2 != 0) {
                    // The count is in two-byte words and includes the count byte itself, which
                    // suits odd lists: 3 bytes of properties get the count 2, 4 bytes in all.
                    prop = std::string(1, static_cast<char>((run.grpprl.size() + 1) / 2)) + run.grpprl;
                } else {
                    // An even list cannot be expressed that way, so a zero byte comes first and
                    // the next byte counts the words of the list alone. The default two-byte list
                    // becomes 0, 1, 0, 0.
                    prop = std::string(1, '\0') + std::string(1, static_cast<char>(run.grpprl.size() / 2)) + run.grpprl;
                }
            }
            std::size_t at = 0;  // 0: no properties
            std::size_t new_top = top;
            bool store = false;
            if (!prop.empty()) {
                // Runs with equal properties share one stored copy within a page, so a repeated
                // list costs its run an offset and a descriptor but no property space.
                auto same = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.first == prop; });
                if (same != stored.end()) {
                    at = same->second;
                } else {
                    // Tested before the subtraction, which would wrap around in unsigned
                    // arithmetic.
                    if (prop.size() > top) break;
                    // Rounded down to an even offset because the descriptor keeps half of it in
                    // one byte. The first 4-byte property goes to 507 rounded to 506, stored as
                    // 253.
                    new_top = at = (top - prop.size()) & ~std::size_t{1};
                    store = true;
                }
            }
            const std::size_t k = descriptors.size() + 1;
            // Nothing has been changed for this run yet, so leaving the loop here lets the next
            // page take it from the start.
            if (4 * (k + 1) + k * descriptor > new_top) break;
            if (store) {
                page.replace(at, prop.size(), prop);
                stored.emplace_back(prop, at);
                top = new_top;
            }
            descriptors.push_back(static_cast<std::uint8_t>(at / 2));
            fc += run.bytes;
            ends.push_back(fc);
            ++next;
        }
        // Without this stop, a run too large for an empty page would keep the outer loop going
        // forever.
        if (descriptors.empty()) std::abort();  // a run that fits no page
        const std::size_t crun = descriptors.size();
        store_le(page, 0, out.boundaries.back(), 4);
        for (std::size_t j = 0; j < crun; ++j) store_le(page, 4 * (j + 1), ends[j], 4);
        // For paragraph pages this sets the first of the 13 descriptor bytes; the other twelve
        // stay zero.
        for (std::size_t j = 0; j < crun; ++j) page[4 * (crun + 1) + descriptor * j] = static_cast<char>(descriptors[j]);
        page[511] = static_cast<char>(crun);
        out.bytes += page;
        out.boundaries.push_back(static_cast<std::uint32_t>(fc));
    }
    return out;
}

std::string doc_bin_table(const std::vector<std::uint32_t>& boundaries, std::uint32_t first_page) {
    // Pages are numbered consecutively, so the caller must place them back to back in the main
    // stream. One page gives two offsets and one number, 12 bytes.
    std::string out;
    for (std::uint32_t b : boundaries) append_le(out, b, 4);
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) append_le(out, first_page + i, 4);
    return out;
}

// ---------------------------------------------------------------- document

DocImage build_doc(const DocPlan& plan) {
    DocImage image;
    image.table_one = plan.table_one;
    const office::doc::FibVersion counts = counts_of(plan.fib.version);
    const std::uint16_t pairs = plan.fib.cb_rg_fc_lcb.value_or(counts.cb_rg_fc_lcb);
    const std::uint16_t csw_new = plan.fib.csw_new.value_or(counts.csw_new);
    // The fixed part up to the pair count, the pairs, the word with the count of new words, and
    // those words. With 0xB7 pairs and 5 new words: 156 + 1464 + 10 = 1630, where the text then
    // starts.
    image.fib_end = 0x9C + 8 * std::size_t{pairs} + 2 * std::size_t{csw_new};

    // Main stream: FIB, text, section properties, formatting pages.
    std::string& main = image.main;
    main.assign(image.fib_end, '\0');
    image.text_start = main.size();
    std::vector<std::uint32_t> cps{0};
    std::vector<std::string> pcds;
    for (const DocPiece& piece : plan.pieces) {
        const auto at = static_cast<std::uint32_t>(main.size());
        main += piece.bytes;
        // Positions count characters whatever the storage width: "Hello\r" followed by a five-unit
        // UTF-16 piece gives 0, 6, 11.
        cps.push_back(cps.back() + piece.characters());
        // A compressed piece stores twice its offset with bit 30 set, so text at 1630 becomes
        // 0x40000CBC. A UTF-16 piece stores its offset as it is.
        pcds.push_back(doc_pcd(piece.compressed ? (at * 2) | 0x40000000u : at, piece.prm,
                               piece.no_para_last ? 1 : 0));
    }
    image.text_end = main.size();
    const std::uint32_t ccp = cps.back();
    for (const std::string& list : plan.sections) {
        pad_to(main, 2);
        image.sepx.push_back(main.size());
        append_le(main, list.size(), 2);
        main += list;
    }
    // Formatting pages are located by page number, the offset divided by 512, so they must start
    // on a page boundary. The character pages are whole pages, which keeps the paragraph pages
    // aligned too.
    pad_to(main, 512);
    const auto chpx_runs = plan.chpx.value_or([&] {
        std::vector<DocRun> runs;
        for (const DocPiece& piece : plan.pieces) runs.push_back({piece.bytes.size(), ""});
        return runs;
    }());
    const auto papx_runs = plan.papx.value_or(paragraph_runs(plan.pieces));
    const DocPages chpx = doc_pages(chpx_runs, image.text_start, false);
    const auto chpx_first = static_cast<std::uint32_t>(main.size() / 512);
    // Offsets are taken before the pages are appended, while the stream's size is still the start
    // of the first page.
    for (std::size_t i = 0; i < chpx.bytes.size(); i += 512) image.chpx_pages.push_back(main.size() + i);
    main += chpx.bytes;
    const DocPages papx = doc_pages(papx_runs, image.text_start, true);
    const auto papx_first = static_cast<std::uint32_t>(main.size() / 512);
    for (std::size_t i = 0; i < papx.bytes.size(); i += 512) image.papx_pages.push_back(main.size() + i);
    main += papx.bytes;

    // Table stream.
    std::map<std::size_t, std::string> tables;
    tables[1] = doc_stylesheet(plan.stylesheet);
    tables[15] = doc_fonts(plan.fonts);
    std::string sed;
    const std::size_t sections = plan.sections.size();
    // Sections split the characters evenly, rounding down: 11 characters in two sections give 0,
    // 5, 11. Without sections a single position 0 is written, which also avoids dividing by zero.
    for (std::size_t i = 0; i <= sections; ++i) append_le(sed, sections ? ccp * i / sections : 0, 4);
    for (std::size_t i = 0; i < sections; ++i) {
        append_le(sed, 0, 2);
        append_le(sed, image.sepx[i], 4);
        append_le(sed, 0, 2);
        append_le(sed, 0xFFFFFFFF, 4);
    }
    tables[6] = sed;
    tables[12] = doc_bin_table(chpx.boundaries, chpx_first);
    tables[13] = doc_bin_table(papx.boundaries, papx_first);
    tables[33] = doc_clx(plan.prcs, cps, pcds);
    // Replaces a built structure whole or adds one at a new index. This has to precede the next
    // loop, which fixes offsets and lengths and lays the structures out in index order.
    for (const auto& [index, bytes] : plan.tables) tables[index] = bytes;
    for (const auto& [index, bytes] : tables) {
        image.pairs[index] = {static_cast<std::uint32_t>(image.table.size()), static_cast<std::uint32_t>(bytes.size())};
        image.table += bytes;
    }
    // Applied last so that a plan can state a location or length that differs from the bytes in
    // the stream.
    for (const auto& [index, pair] : plan.fib.pairs) image.pairs[index] = pair;

    // The FIB.
    const DocFib& f = plan.fib;
    store_le(main, 0x00, f.ident, 2);
    // A FIB with new words keeps 0x00C1 here and states its real version in the first of those
    // words.
    store_le(main, 0x02, f.nfib.value_or(csw_new == 0 ? f.version : 0x00C1), 2);
    store_le(main, 0x08, f.pn_next, 2);
    store_le(main, 0x0A, f.flags.value_or(static_cast<std::uint16_t>(0x1000 | (plan.table_one ? 0x0200 : 0))), 2);
    store_le(main, 0x0C, f.nfib_back, 2);
    store_le(main, 0x0E, f.lkey, 4);
    // fcMin and fcMac of earlier versions: ignored by readers of this format,
    // still read by some extractors.
    store_le(main, 0x18, image.text_start, 4);
    store_le(main, 0x1C, image.text_end, 4);
    store_le(main, 0x20, f.csw, 2);
    store_le(main, 0x3E, f.cslw, 2);
    store_le(main, 0x40, f.cb_mac.value_or(static_cast<std::uint32_t>(main.size())), 4);
    // The default counts the characters of all pieces, so a plan whose pieces also hold further
    // stories must set `ccp_text` itself.
    store_le(main, 0x4C, f.ccp_text.value_or(ccp), 4);
    for (std::size_t i = 0; i < f.stories.size(); ++i) store_le(main, 0x50 + 4 * i, f.stories[i], 4);
    store_le(main, 0x98, pairs, 2);
    for (const auto& [index, pair] : image.pairs) {
        // A pair past the count would overwrite the words after the pairs or the text. Its bytes
        // stay in the table stream, but the FIB does not point to them.
        if (index >= pairs) continue;
        store_le(main, 0x9A + 8 * index, pair.first, 4);
        store_le(main, 0x9A + 8 * index + 4, pair.second, 4);
    }
    const std::size_t csw_at = 0x9A + 8 * std::size_t{pairs};
    store_le(main, csw_at, csw_new, 2);
    // With no new words this position is already the first byte of the text.
    if (csw_new != 0) store_le(main, csw_at + 2, f.version, 2);
    return image;
}

std::string DocImage::file(const std::vector<CfbNode>& extra) const {
    // The streams are read at the time of the call, so patches made to the image before it end up
    // in the file. The table stream's name comes from `table_one`, not from the flag in the FIB.
    CfbNode root = CfbNode::root();
    root.add_stream("WordDocument", main);
    root.add_stream(table_one ? "1Table" : "0Table", table);
    for (const CfbNode& node : extra) root.children.push_back(node);
    return CfbWriter(root).build();
}

}  // namespace quillmere::testing
