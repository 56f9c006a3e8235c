/*
 * Turns a tree of storages and streams into the bytes of a compound file in two stages. `layout`
 * flattens the tree into directory entries, gives every table and stream its sectors and records
 * the result in a `CfbImage`. `serialize` then writes the image's tables into copies of its
 * sectors and puts the header in front. It takes the image's fields as they stand, so a change
 * made between the two stages reaches the output.
 */
#include "support/cfb_writer.h"

#include "support/byte_order.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace quillmere::testing {

namespace {

// These overwrite in place, so the sector or header string must already have its full size.
void put16(std::string& out, std::size_t at, std::uint32_t v) { store_le(out, at, v, 2); }
void put32(std::string& out, std::size_t at, std::uint32_t v) { store_le(out, at, v, 4); }
void put64(std::string& out, std::size_t at, std::uint64_t v) { store_le(out, at, v, 8); }

// Rounds up: 65 bytes need two 64-byte units, and 0 bytes need none. The sum must not overflow.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Folds ASCII letters only; other characters are compared as they are.
char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

}  // namespace

std::u16string cfb_name(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        std::uint32_t cp = b(i);
        std::size_t n = 1;
        // A lead byte too close to the end of the text falls through to the shorter forms, and at
        // last becomes a unit of its own. `n` is at least 1, so the loop moves on.
        if (cp >= 0xF0 && i + 3 < s.size()) {
            cp = ((cp & 7) << 18) | ((b(i + 1) & 63) << 12) | ((b(i + 2) & 63) << 6) | (b(i + 3) & 63);
            n = 4;
        } else if (cp >= 0xE0 && i + 2 < s.size()) {
            cp = ((cp & 15) << 12) | ((b(i + 1) & 63) << 6) | (b(i + 2) & 63);
            n = 3;
        } else if (cp >= 0xC0 && i + 1 < s.size()) {
            cp = ((cp & 31) << 6) | (b(i + 1) & 63);
            n = 2;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

// Shorter names come first, whatever their letters, so "Z" sorts before "AA"; case is ignored. The
// format orders siblings this way, and a reader that searches the tree depends on it. Names that
// differ only in case count as equal.
bool cfb_name_less(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = upper(a[i]), y = upper(b[i]);
        if (x != y) return x < y;
    }
    return false;
}

CfbNode CfbNode::root() {
    CfbNode n;
    n.name = u"Root Entry";
    n.type = cfb::kTypeRoot;
    return n;
}

CfbNode CfbNode::stream(std::string_view name, std::string data) {
    CfbNode n;
    n.name = cfb_name(name);
    n.type = cfb::kTypeStream;
    n.data = std::move(data);
    return n;
}

CfbNode CfbNode::storage(std::string_view name) {
    CfbNode n;
    n.name = cfb_name(name);
    n.type = cfb::kTypeStorage;
    return n;
}

// The reference points into `children`, so adding another child to the same node may invalidate
// it.
CfbNode& CfbNode::add_stream(std::string_view name, std::string data) {
    children.push_back(stream(name, std::move(data)));
    return children.back();
}

CfbNode& CfbNode::add_storage(std::string_view name) {
    children.push_back(storage(name));
    return children.back();
}

// Follows the FAT from `start` and returns the sectors in order. It ends at a special value such
// as end-of-chain or at an id outside the table. `limit` stops a chain that loops back on itself.
std::vector<std::uint32_t> CfbImage::chain(std::uint32_t start, std::size_t limit) const {
    std::vector<std::uint32_t> out;
    std::uint32_t s = start;
    while (s <= cfb::kMaxRegSect && s < fat.size() && out.size() < limit) {
        out.push_back(s);
        s = fat[s];
    }
    return out;
}

// The new sector is zeroed and its FAT entry stays free until the caller links it. `serialize`
// writes just the entries that fit the sectors in `fat_locations`, so a table grown past them also
// needs another FAT sector there.
std::uint32_t CfbImage::add_sector() {
    sectors.emplace_back(sector_size, '\0');
    auto id = static_cast<std::uint32_t>(sectors.size() - 1);
    if (fat.size() <= id) fat.resize(id + 1, cfb::kFreeSect);
    return id;
}

namespace {

// An element's index in the vector is its directory id. `node` points into the writer's tree and
// is used later to reach the stream's data.
struct Flat {
    const CfbNode* node;
    CfbDirEntry entry;
};

// Adds `node`'s children to `flat` as a balanced tree and returns the id of
// the tree's root (kNoStream when there are none).
std::uint32_t add_children(const CfbNode& node, std::vector<Flat>& flat) {
    // Pointers are sorted, so the caller's tree keeps its own order and no stream data is copied.
    std::vector<const CfbNode*> kids;
    for (const CfbNode& c : node.children) kids.push_back(&c);
    std::sort(kids.begin(), kids.end(), [](const CfbNode* a, const CfbNode* b) { return cfb_name_less(a->name, b->name); });
    std::vector<std::uint32_t> ids;
    for (const CfbNode* c : kids) {
        // The id is the slot about to be filled. All siblings are added before any of their
        // children, so they get consecutive ids in sorted order.
        ids.push_back(static_cast<std::uint32_t>(flat.size()));
        Flat f{c, {}};
        f.entry.name = c->name;
        f.entry.type = c->type;
        f.entry.clsid = c->clsid;
        f.entry.state_bits = c->state_bits;
        flat.push_back(f);
    }
    struct Builder {
        std::vector<Flat>& flat;
        const std::vector<std::uint32_t>& ids;
        // Makes the middle of the half-open range [lo, hi) the parent of both halves, which keeps
        // the sorted order for a search. Ids 1, 2, 3 give 2 at the top with 1 and 3 below it; with
        // two ids the second is on top and has no right child.
        std::uint32_t build(std::size_t lo, std::size_t hi) {
            if (lo >= hi) return cfb::kNoStream;
            std::size_t mid = lo + (hi - lo) / 2;
            std::uint32_t left = build(lo, mid), right = build(mid + 1, hi);
            flat[ids[mid]].entry.left = left;
            flat[ids[mid]].entry.right = right;
            return ids[mid];
        }
    } builder{flat, ids};
    std::uint32_t top = builder.build(0, ids.size());
    for (std::uint32_t id : ids) {
        if (flat[id].node->type != cfb::kTypeStream) {
            // The recursion adds to `flat` and may move its elements, so the result waits in a
            // local and `flat[id]` is looked up again. The node itself lives in the tree and does
            // not move.
            std::uint32_t child = add_children(*flat[id].node, flat);
            flat[id].entry.child = child;
        }
    }
    return top;
}

}  // namespace

CfbImage CfbWriter::layout() const {
    CfbImage img;
    // Any version but 4 is written as 3. Sectors then have 512 bytes, with 128 FAT entries or 4
    // directory entries in each; version 4 has 4,096 bytes, 1,024 and 32.
    const int version = options_.version == 4 ? 4 : 3;
    img.sector_size = version == 4 ? 4096 : 512;
    img.header.major_version = static_cast<std::uint16_t>(version);
    img.header.sector_shift = version == 4 ? 12 : 9;
    const std::size_t ss = img.sector_size;
    const std::size_t per_fat = ss / 4;
    const std::size_t per_dir = ss / 128;

    std::vector<Flat> flat;
    Flat root{&root_, {}};
    root.entry.name = root_.name.empty() ? std::u16string(u"Root Entry") : root_.name;
    root.entry.type = cfb::kTypeRoot;
    root.entry.clsid = root_.clsid;
    root.entry.state_bits = root_.state_bits;
    // The root must be entry 0, so it goes in before its descendants.
    flat.push_back(root);
    std::uint32_t top = add_children(root_, flat);
    flat[0].entry.child = top;

    // Mini stream contents and mini-FAT chains.
    std::string mini;
    std::vector<std::uint32_t> mini_fat;
    std::vector<std::size_t> large;
    // Sorts the streams into empty, mini and large ones. The root is skipped: its start and size
    // describe the mini stream and are set further down.
    for (std::size_t i = 1; i < flat.size(); ++i) {
        CfbDirEntry& e = flat[i].entry;
        if (e.type != cfb::kTypeStream) {
            e.start = 0;
            continue;
        }
        const std::string& data = flat[i].node->data;
        e.size = data.size();
        if (data.empty()) {
            // An empty stream owns no sector, so its chain ends before it begins.
            e.start = cfb::kEndOfChain;
        } else if (data.size() < cfb::kMiniStreamCutoff && !options_.no_mini_stream) {
            // `mini` is padded after each stream, so this division is exact. A first stream of 100
            // bytes takes mini sectors 0 and 1, with 1 and end-of-chain in the mini-FAT, and 28
            // zero bytes after it; the next stream starts at 2.
            auto first = static_cast<std::uint32_t>(mini.size() / 64);
            std::size_t n = ceil_div(data.size(), 64);
            for (std::size_t k = 0; k < n; ++k) {
                mini_fat.push_back(k + 1 < n ? first + static_cast<std::uint32_t>(k) + 1 : cfb::kEndOfChain);
            }
            mini += data;
            // The outer remainder turns a padding of 64 into 0 when the data already ends on a
            // boundary.
            mini.resize(mini.size() + (64 - data.size() % 64) % 64, '\0');
            e.start = first;
        } else {
            large.push_back(i);
        }
    }

    const std::size_t dir_count = ceil_div(flat.size(), per_dir);
    const std::size_t mini_fat_count = ceil_div(mini_fat.size(), per_fat);
    const std::size_t mini_count = ceil_div(mini.size(), ss);
    std::size_t data_count = dir_count + mini_fat_count + mini_count;
    for (std::size_t i : large) data_count += ceil_div(flat[i].node->data.size(), ss);

    // FAT and DIFAT sector counts that cover every sector including themselves.
    std::size_t fat_count = 0, difat_count = 0;
    // The FAT must also describe its own sectors, so the counts are recomputed until they settle.
    // With 512-byte sectors, 127 data sectors need one FAT sector, but 128 need two, since the
    // first FAT sector is the 129th.
    for (;;) {
        std::size_t need = ceil_div(data_count + fat_count + difat_count, per_fat);
        // The header lists 109 FAT sectors. A DIFAT sector lists per_fat - 1 more and uses its
        // last slot as a link, so the 110th FAT sector brings in the first DIFAT sector.
        std::size_t difat_need = need > 109 ? ceil_div(need - 109, per_fat - 1) : 0;
        if (need == fat_count && difat_need == difat_count) break;
        fat_count = need;
        difat_count = difat_need;
    }
    // Extra FAT sectors come on top of the minimum. They can call for more DIFAT sectors, which
    // need FAT entries too, so coverage is checked again on each round.
    if (options_.extra_fat_sectors != 0) {
        fat_count += options_.extra_fat_sectors;
        for (;;) {
            std::size_t difat_need = fat_count > 109 ? ceil_div(fat_count - 109, per_fat - 1) : 0;
            std::size_t total = data_count + fat_count + difat_need;
            if (ceil_div(total, per_fat) > fat_count) {
                ++fat_count;
                continue;
            }
            difat_count = difat_need;
            break;
        }
    }

    // Sectors are handed out in the order FAT, DIFAT, directory, mini-FAT, mini stream, large
    // streams. The parts taken below must add up to this total, since `next` is not checked
    // against it. Table sectors stay zero here; `serialize` fills them.
    const std::size_t total = fat_count + difat_count + data_count;
    img.sectors.assign(total, std::string(ss, '\0'));
    img.fat.assign(fat_count * per_fat, cfb::kFreeSect);
    std::uint32_t next = 0;
    // Takes the next `n` sectors, links each to the one after it and returns the first. For `n` =
    // 0 it takes nothing and returns end-of-chain, which is also what an absent table or stream
    // stores as its start.
    auto take_chain = [&](std::size_t n, std::vector<std::uint32_t>* where) {
        std::uint32_t first = n == 0 ? cfb::kEndOfChain : next;
        for (std::size_t k = 0; k < n; ++k) {
            img.fat[next] = k + 1 < n ? next + 1 : cfb::kEndOfChain;
            if (where != nullptr) where->push_back(next);
            ++next;
        }
        return first;
    };
    // FAT and DIFAT sectors are marked, not chained: the FAT's are found through the header and
    // the DIFAT, whose own sectors link to each other.
    for (std::size_t k = 0; k < fat_count; ++k) {
        img.fat[next] = cfb::kFatSect;
        img.fat_locations.push_back(next++);
    }
    for (std::size_t k = 0; k < difat_count; ++k) {
        img.fat[next] = cfb::kDifSect;
        img.difat_locations.push_back(next++);
    }
    img.header.first_directory = take_chain(dir_count, &img.directory_locations);
    img.header.first_mini_fat = take_chain(mini_fat_count, &img.mini_fat_locations);
    img.header.mini_fat_sectors = static_cast<std::uint32_t>(mini_fat_count);
    std::vector<std::uint32_t> mini_sectors;
    // The root entry owns the mini stream, and its size includes the padding of the streams
    // inside.
    flat[0].entry.start = take_chain(mini_count, &mini_sectors);
    flat[0].entry.size = mini.size();
    for (std::size_t k = 0; k < mini_sectors.size(); ++k) {
        // The replaced and inserted lengths are equal, so the sector keeps its size and the last
        // one its zero tail.
        img.sectors[mini_sectors[k]].replace(0, std::min(ss, mini.size() - k * ss), mini, k * ss, ss);
    }
    for (std::size_t i : large) {
        const std::string& data = flat[i].node->data;
        std::vector<std::uint32_t> where;
        flat[i].entry.start = take_chain(ceil_div(data.size(), ss), &where);
        // A stream of 5,000 bytes in 512-byte sectors takes ten, the last with 392 bytes of data
        // and 120 zeros.
        for (std::size_t k = 0; k < where.size(); ++k) {
            img.sectors[where[k]].replace(0, std::min(ss, data.size() - k * ss), data, k * ss, ss);
        }
    }

    img.mini_fat = std::move(mini_fat);
    for (Flat& f : flat) img.directory.push_back(f.entry);
    // Fills the last directory sector with unused entries: with four to a sector, five entries
    // become eight.
    while (img.directory.size() < dir_count * per_dir) {
        CfbDirEntry unused;
        unused.start = 0;
        img.directory.push_back(unused);
    }

    img.header.fat_sectors = static_cast<std::uint32_t>(fat_count);
    // The format wants 0 here in version 3, where the directory's length follows from its chain
    // alone.
    img.header.directory_sectors = version == 4 ? static_cast<std::uint32_t>(dir_count) : 0;
    img.header.difat.fill(cfb::kFreeSect);
    for (std::size_t k = 0; k < fat_count && k < 109; ++k) img.header.difat[k] = img.fat_locations[k];
    // FAT sectors past the header's 109 slots go here, in order; `serialize` deals them out over
    // the DIFAT sectors.
    for (std::size_t k = 109; k < fat_count; ++k) img.difat_entries.push_back(img.fat_locations[k]);
    for (std::size_t k = 0; k < difat_count; ++k) {
        img.difat_next.push_back(k + 1 < difat_count ? img.difat_locations[k + 1] : cfb::kEndOfChain);
    }
    img.header.first_difat = difat_count ? img.difat_locations[0] : cfb::kEndOfChain;
    img.header.difat_sectors = static_cast<std::uint32_t>(difat_count);
    return img;
}

std::string CfbImage::serialize() const {
    const std::size_t ss = sector_size;
    const std::size_t per_fat = ss / 4;
    const std::size_t per_dir = ss / 128;
    // Works on a copy, so the image can be changed and serialized again. Tables are written over
    // the sector contents, and raw edits to a table's sectors are lost.
    std::vector<std::string> out_sectors = sectors;
    // Gives null for an id past the last sector. The callers skip it, so an image with wrong table
    // locations still serializes.
    auto sector = [&](std::uint32_t id) -> std::string* {
        return id < out_sectors.size() ? &out_sectors[id] : nullptr;
    };

    // A table (FAT or mini-FAT) spread over the sectors listed, unused slots free.
    auto write_table = [&](const std::vector<std::uint32_t>& locations, const std::vector<std::uint32_t>& table) {
        for (std::size_t i = 0; i < locations.size(); ++i) {
            std::string* s = sector(locations[i]);
            if (s == nullptr) continue;
            for (std::size_t k = 0; k < per_fat; ++k) {
                std::size_t idx = i * per_fat + k;
                put32(*s, 4 * k, idx < table.size() ? table[idx] : cfb::kFreeSect);
            }
        }
    };
    // If a sector is listed for two tables, the later write wins: FAT, mini-FAT, DIFAT, then
    // directory.
    write_table(fat_locations, fat);
    write_table(mini_fat_locations, mini_fat);
    for (std::size_t i = 0; i < difat_locations.size(); ++i) {
        std::string* s = sector(difat_locations[i]);
        if (s == nullptr) continue;
        // Stops one slot short, because the last holds the link to the next DIFAT sector.
        for (std::size_t k = 0; k + 1 < per_fat; ++k) {
            std::size_t idx = i * (per_fat - 1) + k;
            put32(*s, 4 * k, idx < difat_entries.size() ? difat_entries[idx] : cfb::kFreeSect);
        }
        put32(*s, 4 * (per_fat - 1), i < difat_next.size() ? difat_next[i] : cfb::kEndOfChain);
    }
    for (std::size_t i = 0; i < directory_locations.size(); ++i) {
        std::string* s = sector(directory_locations[i]);
        if (s == nullptr) continue;
        for (std::size_t k = 0; k < per_dir; ++k) {
            std::size_t idx = i * per_dir + k;
            std::size_t at = 128 * k;
            s->replace(at, 128, 128, '\0');
            CfbDirEntry e;
            e.start = 0;
            // Slots past the end of `directory` are written as unused entries.
            const CfbDirEntry& d = idx < directory.size() ? directory[idx] : e;
            for (std::size_t c = 0; c < d.name.size() && c < 32; ++c) put16(*s, at + 2 * c, d.name[c]);
            // The length is in bytes and includes the terminator, so the ten letters of "Root
            // Entry" give 22. It is capped at 64, the size of the field, and is 0 without a name.
            // `name_length` overrides it.
            std::uint16_t name_len =
                d.name_length.value_or(d.name.empty() ? 0 : static_cast<std::uint16_t>(2 * (std::min<std::size_t>(d.name.size(), 31) + 1)));
            put16(*s, at + 64, name_len);
            (*s)[at + 66] = static_cast<char>(d.type);
            (*s)[at + 67] = static_cast<char>(d.color);
            put32(*s, at + 68, d.left);
            put32(*s, at + 72, d.right);
            put32(*s, at + 76, d.child);
            for (std::size_t c = 0; c < 16; ++c) (*s)[at + 80 + c] = static_cast<char>(d.clsid[c]);
            put32(*s, at + 96, d.state_bits);
            put64(*s, at + 100, d.created);
            put64(*s, at + 108, d.modified);
            put32(*s, at + 116, d.start);
            put64(*s, at + 120, d.size);
        }
    }

    // The header takes a whole sector, so sector n starts at (n + 1) * ss, and in version 4 zeros
    // follow the 512 bytes of fields. Bytes 34 to 39 are not set below and stay zero.
    std::string out(ss < 512 ? 512 : ss, '\0');
    const CfbHeader& h = header;
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(h.signature[i]);
    for (std::size_t i = 0; i < 16; ++i) out[8 + i] = static_cast<char>(h.clsid[i]);
    put16(out, 24, h.minor_version);
    put16(out, 26, h.major_version);
    put16(out, 28, h.byte_order);
    put16(out, 30, h.sector_shift);
    put16(out, 32, h.mini_sector_shift);
    put32(out, 40, h.directory_sectors);
    put32(out, 44, h.fat_sectors);
    put32(out, 48, h.first_directory);
    put32(out, 52, h.transaction);
    put32(out, 56, h.mini_stream_cutoff);
    put32(out, 60, h.first_mini_fat);
    put32(out, 64, h.mini_fat_sectors);
    put32(out, 68, h.first_difat);
    put32(out, 72, h.difat_sectors);
    for (std::size_t i = 0; i < 109; ++i) put32(out, 76 + 4 * i, h.difat[i]);
    for (const std::string& s : out_sectors) out += s;
    out += trailing;
    // The cut comes after `trailing` is added and so removes those bytes first. It is limited to
    // the length, so a large value gives an empty result.
    out.resize(out.size() - std::min(truncate, out.size()));
    return out;
}

// Replaces an existing file. A path that cannot be opened leaves the stream failed, and the result
// is false.
bool CfbWriter::write(const std::filesystem::path& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string bytes = build();
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

}  // namespace quillmere::testing
