// The test compound-file writer read back by a small checker written here
// from the file format alone, and by 7-Zip.
#include "support/cfb_writer.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "support/byte_order.h"
#include "support/installed.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {


// Reads every stream of a compound file into "path/name" -> bytes, or gives
// the first fault it finds. Strict: any broken chain or tree is a fault.
struct Checker {
    // One Checker serves one image: read appends to the tables and the streams without clearing
    // them, so a second read would mix two files.
    std::string file;
    std::string fault;
    // Sector size in bytes, zero until read takes it from the header. The sector helpers depend on
    // it.
    std::size_t ss = 0;
    std::vector<std::uint32_t> fat, mini_fat;
    std::string mini_stream;
    std::map<std::string, std::string> streams;

    // Keeps the first fault only, so a later one cannot hide the cause. The false result lets
    // callers write return fail(...).
    bool fail(std::string why) {
        if (fault.empty()) fault = std::move(why);
        return false;
    }
    // The header takes up one whole sector and is not counted. By the time this is called, read
    // has checked that the file is a nonzero number of whole sectors, so the subtraction cannot
    // wrap.
    std::size_t sector_count() const { return (file.size() - ss) / ss; }
    // Sector 0 follows the header: with 512-byte sectors, sector 3 starts at 512 + 3 * 512 = 2048.
    std::string sector(std::uint32_t id) const { return file.substr(ss + std::size_t(id) * ss, ss); }

    // Serves both the FAT and the mini-FAT; count is the number of sectors that really exist. A
    // start equal to the end mark gives an empty chain, which is not a fault.
    std::optional<std::vector<std::uint32_t>> chain(std::uint32_t start, const std::vector<std::uint32_t>& table,
                                                    std::size_t count) {
        std::vector<std::uint32_t> out;
        std::set<std::uint32_t> seen;
        for (std::uint32_t s = start; s != cfb::kEndOfChain; s = table[s]) {
            // Two limits are needed, because a table is filled in whole sectors and can have
            // entries for sectors past the end of the data. The check must come before the loop
            // step reads table[s].
            if (s >= table.size() || s >= count) {
                fail("sector out of range");
                return std::nullopt;
            }
            // Without the record of sectors already met, a chain that leads back into itself would
            // never end.
            if (!seen.insert(s).second) {
                fail("cyclic chain");
                return std::nullopt;
            }
            out.push_back(s);
        }
        return out;
    }

