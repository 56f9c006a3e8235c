/*
 * Builds compound files in memory, damages some of them, and checks what the reader makes of them
 * in strict and permissive mode. CfbWriter lays a tree of nodes out as a CfbImage, whose fields a
 * test can change before it is serialized. The fixture writes the bytes to a temporary file and
 * opens that through compound::Input. Results are compared as stream contents or fault texts, and
 * in two tests also with what olefile reads. The fixture remembers only the last file it wrote, so
 * a check by path has to follow the opening it belongs to.
 */
#include "cfb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/cfb_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/tool_output.h"
#include "xlsx/xlsx.h"

namespace quillmere::cfb {
namespace {

using testing::CfbImage;
using testing::CfbNode;
using testing::CfbOptions;
using testing::CfbWriter;
namespace raw = testing::cfb;

// The bytes repeat after 251 positions, since 7 shares no factor with the prime 251. Neither 64
// nor 512 is a multiple of 251, so neighbouring sectors differ and a reader that skips, repeats or
// swaps one is caught. The seed keeps the streams apart from each other.
std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

// A tree with a small stream (mini stream), a large one (regular sectors)
// and a storage holding both kinds.
CfbNode sample_tree() {
    // The format keeps streams under 4096 bytes in the mini stream, so 300 and 64 bytes take 5 and
    // 1 mini sectors of 64 bytes, while 20000 and 5000 bytes take 40 and 10 regular sectors of
    // 512. Tests below index into these chains, so a shorter stream here can put their indexes out
    // of range.
    CfbNode root = CfbNode::root();
    root.add_stream("Small", pattern(300, 'a'));
    root.add_stream("Large", pattern(20000, 'b'));
    CfbNode& storage = root.add_storage("__attach_version1.0_#00000000");
    storage.add_stream("__substg1.0_3701000D", pattern(5000, 'c'));
    storage.add_stream("__properties_version1.0", pattern(64, 'd'));
    root.add_stream("Empty", "");
    return root;
}

// Searches the flat directory array, so an entry inside a storage is found by its bare name,
// without a path. A miss records a test failure and returns 0, which is the root's index, so the
// calling tweak still has a valid entry to work on.
std::uint32_t entry_id(const CfbImage& img, std::string_view name) {
    std::u16string wanted = testing::cfb_name(name);
    for (std::size_t i = 0; i < img.directory.size(); ++i)
        if (img.directory[i].name == wanted) return static_cast<std::uint32_t>(i);
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

// What python3-olefile reads of the sample tree's "Small" and "Large".
std::string olefile_reads(const std::filesystem::path& path) {
    // The script prints hashes rather than contents, in upper case to match hex_of, separated by a
    // space and ended by a newline, which is the shape sample_reads builds.
    return testing::output_of(
        "/usr/bin/python3 -c \"import hashlib,olefile,sys; f=olefile.OleFileIO(sys.argv[1]); "
        "print(*(hashlib.sha256(f.openstream(n).read()).hexdigest().upper() for n in ('Small','Large')))\" '" +
        path.string() + "'");
}
// The expected output of olefile_reads, computed once and kept for later calls. Its sizes and
// seeds repeat those in sample_tree and have to change together with them.
const std::string& sample_reads() {
    static const std::string reads = sha256::hex_of(pattern(300, 'a')) + " " + sha256::hex_of(pattern(20000, 'b')) + "\n";
    return reads;
}

// Carries a byte string to an opened File. The open helpers and fault all end in input, which
// writes a new file on each call; the budgets default to the reader's own limits, and a test
// passes smaller ones to run into them.
class CfbTest : public ::testing::Test {
protected:
    io::Result<File> open(const std::string& bytes, Mode mode, std::uint64_t read_budget = compound::kReadBudget,
                          std::uint64_t work_budget = compound::kWorkBudget) {
        return open_with(bytes, mode, control::ScanControl("cfb-test"), read_budget, work_budget);
    }
    // Takes the caller's ScanControl, so that a test can keep its own copy and cancel the work
    // after the file has been opened.
    io::Result<File> open_with(const std::string& bytes, Mode mode, control::ScanControl scan,
                               std::uint64_t read_budget = compound::kReadBudget,
                               std::uint64_t work_budget = compound::kWorkBudget) {
        return File::open(input(bytes, std::move(scan), read_budget, work_budget), mode);
    }
    // The opening that tells a strict rule from a broken file.
    quillmere::Result<File, OpenFailure> open_checked(const std::string& bytes, Mode mode) {
        return File::open_checked(input(bytes, control::ScanControl("cfb-test")), mode);
    }
    // Numbers the files c1.bin, c2.bin and so on, so a later opening does not overwrite a file
    // that an earlier File may still be reading. The open descriptor is handed to files::Fd, and
    // last_path_ moves on with each call.
    std::unique_ptr<compound::Input> input(const std::string& bytes, control::ScanControl scan,
                                           std::uint64_t read_budget = compound::kReadBudget,
                                           std::uint64_t work_budget = compound::kWorkBudget) {
        last_path_ = dir_.write("c" + std::to_string(++count_) + ".bin", bytes);
        int fd = ::open(last_path_.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return std::make_unique<compound::Input>(files::Fd(fd), testing::without_deadline(scan), "XLS", read_budget,
                                                 work_budget);
    }
    // Every stream of the sample tree reads where the strict rule is not
    // applied.
    void expect_sample_streams(const std::string& bytes) {
        auto f = open(bytes, Mode::Permissive);
        ASSERT_TRUE(f.ok()) << f.error().text();
        EXPECT_EQ(*f->read_stream(*f->find("Large"), 1 << 20), pattern(20000, 'b'));
        EXPECT_EQ(*f->read_stream(*f->find("Small"), 300), pattern(300, 'a'));
    }
    // The fault text of opening, or of reading `stream` after opening.
    std::string fault(const std::string& bytes, Mode mode, std::string_view stream = {}) {
        auto f = open(bytes, mode);
        if (!f.ok()) return f.error().text();
        if (stream.empty()) return "";
        auto at = f->find(stream);
        if (!at) return "missing";
        auto data = f->read_stream(*at, 1 << 20);
        return data.ok() ? "" : data.error().text();
    }

    // Declared in the fixture, so the directory outlasts the File objects that are local to a test
    // body.
    testing::TempDir dir_;
    std::filesystem::path last_path_;
    int count_ = 0;
};

// Runs the same tree through both sector sizes, 512 bytes in version 3 and 4096 in version 4, and
// through both modes, since a sound file must read alike in all four combinations.
TEST_F(CfbTest, ReadsTreesAndStreams) {
    for (int version : {3, 4}) {
        CfbNode root = sample_tree();
        std::string bytes = CfbWriter(root, CfbOptions{.version = version}).build();
        for (Mode mode : {Mode::Strict, Mode::Permissive}) {
            auto f = open(bytes, mode);
            ASSERT_TRUE(f.ok()) << version << ": " << f.error().text();
            EXPECT_EQ(f->major_version(), version);
            EXPECT_EQ(f->root().type, EntryType::Root);
            std::vector<std::string> top;
            for (std::size_t k : f->root().children) top.push_back(f->entries()[k].name);
            // Sibling-tree order: shorter names first, then by upper-cased name.
            EXPECT_EQ(top, (std::vector<std::string>{"Empty", "Large", "Small", "__attach_version1.0_#00000000"}));

            auto small = f->find("small");  // names compare without regard to case
            ASSERT_TRUE(small);
            // The limit equals the stream's length: 300 bytes pass with a limit of 300, and the
            // check with 299 further down fails. The limit is therefore inclusive.
            EXPECT_EQ(*f->read_stream(*small, 300), pattern(300, 'a'));
            EXPECT_EQ(*f->read_stream(*f->find("Large"), 1 << 20), pattern(20000, 'b'));
            EXPECT_EQ(*f->read_stream(*f->find("__attach_version1.0_#00000000/__substg1.0_3701000D"), 1 << 20),
                      pattern(5000, 'c'));
            EXPECT_EQ(*f->read_stream(*f->find("__attach_version1.0_#00000000/__properties_version1.0"), 64),
                      pattern(64, 'd'));
            EXPECT_EQ(*f->read_stream(*f->find("Empty"), 0), "");
            EXPECT_EQ(f->find("__attach_version1.0_#00000000/Nope"), std::nullopt);
            // An empty path names the root, whose index in the directory is 0, while an unknown
            // name gives nullopt.
            EXPECT_EQ(*f->find(""), 0u);

            // One byte short of the stream's 300. The failure must come out as a resource limit
            // and not as damage, because the file itself is sound.
            auto over = f->read_stream(*small, 299);
            ASSERT_FALSE(over.ok());
            EXPECT_EQ(xlsx::Error::from(over.error()), (xlsx::Error{scan::Status::ResourceLimit, std::string(kStreamLimit)}));
            auto storage = f->read_stream(*f->find("__attach_version1.0_#00000000"), 100);
            ASSERT_FALSE(storage.ok());
            EXPECT_EQ(storage.error().text(), kNotStream);

            // Piecewise reading in small buffers gives the same bytes.
            auto reader = f->open_stream(*f->find("Large"));
            ASSERT_TRUE(reader.ok());
            std::string joined;
            // 777 divides neither 512 nor 4096, so reads start and end in the middle of sectors.
            // The 20000 bytes come as 25 full buffers, 19425 bytes, and a last one of 575.
            std::vector<std::uint8_t> buf(777);
            while (true) {
                auto n = reader->read(buf);
                ASSERT_TRUE(n.ok());
                // A successful read of zero bytes marks the end of the stream; without this test
                // the loop would not finish.
                if (*n == 0) break;
                joined.append(reinterpret_cast<const char*>(buf.data()), *n);
            }
            EXPECT_EQ(joined, pattern(20000, 'b'));
        }
    }
}

// The header has room for 109 FAT sector numbers. With 120 extra FAT sectors the remaining numbers
// stand in DIFAT sectors, which the reader has to follow before it can trace the stream's chain.
TEST_F(CfbTest, ManyFatSectorsNeedTheDifat) {
    CfbNode root = CfbNode::root();
    root.add_stream("Data", pattern(70000, 'e'));
    std::string bytes = CfbWriter(root, CfbOptions{.extra_fat_sectors = 120}).build();
    auto f = open(bytes, Mode::Strict);
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(*f->read_stream(*f->find("Data"), 1 << 20), pattern(70000, 'e'));
}

// Each case damages one thing in the sample tree and states the fault for both modes. Where the
// permissive text is empty, the reader is expected to work around the damage; loops and chains
// that run out of sectors are refused in both modes.
TEST_F(CfbTest, BrokenStructuresAreRefused) {
    struct Case {
        const char* name;
        std::function<void(CfbImage&)> tweak;
        std::string stream;       // read after opening ("" : opening only)
        std::string strict;       // fault text in strict mode ("" : none)
        std::string permissive;   // fault text in permissive mode
        CfbOptions options{};
    };
    // Returns the entry's start value. For a stream under 4096 bytes, such as Small, that is a
    // mini sector number and indexes mini_fat, not fat.
    auto fat_of = [](CfbImage& img, std::string_view name) -> std::uint32_t { return img.directory[entry_id(img, name)].start; };
    const std::vector<Case> cases = {
        {"regular chain loops back", [&](CfbImage& img) {
             // Large has 40 sectors, so index 5 exists. Sending it back to index 1 makes a ring of
             // sectors 1 to 5 that never reaches the end of the chain.
             auto chain = img.chain(fat_of(img, "Large"));
             img.fat[chain[5]] = chain[1];
         }, "Large", std::string(kChainLoop), std::string(kChainLoop)},
        {"mini chain loops back", [&](CfbImage& img) {
             std::uint32_t s = fat_of(img, "Small");
             // Small fills five mini sectors, taken to lie in a row from s, so s + 2 is its third
             // one and now leads back to the first.
             img.mini_fat[s + 2] = s;
         }, "Small", std::string(kChainLoop), std::string(kChainLoop)},
        {"directory chain loops", [](CfbImage& img) {
             // The directory is read while opening, so this loop shows up without a stream being
             // read, unlike the two loops above.
             std::uint32_t last = img.directory_locations.back();
             img.fat[last] = img.directory_locations.front();
         }, "", std::string(kChainLoop), std::string(kChainLoop)},
        {"chain points past the file", [&](CfbImage& img) {
             auto chain = img.chain(fat_of(img, "Large"));
             img.fat[chain[2]] = 100000;
         }, "Large", std::string(kBadChain), std::string(kBadChain)},
        {"stream longer than its chain", [&](CfbImage& img) { img.directory[entry_id(img, "Large")].size = 40000; },
         "Large", std::string(kBadChain), std::string(kBadChain)},
        {"chain longer than its stream", [&](CfbImage& img) { img.directory[entry_id(img, "Large")].size = 15000; },
         "Large", std::string(kBadChain), ""},
        {"sibling loops to an ancestor", [&](CfbImage& img) {
             auto& storage = img.directory[entry_id(img, "__attach_version1.0_#00000000")];
             // The storage's first child now has the storage itself as its left sibling. A walk
             // without a record of visited entries would go down into the same storage again and
             // again.
             img.directory[storage.child].left = entry_id(img, "__attach_version1.0_#00000000");
         }, "", std::string(kDirectoryLoop), std::string(kDirectoryLoop)},
        {"child points to itself", [&](CfbImage& img) {
             std::uint32_t id = entry_id(img, "__attach_version1.0_#00000000");
             img.directory[id].child = id;
         }, "", std::string(kDirectoryLoop), std::string(kDirectoryLoop)},
        {"sibling beyond the directory", [&](CfbImage& img) {
             // Index 5000 lies outside the directory. Strict mode refuses to open the file, while
             // permissive mode must still find and read Small, the very entry that holds the bad
             // link.
             img.directory[entry_id(img, "Small")].right = 5000;
         }, "Small", std::string(kBadDirectory), ""},
        {"reserved header bytes set", [](CfbImage& img) { img.header.clsid[3] = 1; }, "", std::string(kBadHeader), ""},
        {"unknown major version", [](CfbImage& img) { img.header.major_version = 5; }, "", std::string(kBadHeader),
         std::string(kBadHeader)},
        {"FAT sector not marked", [](CfbImage& img) { img.fat[img.fat_locations[0]] = raw::kEndOfChain; }, "Large",
         std::string(kBadFat), ""},
        {"FAT count beyond the file", [](CfbImage& img) { img.header.fat_sectors = 5000; }, "", std::string(kBadFat),
         std::string(kBadFat)},
        {"DIFAT chain loops", [](CfbImage& img) { img.difat_next[0] = img.difat_locations[0]; }, "",
         std::string(kChainLoop), std::string(kChainLoop), CfbOptions{.extra_fat_sectors = 250}},
        {"root is not a root", [](CfbImage& img) { img.directory[0].type = raw::kTypeStorage; }, "",
         std::string(kBadDirectory), std::string(kBadDirectory)},
        {"file cut inside the last sector", [](CfbImage& img) { img.truncate = 100; },
         "__attach_version1.0_#00000000/__substg1.0_3701000D", std::string(kBadChain),
         ""},
    };
    // Lays out a new image for each case, so the damage of one case cannot leak into the next, and
    // gives both modes the same bytes.
    for (const Case& c : cases) {
        CfbImage img = CfbWriter(sample_tree(), c.options).layout();
        c.tweak(img);
        std::string bytes = img.serialize();
        EXPECT_EQ(fault(bytes, Mode::Strict, c.stream), c.strict) << c.name << " (strict)";
        EXPECT_EQ(fault(bytes, Mode::Permissive, c.stream), c.permissive) << c.name << " (permissive)";
    }

    EXPECT_EQ(fault("not a compound file at all", Mode::Permissive), kNotCompound);
    // The first 300 bytes include the signature but not the whole 512-byte header, so the fault is
    // a truncated file and not a file of another kind.
    std::string header_only = CfbWriter(sample_tree()).build().substr(0, 300);
    EXPECT_EQ(fault(header_only, Mode::Permissive), kTruncated);
}

// A FAT sector whose own entry says end of chain instead of FAT sector: when
// nothing else is wrong and no chain reaches it, only the strict rule refuses
// the file; a FAT sector outside the file, listed twice or inside a chain is
// a broken file, whatever its mark.
TEST_F(CfbTest, FatSectorsMarkedEndOfChain) {
    // Here strict_rule tells whether the strict rule is the sole objection. The fault text alone
    // cannot tell this, since kBadFat stands for both outcomes in the table.
    struct Case {
        const char* name;
        std::function<void(CfbImage&)> tweak;
        std::string_view fault;
        bool strict_rule;
        CfbOptions options{};
    };
    auto unmark = [](CfbImage& img) { img.fat[img.fat_locations[0]] = raw::kEndOfChain; };
    const std::vector<Case> cases = {
        {"marked end of chain", unmark, kBadFat, true},
        {"every FAT sector marked end of chain",
         [](CfbImage& img) {
             for (std::uint32_t s : img.fat_locations) img.fat[s] = raw::kEndOfChain;
         },
         kBadFat, true, CfbOptions{.extra_fat_sectors = 2}},
        {"a stream's chain runs into it",
         [&](CfbImage& img) {
             unmark(img);
             // The last sector of Large now leads on into the unmarked FAT sector. With a chain
             // reaching it, the sector could be stream data as well as FAT, so the missing mark no
             // longer counts as a mere strict rule.
             img.fat[img.chain(img.directory[entry_id(img, "Large")].start).back()] = img.fat_locations[0];
         },
         kBadFat, false},
        {"a stream starts at it",
         [&](CfbImage& img) {
             unmark(img);
             // No FAT entry points to the sector in this case, only a directory entry does, so
             // looking at links between sectors is not enough to find the conflict.
             img.directory[entry_id(img, "Large")].start = img.fat_locations[0];
         },
         kBadFat, false},
        {"outside the file",
         [&](CfbImage& img) {
             unmark(img);
             // The extra FAT sector of this case puts the header's second DIFAT slot to use;
             // sector 90000 lies far past the end of the file.
             img.header.difat[1] = 90000;
         },
         kBadFat, false, CfbOptions{.extra_fat_sectors = 1}},
        {"listed twice",
         [&](CfbImage& img) {
             unmark(img);
             img.header.difat[1] = img.header.difat[0];
         },
         kBadFat, false, CfbOptions{.extra_fat_sectors = 1}},
        {"another FAT sector marked free",
         [&](CfbImage& img) {
             unmark(img);
             img.fat[img.fat_locations[1]] = raw::kFreeSect;
         },
         kBadFat, false, CfbOptions{.extra_fat_sectors = 1}},
        {"the directory is broken too",
         [&](CfbImage& img) {
             unmark(img);
             // A real fault found later must win over the strict rule: the directory's text is
             // reported and strict_rule is false.
             img.directory[0].type = raw::kTypeStorage;
         },
         kBadDirectory, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CfbImage img = CfbWriter(sample_tree(), c.options).layout();
        c.tweak(img);
        const std::string bytes = img.serialize();
        auto strict = open_checked(bytes, Mode::Strict);
        ASSERT_FALSE(strict.ok());
        EXPECT_EQ(strict.error().error.text(), c.fault);
        EXPECT_EQ(strict.error().strict_rule, c.strict_rule);
        EXPECT_EQ(fault(bytes, Mode::Strict), c.fault);  // the plain opening keeps the text
        // A file refused by the strict rule alone has to be readable in permissive mode, which
        // proves that the flag was right.
        if (c.strict_rule) expect_sample_streams(bytes);
    }
}

// The root's name is never looked up, so strict mode takes it however its
// length and padding are written (Word 6 wrote such roots); a malformed name
// of an entry that is looked up is still refused.
TEST_F(CfbTest, RootNameIsNotHeldToTheFormat) {
    // The name "Root Entry" with its terminator takes 11 units, 22 bytes. So 21 is odd, 20 leaves
    // out the terminator, 0x80 is more than the 64-byte field, and 32 units of R fill that field
    // with no terminator at all.
    const std::vector<std::pair<const char*, std::function<void(CfbImage&)>>> roots = {
        {"odd length", [](CfbImage& img) { img.directory[0].name_length = 21; }},
        {"length 0", [](CfbImage& img) { img.directory[0].name_length = 0; }},
        {"length past 64", [](CfbImage& img) { img.directory[0].name_length = 0x80; }},
        {"length one unit short", [](CfbImage& img) { img.directory[0].name_length = 20; }},
        {"no terminator", [](CfbImage& img) { img.directory[0].name = std::u16string(32, u'R'); }},
    };
    for (const auto& [name, tweak] : roots) {
        CfbImage img = CfbWriter(sample_tree()).layout();
        tweak(img);
        const std::string bytes = img.serialize();
        EXPECT_EQ(fault(bytes, Mode::Strict, "Small"), "") << name;
        EXPECT_EQ(fault(bytes, Mode::Permissive, "Large"), "") << name;
        // Reads the file written by the permissive opening just above, which holds the same bytes
        // as the strict one.
        EXPECT_EQ(olefile_reads(last_path_), sample_reads()) << name;
    }
    CfbImage img = CfbWriter(sample_tree()).layout();
    // Small with its terminator takes 12 bytes, so 11 is an odd length. The name is needed for
    // lookups, and strict mode refuses the file at opening.
    img.directory[entry_id(img, "Small")].name_length = 11;
    EXPECT_EQ(fault(img.serialize(), Mode::Strict), kBadDirectory);
}

// A root mini stream whose chain runs on past what its size needs: when no
// other chain reaches those sectors only the strict rule refuses the file;
// a tail that is broken, loops, or runs into another chain is a broken file.
TEST_F(CfbTest, MiniStreamChainLongerThanItsSize) {
    // A tweak gets the last sector of the root's mini stream chain and an added sector that no
    // chain uses yet. Cases that lead the chain elsewhere ignore the spare one.
    struct Case {
        const char* name;
        std::function<void(CfbImage&, std::uint32_t last, std::uint32_t spare)> tweak;
        std::string_view fault;
        bool strict_rule;
    };
    auto end_at = [](CfbImage& img, std::uint32_t s) { img.fat[s] = raw::kEndOfChain; };
    const std::vector<Case> cases = {
        {"one spare sector", [&](CfbImage& img, std::uint32_t last, std::uint32_t spare) {
             img.fat[last] = spare;
             end_at(img, spare);
         }, kBadChain, true},
        {"two spare sectors", [&](CfbImage& img, std::uint32_t last, std::uint32_t spare) {
             const std::uint32_t more = img.add_sector();
             img.fat[last] = spare;
             img.fat[spare] = more;
             end_at(img, more);
         }, kBadChain, true},
        {"spare sector marked free", [](CfbImage& img, std::uint32_t last, std::uint32_t spare) {
             // The spare sector's own FAT entry stays as add_sector left it, so the longer chain
             // has no proper end and is broken rather than just too long.
             img.fat[last] = spare;
         }, kBadChain, false},
        {"spare sector loops back", [&](CfbImage& img, std::uint32_t last, std::uint32_t spare) {
             img.fat[last] = spare;
             // Leads back to the first sector of the mini stream. The loop lies wholly behind the
             // part that the size needs, so the reader must follow the chain past that point to
             // see it.
             img.fat[spare] = img.directory[0].start;
         }, kChainLoop, false},
        {"runs into a stream's chain", [&](CfbImage& img, std::uint32_t last, std::uint32_t) {
             // Joins Large at its second sector, so comparing start sectors alone would miss that
             // two chains share the rest.
             img.fat[last] = img.chain(img.directory[entry_id(img, "Large")].start)[1];
         }, kBadChain, false},
        {"runs into the directory", [&](CfbImage& img, std::uint32_t last, std::uint32_t) {
             img.fat[last] = img.directory_locations.front();
         }, kBadChain, false},
        {"shares its spare sector", [&](CfbImage& img, std::uint32_t last, std::uint32_t spare) {
             img.fat[last] = spare;
             end_at(img, spare);
             // Both chains now end in the spare sector. Large is too long as well, but the shared
             // sector is what makes this a broken file.
             img.fat[img.chain(img.directory[entry_id(img, "Large")].start).back()] = spare;
         }, kBadChain, false},
        {"a stream starts at its spare sector", [&](CfbImage& img, std::uint32_t last, std::uint32_t spare) {
             img.fat[last] = spare;
             end_at(img, spare);
             img.directory[entry_id(img, "Empty")].start = spare;
             // At 4096 bytes a stream is no longer a mini stream, so the start value set above
             // counts as a regular sector number and collides with the spare sector.
             img.directory[entry_id(img, "Empty")].size = 4096;
         }, kBadChain, false},
        {"ends at an unmarked FAT sector", [&](CfbImage& img, std::uint32_t last, std::uint32_t) {
             // Joins two deviations that are strict rules when alone, a chain that is too long and
             // a FAT sector marked end of chain. Together they put a FAT sector inside a chain,
             // which is a broken file.
             img.fat[last] = img.fat_locations[0];
             end_at(img, img.fat_locations[0]);
         }, kBadFat, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CfbImage img = CfbWriter(sample_tree()).layout();
        // The end of the chain is looked up before the tweak, which changes that sector's link and
        // would make a later lookup give another sector.
        const std::uint32_t last = img.chain(img.directory[0].start).back();
        const std::uint32_t spare = img.add_sector();
        c.tweak(img, last, spare);
        const std::string bytes = img.serialize();
        auto strict = open_checked(bytes, Mode::Strict);
        ASSERT_FALSE(strict.ok());
        EXPECT_EQ(strict.error().error.text(), c.fault);
        EXPECT_EQ(strict.error().strict_rule, c.strict_rule);
        if (c.strict_rule) {
            EXPECT_EQ(olefile_reads(last_path_), sample_reads());
            expect_sample_streams(bytes);
        }
    }
}

// A file that is no compound file hands its first bytes to the reader.
TEST_F(CfbTest, NotACompoundFileKeepsItsFirstBytes) {
    // The length is passed explicitly because the bytes contain zeros, at which a plain C string
    // would end.
    auto opened = open_checked(std::string("\x09\x04\x06\x00\x00\x00\x10\x00\x00\x00rest", 14), Mode::Permissive);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().error.text(), kNotCompound);
    EXPECT_FALSE(opened.error().strict_rule);
    // Eight bytes come back, as many as the compound file signature has, so a caller can look for
    // another format without reading the file again.
    EXPECT_EQ(opened.error().leading, std::string("\x09\x04\x06\x00\x00\x00\x10\x00", 8));
}

TEST_F(CfbTest, BudgetsAndStopsPassThrough) {
    std::string bytes = CfbWriter(sample_tree()).build();
    // 8192 bytes are enough to open the file but not to read the 20000 of Large, so the budget
    // runs out in read_stream and covers the whole life of the File.
    auto small_budget = open(bytes, Mode::Strict, 8192);
    ASSERT_TRUE(small_budget.ok()) << small_budget.error().text();
    auto too_much = small_budget->read_stream(*small_budget->find("Large"), 1 << 20);
    ASSERT_FALSE(too_much.ok());
    EXPECT_EQ(xlsx::Error::from(too_much.error()),
              (xlsx::Error{scan::Status::ResourceLimit, "XLS compound read limit: 8192 bytes"}));

    // The second budget limits work rather than bytes. Five units are used up before the opening
    // is done, although the read budget is untouched by the test.
    auto few_calls = open(bytes, Mode::Strict, compound::kReadBudget, 5);
    ASSERT_FALSE(few_calls.ok());
    EXPECT_EQ(few_calls.error().text(), "XLS compound work limit");

    control::ScanControl scan("cfb-stop");
    auto f = open_with(bytes, Mode::Strict, scan);
    ASSERT_TRUE(f.ok());
    // Cancelled only after a successful opening, so the failure shows that reading a stream tests
    // for a stop too, and that the copy passed to open_with shares its state with this one.
    scan.cancel();
    auto r = f->read_stream(*f->find("Large"), 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(xlsx::Error::from(r.error()), (xlsx::Error{scan::Status::Damaged, "Document work stopped: Cancelled"}));
}

}  // namespace
}  // namespace quillmere::cfb