    bool read(std::string bytes) {
        file = std::move(bytes);
        if (file.size() < 512 || file.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") != 0) return fail("signature");
        const std::uint16_t major = load_le16(file, 26), shift = load_le16(file, 30);
        if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) return fail("version");
        ss = std::size_t(1) << shift;
        if (file.size() % ss != 0) return fail("file is not whole sectors");
        const std::size_t per = ss / 4;
        // FAT sector numbers: 109 in the header, the rest along the DIFAT chain.
        std::vector<std::uint32_t> fat_sectors;
        // This count, not an end mark, decides how many FAT sector numbers are gathered, both from
        // the header and from the DIFAT chain.
        const std::uint32_t fat_count = load_le32(file, 44);
        for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(load_le32(file, 76 + 4 * i));
        std::set<std::uint32_t> seen_difat;
        for (std::uint32_t d = load_le32(file, 68); fat_sectors.size() < fat_count; ) {
            if (d >= sector_count()) return fail("DIFAT sector out of range");
            if (!seen_difat.insert(d).second) return fail("cyclic DIFAT");
            std::string s = sector(d);
            // The last slot of a DIFAT sector is the link to the next one. With 512 bytes there
            // are 128 slots: 127 FAT sector numbers, then the link at offset 508.
            for (std::size_t k = 0; k + 1 < per && fat_sectors.size() < fat_count; ++k) fat_sectors.push_back(load_le32(s, 4 * k));
            d = load_le32(s, 4 * (per - 1));
        }
        if (seen_difat.size() != load_le32(file, 72)) return fail("DIFAT count");
        // The order matters: entry k of the n-th FAT sector, counted from zero, describes sector n
        // * per + k.
        for (std::uint32_t f : fat_sectors) {
            if (f >= sector_count()) return fail("FAT sector out of range");
            std::string s = sector(f);
            for (std::size_t k = 0; k < per; ++k) fat.push_back(load_le32(s, 4 * k));
        }
        // This is a second pass because the entry that marks a FAT sector may lie in a FAT sector
        // loaded later.
        for (std::uint32_t f : fat_sectors) {
            if (fat[f] != cfb::kFatSect) return fail("FAT sector not marked");
        }
        auto dir_chain = chain(load_le32(file, 48), fat, sector_count());
        if (!dir_chain) return false;
        std::string dir;
        for (std::uint32_t s : *dir_chain) dir += sector(s);
        auto mf = chain(load_le32(file, 60), fat, sector_count());
        if (!mf) return false;
        if (mf->size() != load_le32(file, 64)) return fail("mini-FAT count");
        for (std::uint32_t s : *mf) {
            std::string b = sector(s);
            for (std::size_t k = 0; k < per; ++k) mini_fat.push_back(load_le32(b, 4 * k));
        }
        // Entry 0 is the root. Its start and size fields describe the mini stream that holds the
        // small streams, and its child field leads to the directory tree.
        if (dir.size() < 128 || dir[66] != cfb::kTypeRoot) return fail("root entry");
        auto ms = chain(load_le32(dir, 116), fat, sector_count());
        if (!ms) return false;
        for (std::uint32_t s : *ms) mini_stream += sector(s);
        // The chain is made of whole sectors, so it may be longer than the stated size but not
        // shorter.
        if (mini_stream.size() < load_le32(dir, 120)) return fail("mini stream short");
        // The root counts as visited from the start, so a link back to it is reported as a cycle.
        std::set<std::uint32_t> visited{0};
        return walk(dir, load_le32(dir, 76), "", visited, 0);
    }

    // Visits an entry, both its siblings and, for a storage, its children; the first fault ends
    // the whole walk. The visited set is shared by all branches, so an entry reached by two ways
    // is a fault as well.
    bool walk(const std::string& dir, std::uint32_t id, const std::string& prefix, std::set<std::uint32_t>& visited,
              int depth) {
        if (id == cfb::kNoStream) return true;
        if (depth > 64) return fail("tree too deep");
        if (std::size_t(id) * 128 + 128 > dir.size()) return fail("directory id out of range");
        if (!visited.insert(id).second) return fail("directory cycle");
        const std::size_t at = std::size_t(id) * 128;
        std::string name;
        // The length is in bytes and includes the closing zero: "Empty" has 12, and the loop below
        // takes five characters from it. Only the low byte of each unit survives the cast, which
        // is enough for the names used here.
        const std::uint16_t len = load_le16(dir, at + 64);
        if (len < 2 || len > 64 || len % 2) return fail("name length");
        for (std::size_t k = 0; k + 2 < len; k += 2) name.push_back(static_cast<char>(load_le16(dir, at + k)));
        const std::string path = prefix + name;
        const std::uint8_t type = static_cast<std::uint8_t>(dir[at + 66]);
        // Siblings lie in the same storage and keep the prefix; only the child of a storage gets
        // the longer path.
        if (!walk(dir, load_le32(dir, at + 68), prefix, visited, depth + 1)) return false;
        if (!walk(dir, load_le32(dir, at + 72), prefix, visited, depth + 1)) return false;
        if (type == cfb::kTypeStorage) return walk(dir, load_le32(dir, at + 76), path + "/", visited, depth + 1);
        if (type != cfb::kTypeStream) return fail("entry type");
        const std::uint64_t size = load_le32(dir, at + 120);
        const std::uint32_t start = load_le32(dir, at + 116);
        std::string data;
        // An empty stream has no chain, so its start field is not looked at. Below the cutoff the
        // start is a 64-byte unit of the mini stream, otherwise a sector of the file: 4095 bytes
        // go the first way, 4096 the second.
        if (size == 0) {
        } else if (size < cfb::kMiniStreamCutoff) {
            auto c = chain(start, mini_fat, mini_stream.size() / 64);
            if (!c) return false;
            for (std::uint32_t s : *c) data += mini_stream.substr(std::size_t(s) * 64, 64);
        } else {
            auto c = chain(start, fat, sector_count());
            if (!c) return false;
            for (std::uint32_t s : *c) data += sector(s);
        }
        // The chain must hold the data with less than one unit to spare. 9000 bytes in 18 sectors
        // of 512 make 9216, with 216 left over; a nineteenth sector would leave 728 and is a
        // fault.
        if (data.size() < size || data.size() - size >= (size < cfb::kMiniStreamCutoff ? 64 : ss)) {
            return fail("chain length does not match size");
        }
        data.resize(size);
        streams[path] = data;
        return true;
    }
};

// Multiples of 7 repeat every 256 bytes, which would make all sectors alike. The i / 251 term
// shifts the pattern along, so swapped sectors are noticed.
std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
    return s;
}

// The sizes lie on both sides of the mini stream cutoff and include an empty stream and one of
// exactly 64 bytes, a full mini sector. The names and patterns must agree with expect_sample.
CfbNode sample_tree() {
    CfbNode root = CfbNode::root();
    root.add_stream("Workbook", pattern(9000, 'a'));
    root.add_stream("\x05SummaryInformation", pattern(300, 'b'));
    root.add_stream("Empty", "");
    CfbNode& store = root.add_storage("__substg1.0_Attach");
    store.add_stream("Small", pattern(64, 'c'));
    store.add_stream("Exactly4096", pattern(4096, 'd'));
    store.add_stream("Just4095", pattern(4095, 'e'));
    for (int i = 0; i < 9; ++i) root.add_stream("S" + std::to_string(i), pattern(100 + i, 'f'));
    return root;
}

void expect_sample(const Checker& c) {
    EXPECT_EQ(c.streams.at("Workbook"), pattern(9000, 'a'));
    EXPECT_EQ(c.streams.at("\x05SummaryInformation"), pattern(300, 'b'));
    EXPECT_EQ(c.streams.at("Empty"), "");
    EXPECT_EQ(c.streams.at("__substg1.0_Attach/Small"), pattern(64, 'c'));
    EXPECT_EQ(c.streams.at("__substg1.0_Attach/Exactly4096"), pattern(4096, 'd'));
    EXPECT_EQ(c.streams.at("__substg1.0_Attach/Just4095"), pattern(4095, 'e'));
    EXPECT_EQ(c.streams.at("S8"), pattern(108, 'f'));
    // Three streams directly in the root, three in the storage and S0 to S8 make 15; the storage
    // itself is not a stream.
    EXPECT_EQ(c.streams.size(), 15u);
}

TEST(CfbWriter, RoundTripsInBothVersions) {
    for (int version : {3, 4}) {
        for (std::uint32_t extra_fat : {0u, 200u}) {  // 200 forces DIFAT sectors
            CfbImage img = CfbWriter(sample_tree(), {.version = version, .extra_fat_sectors = extra_fat}).layout();
            // The header has room for 109 FAT sector numbers, so 200 more must spill into DIFAT
            // sectors.
            if (extra_fat != 0) {
                EXPECT_GT(img.difat_locations.size(), 0u);
            }
            Checker c;
            ASSERT_TRUE(c.read(img.serialize())) << "version " << version << ": " << c.fault;
            expect_sample(c);
        }
    }
}

TEST(CfbWriter, SevenZipReadsTheStreams) {
    ASSERT_TRUE(installed("7zz", "7zip"));
    char buf[256];
    TempDir dir;
    for (int version : {3, 4}) {
        auto path = dir.path() / ("v" + std::to_string(version) + ".cfb");
        ASSERT_TRUE(CfbWriter(sample_tree(), {.version = version, .extra_fat_sectors = 150}).write(path));
        std::string cmd = "7zz x -so -tCompound " + path.string() + " Workbook 2>/dev/null";
        std::FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // pclose gives a wait status, which has to be taken apart before the exit code can be
        // compared.
        int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
        EXPECT_EQ(out, pattern(9000, 'a')) << cmd;
    }
}

TEST(CfbWriter, KnobsBreakWhatTheyName) {
    const CfbImage good = CfbWriter(sample_tree()).layout();
    // Finds the directory index by name, so the test does not depend on the order in which the
    // writer lays out entries.
    const std::uint32_t workbook = [&] {
        for (std::size_t i = 0; i < good.directory.size(); ++i) {
            if (good.directory[i].name == u"Workbook") return static_cast<std::uint32_t>(i);
        }
        return cfb::kNoStream;
    }();
    ASSERT_NE(workbook, cfb::kNoStream);
    const std::uint32_t start = good.directory[workbook].start;
    ASSERT_EQ(good.chain(start).size(), 18u);  // 9000 bytes in 512-byte sectors

    // The changes are plain function pointers, so their lambdas cannot capture anything; the first
    // sector of Workbook is passed in instead.
    struct Case {
        const char* what;
        void (*apply)(CfbImage&, std::uint32_t);
        const char* fault;
    };
    const Case cases[] = {
        {"cyclic FAT", [](CfbImage& i, std::uint32_t s) { i.fat[i.chain(s).back()] = s; }, "cyclic chain"},
        {"out-of-range sector", [](CfbImage& i, std::uint32_t s) { i.fat[s] = 0x00FFFFF0; }, "sector out of range"},
        {"cyclic mini-FAT", [](CfbImage& i, std::uint32_t) { i.mini_fat[0] = 0; }, "cyclic chain"},
        {"directory cycle", [](CfbImage& i, std::uint32_t) { i.directory[i.directory[0].child].left = i.directory[0].child; },
         "directory cycle"},
        {"wrong size", [](CfbImage& i, std::uint32_t) { i.directory[1].size += 50; }, "chain length does not match size"},
        {"overlong chain",
         [](CfbImage& i, std::uint32_t s) {
             // The added sector is hung behind the last one and then closes the chain itself. The
             // chain stays well formed, so only the comparison with the stream size can find it.
             std::uint32_t extra = i.add_sector();
             i.fat[i.chain(s).back()] = extra;
             i.fat[extra] = cfb::kEndOfChain;
         },
         "chain length does not match size"},
        {"bad signature", [](CfbImage& i, std::uint32_t) { i.header.signature[0] = 0; }, "signature"},
        {"truncated", [](CfbImage& i, std::uint32_t) { i.truncate = 100; }, "file is not whole sectors"},
    };
    for (const Case& c : cases) {
        // Every case starts from a new copy, so one break does not carry over into the next.
        CfbImage img = good;
        c.apply(img, start);
        Checker checker;
        EXPECT_FALSE(checker.read(img.serialize())) << c.what;
        // Comparing the text proves that the intended break was found and not some other fault on
        // the way.
        EXPECT_EQ(checker.fault, c.fault) << c.what;
    }

    // Small streams in regular sectors, where a reader looks in the mini stream.
    Checker no_mini;
    EXPECT_FALSE(no_mini.read(CfbWriter(sample_tree(), {.no_mini_stream = true}).build()));

    // Of 300 extra FAT sectors at most 109 fit the header. The other 191 or more need at least two
    // DIFAT sectors at 127 numbers each, which gives the loop below two ends to join.
    CfbImage difat = CfbWriter(sample_tree(), {.extra_fat_sectors = 300}).layout();
    ASSERT_GE(difat.difat_locations.size(), 2u);
    difat.difat_next.back() = difat.difat_locations.front();
    Checker checker;
    // The chain is only followed as far as the FAT count needs; a count that
    // asks for more makes the loop visible.
    difat.header.fat_sectors += 1000;
    EXPECT_FALSE(checker.read(difat.serialize()));
    EXPECT_EQ(checker.fault, "cyclic DIFAT");
}

}  // namespace
}  // namespace quillmere::testing
