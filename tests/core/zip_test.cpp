/*
 * Builds ZIP archives, sound and broken, with ZipWriter or with installed tools and checks how the
 * zip module opens and reads them. Opening judges the end record and the central directory,
 * opening an entry judges its local header and encryption, and reading to the end brings the
 * length, CRC and authentication checks. The broken cases follow that order: a table changes one
 * or a few fields of a good archive and states the expected error. The helpers open_bytes and
 * read_all cover the usual path from bytes in memory to an entry's contents. The last tests
 * compare results with zip, unzip and 7-Zip.
 */
#include "zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive.h"
#include "support/installed.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace quillmere {
namespace {

using testing::ZipEncryption;
using testing::ZipEntry;
using testing::ZipMethod;
using testing::ZipWriter;
using zip::ErrorKind;

// Moves the bytes into the input, which the archive then shares, so callers can pass a temporary
// string.
std::shared_ptr<zip::Input> memory(std::string bytes) { return std::make_shared<zip::MemoryInput>(std::move(bytes)); }

// Succeeds even when a local header is wrong, since it is the directory that is judged here. Tests
// of local headers depend on that and expect their error one step later.
zip::Result<zip::Archive> open_bytes(std::string bytes) { return zip::Archive::open(memory(std::move(bytes))); }

// All plain bytes of entry `index`, read in 64 KiB steps.
zip::Result<std::string> read_all(const zip::Archive& archive, std::size_t index, const zip::ReadOptions& options) {
    // An entry that cannot be opened, for example for want of a password, gives its error here
    // before any byte is read.
    QM_TRY(zip::EntryReader reader, archive.open_entry(index, options));
    std::string out;
    std::vector<std::uint8_t> buffer(zip::kMaxRead);
    for (;;) {
        // An error in the middle of an entry discards what was read so far, so a caller gets
        // either all the bytes or the error.
        QM_TRY(std::size_t n, reader.read(buffer));
        // A count of 0 marks the end. The checks at the end of an entry have passed by then, as a
        // failed one comes back as an error instead.
        if (n == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
}

// The same seed gives the same bytes in every run, so a failure can be repeated. Such data hardly
// shrinks under deflate, which keeps the compressed side large as well.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// Writes the low byte first, as ZIP headers store their numbers: 500 is 0x01F4 and becomes F4 01.
// It overwrites two bytes in place, so the offsets in the archive stay valid.
void patch16(std::string& bytes, std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<char>(v & 0xFF);
    bytes[at + 1] = static_cast<char>(v >> 8);
}

// Offset of the first central record in a well-formed archive.
std::size_t central_offset(const std::string& bytes) {
    auto end = zip::find_end_record(*memory(bytes));
    EXPECT_TRUE(end.ok());
    // Falls back to 0 after a reported failure, so the caller can go on without reading an error
    // as a value.
    return end.ok() ? end->directory_offset : 0;
}

// The archive is built by a function and not stored, so each one is made when its turn comes,
// inside the trace that names the case.
struct DirectoryCase {
    const char* what;
    std::function<std::string()> build;
    ErrorKind kind;
    std::string message;
};

// Expects both a kind and a message, since callers treat Damaged, Unsupported and Limit
// differently.
TEST(ZipDirectory, RefusesMalformedDirectories) {
    // Returns a new writer by value, so what one case changes cannot leak into the next.
    auto one = [] {
        ZipWriter w;
        w.add("a.txt", "hello");
        return w;
    };
    const std::vector<DirectoryCase> cases = {
        {"21 bytes", [] { return std::string(21, '\0'); }, ErrorKind::Damaged, "ZIP directory missing"},
        {"comment length short of the end",
         [&] {
             ZipWriter w = one();
             // The declared comment ends two bytes before the end of the file. These two bytes
             // belong to nothing, which is the same as data appended to an archive without a
             // comment.
             w.comment = std::string(10, 'c');
             w.trailing = "xx";
             return w.build();
         },
         ErrorKind::Unsupported, "ZIP data after the end record"},
        {"bytes appended",
         [&] {
             ZipWriter w = one();
             w.trailing = "appended";
             return w.build();
         },
         ErrorKind::Unsupported, "ZIP data after the end record"},
        {"prefix without moved offsets",
         [&] {
             ZipWriter w = one();
             // The recorded offsets still count from the archive's own start, so they are 100 too
             // low and the directory no longer ends where the end record begins.
             w.prefix = std::string(100, 'p');
             return w.build();
         },
         ErrorKind::Damaged, "Invalid ZIP directory extent"},
        {"gap before the end record",
         [&] {
             ZipWriter w = one();
             // The single central record takes at least 51 bytes, 46 fixed and 5 for the name, so
             // a size of 40 leaves bytes between the directory and the end record.
             w.end.directory_size = 40;
             return w.build();
         },
         ErrorKind::Damaged, "Invalid ZIP directory extent"},
        {"10,001 entries",
         [&] {
             ZipWriter w = one();
             // Both counts are raised together, because differing ones would be refused as a
             // multi-volume archive. The archive really holds one entry, so the limit has to apply
             // before the records are walked.
             w.end.total_entries = 10001;
             w.end.entries_on_disk = 10001;
             return w.build();
         },
         ErrorKind::Limit, "ZIP directory limit; ZIP64 is unsupported"},
        {"directory over 16 MiB",
         [&] {
             ZipWriter w = one();
             // One byte more than 16 MiB. The file is far smaller, so the Limit kind also shows
             // that the size is tested before the extent of the directory.
             w.end.directory_size = 16777217;
             return w.build();
         },
         ErrorKind::Limit, "ZIP directory limit; ZIP64 is unsupported"},
        {"ZIP64 offset marker",
         [&] {
             ZipWriter w = one();
             // All bits set means that the real value stands in a ZIP64 record.
             w.end.directory_offset = 0xFFFFFFFF;
             return w.build();
         },
         ErrorKind::Limit, "ZIP directory limit; ZIP64 is unsupported"},
        {"ZIP64 locator",
         [&] {
             ZipWriter w = one();
             w.zip64_end = true;
             return w.build();
         },
         ErrorKind::Limit, "ZIP directory limit; ZIP64 is unsupported"},
        {"second disk",
         [&] {
             ZipWriter w = one();
             w.end.disk_number = 1;
             return w.build();
         },
         ErrorKind::Damaged, "Multi-volume ZIP is unsupported"},
        {"per-disk count differs",
         [&] {
             ZipWriter w = one();
             // One entry in total but two on this disk cannot both be true of an archive in a
             // single file.
             w.end.entries_on_disk = 2;
             return w.build();
         },
         ErrorKind::Damaged, "Multi-volume ZIP is unsupported"},
        {"4 declared, 3 held",
         [] {
             ZipWriter w;
             w.add("a", "1").add("b", "2").add("c", "3");
             // The walk goes by the declared count and finds no record where the fourth should
             // start.
             w.end.total_entries = 4;
             w.end.entries_on_disk = 4;
             return w.build();
         },
         ErrorKind::Damaged, "Invalid central directory entry"},
        {"3 declared, 4 held",
         [] {
             ZipWriter w;
             w.add("a", "1").add("b", "2").add("c", "3").add("d", "4");
             // All three declared records are read well, but bytes of the directory are left over.
             // Without this check the fourth member would go unnoticed.
             w.end.total_entries = 3;
             w.end.entries_on_disk = 3;
             return w.build();
         },
         ErrorKind::Damaged, "Central directory count mismatch"},
        {"bad central signature",
         [&] {
             ZipWriter w = one();
             w.entries()[0].central_signature = 0x02014b51;
             return w.build();
         },
         ErrorKind::Damaged, "Invalid central directory entry"},
        {"comment past the directory",
         [&] {
             std::string bytes = one().build();
             // Offset 32 in a central record is the length of its comment. Announcing 500 bytes
             // makes the record run far past the directory's end.
             patch16(bytes, central_offset(bytes) + 32, 500);
             return bytes;
         },
         ErrorKind::Damaged, "Truncated central directory"},
        {"member on another disk",
         [&] {
             ZipWriter w = one();
             w.entries()[0].disk_start = 1;
             return w.build();
         },
         ErrorKind::Damaged, "Multi-volume ZIP member"},
        {"ZIP64 size marker",
         [&] {
             ZipWriter w = one();
             // The same marker in the size field of a single entry. It is refused while the
             // directory is read, so the archive as a whole does not open.
             w.entries()[0].size = 0xFFFFFFFF;
             return w.build();
         },
         ErrorKind::Limit, "ZIP64 is unsupported"},
        {"ZIP64 extra record",
         [&] {
             ZipWriter w = one();
             // The extra record alone is enough for a refusal, even though the ordinary size
             // fields hold usable values.
             w.entries()[0].extra = testing::zip64_extra(5, 5, std::nullopt);
             return w.build();
         },
         ErrorKind::Limit, "ZIP64 is unsupported"},
        {"extra record header cut",
         [&] {
             ZipWriter w = one();
             // A record in the extra field begins with four bytes, two of type and two of length,
             // and fewer are left here.
             w.entries()[0].extra = "\x0a\x00\x00";
             return w.build();
         },
         ErrorKind::Damaged, "Truncated ZIP extra field"},
        {"extra record data one byte long",
         [&] {
             ZipWriter w = one();
             // The whole record has eight bytes, four of header and four of data. Cutting it to
             // seven leaves a declared length of 4 with three bytes behind it.
             w.entries()[0].extra = testing::zip_extra(0x5455, "abcd").substr(0, 7);
             return w.build();
         },
         ErrorKind::Damaged, "Truncated ZIP extra field"},
        {"invalid UTF-8 with the flag",
         [] {
             ZipWriter w;
             ZipEntry e;
             // The byte 81 can only continue a UTF-8 sequence, so it is invalid after "ab". With
             // the flag unset the same byte would be a valid code page 437 letter.
             e.name = "ab\x81.txt";
             e.utf8 = true;
             w.add(e);
             return w.build();
         },
         ErrorKind::Damaged, "invalid utf-8 sequence of 1 bytes from index 2"},
        {"incomplete UTF-8 with the flag",
         [] {
             ZipWriter w;
             ZipEntry e;
             // The name ends two bytes into a three-byte character, so the fault is an incomplete
             // sequence and not an invalid one.
             e.name = "ab\xE2\x82";
             e.utf8 = true;
             w.add(e);
             return w.build();
         },
         ErrorKind::Damaged, "incomplete utf-8 byte sequence from index 2"},
    };
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto archive = open_bytes(c.build());
        ASSERT_FALSE(archive.ok());
        EXPECT_EQ(archive.error().kind, c.kind);
        EXPECT_EQ(archive.error().message, c.message);
    }
}

// An end record with bytes after it (a newline a transfer added, say) is a
// whole archive whose tail is refused; a file without an end record, as a
// truncated one, has no directory. Archive expansion and the Office
// packages read the same verdict from the end-record search.
TEST(ZipDirectory, BytesAfterTheEndRecordAreNotAMissingDirectory) {
    ZipWriter writer;
    writer.add({.name = "[Content_Types].xml", .data = std::string(300, 't'), .method = ZipMethod::Deflate});
    writer.add({.name = "word/document.xml", .data = random_bytes(5000, 7), .method = ZipMethod::Deflate});
    // Four bytes of comment make it possible to cut the file inside the comment, and they count in
    // the distances of the tail-window cases below.
    writer.comment = "note";
    const std::string whole = writer.build();
    // A stored archive as the last member of another, which is then cut
    // before its own directory: the member's end record stands in the data.
    ZipWriter inner_writer;
    inner_writer.add("a.txt", "inner");
    const std::string inner = inner_writer.build();
    ZipWriter outer;
    outer.add("x.txt", "x");
    outer.add("inner.zip", inner);
    const std::string nested = outer.build();
    // The inner archive is stored without compression, so its bytes can be found as they are
    // inside the outer one.
    const std::size_t inner_end = nested.find(inner) + inner.size();

    struct Case {
        const char* what;
        std::string bytes;
        ErrorKind kind;
        std::string_view message;
    };
    // An end record with the longest comment is 22 + 65,535 = 65,557 bytes. The record and its
    // note take 26, so 65,531 appended bytes just keep it within that distance from the end and
    // one more puts it out of reach. In the last row five bytes follow the inner archive's end
    // record, which must not be taken for the outer archive's own.
    const Case cases[] = {
        {"a newline", whole + "\n", ErrorKind::Unsupported, zip::kDataAfterEnd},
        {"CR LF", whole + "\r\n", ErrorKind::Unsupported, zip::kDataAfterEnd},
        {"an empty archive and a newline", ZipWriter().build() + "\n", ErrorKind::Unsupported, zip::kDataAfterEnd},
        {"65,531 bytes: the record still in the tail window", whole + std::string(65531, '\n'), ErrorKind::Unsupported,
         zip::kDataAfterEnd},
        {"65,532 bytes: the record out of reach", whole + std::string(65532, '\n'), ErrorKind::Damaged,
         zip::kDirectoryMissing},
        {"cut in the comment", whole.substr(0, whole.size() - 2), ErrorKind::Damaged, zip::kDirectoryMissing},
        {"cut in the end record", whole.substr(0, whole.size() - 10), ErrorKind::Damaged, zip::kDirectoryMissing},
        {"cut in half", whole.substr(0, whole.size() / 2), ErrorKind::Damaged, zip::kDirectoryMissing},
        {"cut after a stored archive", nested.substr(0, inner_end + 5), ErrorKind::Damaged, zip::kDirectoryMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto archive = open_bytes(c.bytes);
        ASSERT_FALSE(archive.ok());
        EXPECT_EQ(archive.error().kind, c.kind);
        EXPECT_EQ(archive.error().message, c.message);
        // The same bytes go through the archive layer, which has to give the same message and turn
        // the kind into the matching scan status.
        auto expanded = archive::directory(memory(c.bytes));
        ASSERT_FALSE(expanded.ok());
        EXPECT_EQ(expanded.error().message, c.message);
        EXPECT_EQ(expanded.error().status, c.kind == ErrorKind::Unsupported ? scan::Status::Unsupported
                                                                           : scan::Status::Damaged);
    }
    // A record whose comment reaches the end wins over one followed by bytes.
    EXPECT_TRUE(open_bytes(whole).ok());
    // The intact outer archive also holds the inner end record in its data, and it opens by its
    // own record at the end.
    EXPECT_TRUE(open_bytes(nested).ok());
}

// Collects the forms at the edge of what is allowed, so that the refusals above do not grow to
// cover good archives.
TEST(ZipDirectory, ReadsEntriesAndEdges) {
    // A bare end record is an empty archive.
    ZipWriter empty;
    std::string bare = empty.build();
    // An end record without a comment is 22 bytes, the least an archive can be; the table above
    // refuses 21.
    ASSERT_EQ(bare.size(), 22u);
    auto none = open_bytes(bare);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->entries().empty());
    EXPECT_EQ(none->directory_offset(), 0u);

    // Longest comment, code page 437 names, attributes, times and order.
    ZipWriter w;
    // The largest length that its 16-bit field can hold, which puts the end record as far from the
    // end of the file as it can be.
    w.comment = std::string(65535, 'c');
    ZipEntry e;
    // The literal is split after the escape, as "b" and "e" would otherwise be read as more hex
    // digits.
    e.name = "\x81" "ber.txt";
    e.data = "x";
    e.time = testing::dos_time(10, 20, 30);
    e.date = testing::dos_date(2021, 6, 15);
    w.add(e);
    w.add_directory("docs/");
    ZipEntry utf;
    utf.name = "r\xC3\xA9sum\xC3\xA9.pdf";
    utf.utf8 = true;
    utf.data = "pdf";
    // The high byte names the host system, 0 for MS-DOS, and the low byte the version. The entries
    // that leave this field alone report host 3, which is Unix.
    utf.version_made_by = 0x0014;  // MS-DOS
    w.add(utf);
    w.add("a.pdf", "dup");
    w.add("a.pdf", "dup again");
    auto archive = open_bytes(w.build());
    ASSERT_TRUE(archive.ok()) << archive.error().message;
    const auto& entries = archive->entries();
    // Directories and repeated names each keep a place of their own, so an index counts them too.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "\xC3\xBC" "ber.txt");  // 0x81 is "ü"
    // The raw name keeps the bytes as stored beside the decoded one.
    EXPECT_EQ(entries[0].raw_name, "\x81" "ber.txt");
    // The top four bits of a Unix mode hold the file type: 0x8000 is a regular file, 0x4000 a
    // directory.
    EXPECT_EQ(entries[0].mode() & 0xF000, 0x8000u);
    EXPECT_EQ(entries[0].host_system(), 3);
    EXPECT_EQ(entries[0].dos_time, testing::dos_time(10, 20, 30));
    EXPECT_EQ(entries[1].mode() & 0xF000, 0x4000u);
    EXPECT_EQ(entries[2].name, "r\xC3\xA9sum\xC3\xA9.pdf");
    EXPECT_EQ(entries[2].host_system(), 0);
    EXPECT_EQ(entries[3].name, entries[4].name);  // repeated names are the caller's concern
    // Of the two entries with this name, at 3 and 4, the search gives the first. The next line
    // shows that it respects case.
    EXPECT_EQ(archive->find("a.pdf"), std::optional<std::size_t>(3));
    EXPECT_FALSE(archive->find("A.pdf"));

    // Prepended bytes with moved offsets (a self-extracting archive) are fine.
    ZipWriter sfx;
    sfx.prefix = std::string(300, 'p');
    // Raises the recorded offsets by the length of the prefix. That is the difference from the
    // refused case with a prefix, whose offsets stayed as they were.
    sfx.shift_offsets = true;
    sfx.add("a.txt", "hello", ZipMethod::Deflate);
    auto shifted = open_bytes(sfx.build());
    ASSERT_TRUE(shifted.ok()) << shifted.error().message;
    // Reading the contents proves more than opening: the offset of the local header has to be
    // right as well.
    EXPECT_EQ(read_all(*shifted, 0, {}).value_or("?"), "hello");
}

TEST(ZipDirectory, CodePage437UpperHalf) {
    std::string all;
    // Adds the 128 upper bytes in order, so the first and last decoded characters belong to 0x80
    // and 0xFF.
    for (int b = 0x80; b <= 0xFF; ++b) all.push_back(static_cast<char>(b));
    const std::string text = zip::decode_cp437(all);
    EXPECT_EQ(text.substr(0, 2), "\xC3\x87");                  // 0x80 -> U+00C7
    EXPECT_EQ(text.substr(text.size() - 2), "\xC2\xA0");       // 0xFF -> U+00A0
    EXPECT_EQ(zip::decode_cp437("\x01" "a\x7f"), "\x01" "a\x7f");  // control characters stay
    EXPECT_NE(text.find("\xE2\x95\x94"), std::string::npos);   // 0xC9 -> U+2554
}

// Each case opens well and fails when the entry's data is located, since the directory can be read
// without looking at a local header.
TEST(ZipLocalHeader, MustAgreeWithTheDirectory) {
    struct Case {
        const char* what;
        std::function<void(ZipEntry&)> edit;
        ErrorKind kind;
        std::string message;
    };
    // The cases edit either the local copy of a field or, for the extent and the header offset,
    // the value in the directory. A header placed past the end of the file is a failed read and so
    // has the kind Io, not Damaged.
    const std::vector<Case> cases = {
        {"signature", [](ZipEntry& e) { e.local_signature = 0x04034b51; }, ErrorKind::Damaged, "ZIP local header mismatch"},
        {"flags", [](ZipEntry& e) { e.local_flags = 0x0002; }, ErrorKind::Damaged, "ZIP local header mismatch"},
        {"UTF-8 bit and another flag", [](ZipEntry& e) { e.local_flags = 0x0802; }, ErrorKind::Damaged,
         "ZIP local header mismatch"},
        // A name that is not ASCII reads differently with and without the bit.
        {"UTF-8 bit only in the central record, name not ASCII",
         [](ZipEntry& e) {
             e.name = "caf\xC3\xA9.txt";
             e.utf8 = true;
             e.local_flags = 0x0000;
         },
         ErrorKind::Damaged, "ZIP local header mismatch"},
        {"UTF-8 bit only in the local header, name not ASCII",
         [](ZipEntry& e) {
             e.name = "caf\x82.txt";
             e.local_flags = 0x0800;
         },
         ErrorKind::Damaged, "ZIP local header mismatch"},
        {"method", [](ZipEntry& e) { e.local_method = 8; }, ErrorKind::Damaged, "ZIP local header mismatch"},
        {"ZIP64 size", [](ZipEntry& e) { e.local_size = 0xFFFFFFFF; }, ErrorKind::Limit, "ZIP64 is unsupported"},
        {"name", [](ZipEntry& e) { e.local_name = "b.txt"; }, ErrorKind::Damaged, "ZIP local name mismatch"},
        {"data reaching the directory", [](ZipEntry& e) { e.compressed_size = 4000; }, ErrorKind::Damaged,
         "ZIP member exceeds data extent"},
        {"header beyond the file", [](ZipEntry& e) { e.header_offset = 90000; }, ErrorKind::Io,
         "failed to fill whole buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter w;
        ZipEntry e;
        e.name = "a.txt";
        e.data = "hello world";
        // Runs after the defaults are set and before the entry is added, so an edit can replace
        // the name as well as a header field.
        c.edit(e);
        w.add(e);
        auto archive = open_bytes(w.build());
        ASSERT_TRUE(archive.ok()) << archive.error().message;
        auto offset = archive->data_offset(0);
        ASSERT_FALSE(offset.ok());
        EXPECT_EQ(offset.error().kind, c.kind);
        EXPECT_EQ(offset.error().message, c.message);
        // Opening the entry must refuse with the same words as data_offset, so no reader can get
        // past a header that does not agree.
        auto reader = archive->open_entry(0, {});
        ASSERT_FALSE(reader.ok());
        EXPECT_EQ(reader.error().message, c.message);
    }

    // The CRC-32 and sizes of the local header are reported, not judged.
    ZipWriter w;
    ZipEntry e;
    e.name = "a.txt";
    e.data = "hello world";
    // These three values are wrong on purpose. Reading goes by the directory's values, so the
    // contents still come out whole at the end of the test.
    e.local_crc32 = 7;
    e.local_compressed_size = 8;
    e.local_size = 9;
    w.add(e);
    auto archive = open_bytes(w.build());
    ASSERT_TRUE(archive.ok());
    auto local = archive->local_header(0);
    ASSERT_TRUE(local.ok()) << local.error().message;
    // The data starts after the fixed header and the five bytes of "a.txt", as the entry has no
    // extra field.
    EXPECT_EQ(local->data, zip::kLocalHeaderSize + 5);
    EXPECT_EQ(local->crc32, 7u);
    EXPECT_EQ(local->compressed_size, 8u);
    EXPECT_EQ(local->size, 9u);
    EXPECT_EQ(read_all(*archive, 0, {}).value_or("?"), "hello world");
}

// Writers that set the UTF-8 bit in one header and not the other: with every
// name byte ASCII the name reads the same either way, so the entries open.
TEST(ZipLocalHeader, UtfBitAloneOnAsciiNames) {
    struct Case {
        const char* what;
        bool central_utf8;
        std::uint16_t local_flags;
        bool descriptor;
    };
    // A local flags value replaces the whole field, so the last row has to state the descriptor
    // bit itself: 0x0808 is bit 11 (0x0800) plus bit 3 (0x0008).
    const std::vector<Case> cases = {
        {"bit 11 in the local headers only", false, 0x0800, false},
        {"bit 11 in the central records only", true, 0x0000, false},
        {"bit 11 in the local headers, sizes in descriptors", false, 0x0808, true},
    };
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"[Content_Types].xml", "<Types/>"},
        {"_rels/.rels", "<Relationships/>"},
        {"xl/workbook.xml", std::string(5000, 'w')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter w;
        for (const auto& [name, data] : parts) {
            ZipEntry e;
            e.name = name;
            e.data = data;
            e.method = ZipMethod::Deflate;
            e.utf8 = c.central_utf8;
            e.data_descriptor = c.descriptor;
            e.local_flags = c.local_flags;
            w.add(e);
        }
        auto archive = open_bytes(w.build());
        ASSERT_TRUE(archive.ok()) << archive.error().message;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(archive->entries()[i].name, parts[i].first);
            auto got = read_all(*archive, i, {});
            ASSERT_TRUE(got.ok()) << parts[i].first << ": " << got.error().message;
            EXPECT_EQ(*got, parts[i].second);
        }
    }
}

// Compares contents for both methods, for an empty entry and for one whose sizes follow its data.
TEST(ZipRead, StoredAndDeflatedContents) {
    // 800,000 bytes need at least 13 reads of 64 KiB, so state has to survive from one read to the
    // next. The first part hardly compresses and the second almost vanishes, which tries deflate
    // at both extremes.
    const std::string big = random_bytes(300000, 1) + std::string(500000, 'z');
    ZipWriter w;
    w.add("stored.bin", big, ZipMethod::Store);
    w.add("deflated.bin", big, ZipMethod::Deflate);
    w.add("empty.txt", "", ZipMethod::Deflate);
    ZipEntry dd;
    dd.name = "descriptor.txt";
    dd.data = "written with a data descriptor";
    dd.method = ZipMethod::Deflate;
    // With a data descriptor the local header does not have to know the sizes in advance, so the
    // reader has to take them from the directory.
    dd.data_descriptor = true;
    w.add(dd);
    auto archive = open_bytes(w.build());
    ASSERT_TRUE(archive.ok()) << archive.error().message;
    for (std::size_t i = 0; i < 2; ++i) {
        auto got = read_all(*archive, i, {});
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, big);
    }
    // The fallback "?" keeps a failed read apart from an entry that really is empty.
    EXPECT_EQ(read_all(*archive, 2, {}).value_or("?"), "");
    EXPECT_EQ(read_all(*archive, 3, {}).value_or("?"), "written with a data descriptor");

    // No read hands out more than the buffer, and a stream reports its method.
    auto reader = archive->open_entry(1, {});
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->method(), zip::kMethodDeflate);
    std::vector<std::uint8_t> small(1000);
    auto n = reader->read(small);
    ASSERT_TRUE(n.ok());
    EXPECT_LE(*n, 1000u);
    // The count of produced bytes is that of bytes handed out, even if the decoder works ahead
    // internally.
    EXPECT_EQ(reader->produced(), *n);
}

// These faults show only when the entry has been read, so every archive here opens without error.
TEST(ZipRead, EndChecksAndTheOutputLimit) {
    const std::string text = "The quick brown fox jumps over the lazy dog. ";
    std::string repeated;
    for (int i = 0; i < 2000; ++i) repeated += text;
    struct Case {
        const char* what;
        std::function<void(ZipEntry&)> edit;
        zip::ReadOptions options;
        ErrorKind kind;
    };
    zip::ReadOptions exact;
    zip::ReadOptions capped;
    // Set with a declared size of 100 in the last row, while the stream inflates to 90,000 bytes.
    capped.limit = 100;
    // The kinds also fix the order of the checks where two of them would fail. In the corrupt row
    // the first byte, FF, announces a block type that deflate reserves, so decoding fails at once.
    const std::vector<Case> cases = {
        {"CRC", [](ZipEntry& e) { e.crc32 = 1234; }, exact, ErrorKind::Verification},
        {"stored, compressed size short",
         [&](ZipEntry& e) {
             e.method = ZipMethod::Store;
             e.compressed_size = static_cast<std::uint32_t>(repeated.size() - 10);
             // The CRC is that of the shortened data, so the CRC check passes and the missing ten
             // bytes are left for the length check to find.
             e.crc32 = testing::zip_crc32(repeated.substr(0, repeated.size() - 10));
         },
         exact, ErrorKind::Length},
        {"deflate stream ends before its data",
         [&](ZipEntry& e) { e.raw = testing::raw_deflate(repeated) + "trailing"; }, exact, ErrorKind::Length},
        {"deflate stream cut short",
         [&](ZipEntry& e) {
             std::string d = testing::raw_deflate(repeated);
             // Half a stream yields correct output as far as it goes, so the fault can be seen
             // only by what is missing at the end.
             e.raw = d.substr(0, d.size() / 2);
         },
         exact, ErrorKind::Verification},  // the CRC of the partial output is tested first
        {"corrupt deflate", [](ZipEntry& e) { e.raw = std::string("\xff\xff\xff\xff\xff", 5); }, exact,
         ErrorKind::Damaged},
        {"more output than declared",
         [&](ZipEntry& e) { e.size = 100; }, capped, ErrorKind::Limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter w;
        ZipEntry e;
        e.name = "a.txt";
        e.data = repeated;
        e.method = ZipMethod::Deflate;
        c.edit(e);
        w.add(e);
        auto archive = open_bytes(w.build());
        ASSERT_TRUE(archive.ok()) << archive.error().message;
        auto got = read_all(*archive, 0, c.options);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
        if (c.kind == ErrorKind::Limit) {
            EXPECT_EQ(got.error().message, "ZIP expanded entry limit");
        }
    }

    // Without the length checks the bytes come through and only the CRC counts.
    ZipWriter w;
    ZipEntry e;
    e.name = "a.txt";
    e.data = "0123456789";
    // Declares half of the ten bytes while the CRC stays that of all of them, so the two kinds of
    // check disagree about the entry.
    e.size = 5;
    w.add(e);
    auto archive = open_bytes(w.build());
    ASSERT_TRUE(archive.ok());
    zip::ReadOptions loose;
    loose.exact_length = false;
    EXPECT_EQ(read_all(*archive, 0, loose).value_or("?"), "0123456789");
    // The same entry under the default options is refused for its length.
    EXPECT_EQ(read_all(*archive, 0, {}).error().kind, ErrorKind::Length);

    // exact() tells a loose reader, at the end, what the length checks say.
    ZipWriter both;
    both.add("plain.txt", repeated, ZipMethod::Deflate);
    both.add({.name = "padded.txt", .data = repeated, .method = ZipMethod::Deflate,
              .raw = testing::raw_deflate(repeated) + "trailing"});
    auto two = open_bytes(both.build());
    ASSERT_TRUE(two.ok());
    // Entry 0 is consistent and entry 1 has eight unused bytes after its stream. A loose reader
    // delivers both, and exact() is how a caller can still tell them apart.
    for (std::size_t i : {0u, 1u}) {
        auto reader = two->open_entry(i, loose);
        ASSERT_TRUE(reader.ok());
        std::vector<std::uint8_t> buffer(zip::kMaxRead);
        // Before the end nothing is proved yet, so the answer has to be no even for the good
        // entry.
        EXPECT_FALSE(reader->exact());
        for (;;) {
            auto n = reader->read(buffer);
            ASSERT_TRUE(n.ok()) << n.error().message;
            // The loop must go on to the read that returns 0, since the verdict is settled at the
            // end of the entry and not with its last byte.
            if (*n == 0) break;
        }
        EXPECT_EQ(reader->exact(), i == 0) << i;
    }
}

TEST(ZipRead, BombStopsAtTheLimit) {
    // 64 MiB of zeros in about 64 KiB: stopped as soon as the output passes
    // the limit, long before the whole stream is inflated.
    const std::string zeros(64u << 20, '\0');
    ZipWriter w;
    w.add("bomb.txt", zeros, ZipMethod::Deflate);
    auto archive = open_bytes(w.build());
    ASSERT_TRUE(archive.ok());
    zip::ReadOptions options;
    options.limit = 1u << 20;
    auto reader = archive->open_entry(0, options);
    ASSERT_TRUE(reader.ok());
    std::vector<std::uint8_t> buffer(zip::kMaxRead);
    std::uint64_t total = 0;
    for (;;) {
        auto n = reader->read(buffer);
        // The only way out of the loop is the error, which must be the limit and not a CRC or
        // length fault.
        if (!n) {
            EXPECT_EQ(n.error().kind, ErrorKind::Limit);
            EXPECT_EQ(n.error().message, "ZIP expanded entry limit");
            break;
        }
        // A read of 0 would mean that the entry ended normally, and without this check the loop
        // would then run forever.
        ASSERT_GT(*n, 0u) << "the bomb ended without hitting the limit";
        total += *n;
    }
    // The bytes already handed out stay within the limit: the read that would pass it fails
    // instead of delivering the excess.
    EXPECT_LE(total, options.limit);
    // The failure sticks.
    EXPECT_EQ(reader->read(buffer).error().kind, ErrorKind::Limit);
}

TEST(ZipCrypt, TraditionalAndAesMembers) {
    // 140,000 bytes take more than two reads of 64 KiB, so the cipher state has to carry over
    // between them.
    const std::string body = random_bytes(70000, 7) + std::string(70000, 'a');
    // Strength 1, 2 or 3 selects AES with 128, 192 or 256 bits, and version 1 or 2 the AE-1 or
    // AE-2 form. Both are 0 in the ZipCrypto rows, where they have no meaning.
    struct Case {
        const char* what;
        ZipEncryption encryption;
        int strength;
        int version;
        ZipMethod method;
        bool descriptor;
    };
    const std::vector<Case> cases = {
        {"ZipCrypto stored", ZipEncryption::ZipCrypto, 0, 0, ZipMethod::Store, false},
        {"ZipCrypto deflate", ZipEncryption::ZipCrypto, 0, 0, ZipMethod::Deflate, false},
        {"ZipCrypto data descriptor", ZipEncryption::ZipCrypto, 0, 0, ZipMethod::Deflate, true},
        {"AES-128 AE-1 stored", ZipEncryption::Aes, 1, 1, ZipMethod::Store, false},
        {"AES-192 AE-2 deflate", ZipEncryption::Aes, 2, 2, ZipMethod::Deflate, false},
        {"AES-256 AE-1 deflate", ZipEncryption::Aes, 3, 1, ZipMethod::Deflate, false},
        {"AES-256 AE-2 stored", ZipEncryption::Aes, 3, 2, ZipMethod::Store, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter w;
        ZipEntry e;
        e.name = "secret.bin";
        e.data = body;
        e.method = c.method;
        e.encryption = c.encryption;
        e.password = "correct horse";
        // Replaces the 0 of the ZipCrypto rows with a valid value, so the entry does not carry a
        // strength or version outside the AES range.
        e.aes_strength = c.strength == 0 ? 3 : c.strength;
        e.aes_version = c.version == 0 ? 2 : c.version;
        e.data_descriptor = c.descriptor;
        w.add(e);
        const std::string bytes = w.build();
        auto archive = open_bytes(bytes);
        ASSERT_TRUE(archive.ok()) << archive.error().message;
        ASSERT_TRUE(archive->entries()[0].encrypted());

        zip::ReadOptions right;
        right.password = "correct horse";
        auto got = read_all(*archive, 0, right);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, body);

        // An encrypted entry read without a password reports that a password is the trouble, so a
        // caller can tell it from damage.
        EXPECT_EQ(read_all(*archive, 0, {}).error().kind, ErrorKind::Password);
        zip::ReadOptions wrong;
        wrong.password = "battery staple";
        auto refused = read_all(*archive, 0, wrong);
        ASSERT_FALSE(refused.ok());
        // AES entries store two bytes for checking the password after the salt, while ZipCrypto
        // has a one-byte check, so a wrong password slips through the latter far more often.
        if (c.encryption == ZipEncryption::Aes) {
            EXPECT_EQ(refused.error().kind, ErrorKind::Password);
        } else {
            // One wrong password in 256 passes the header check and fails later.
            EXPECT_TRUE(refused.error().kind == ErrorKind::Password || refused.error().kind == ErrorKind::Damaged ||
                        refused.error().kind == ErrorKind::Verification);
        }

        if (c.encryption == ZipEncryption::Aes) {
            // A flipped byte of ciphertext, or of the stored code, fails the
            // authentication at the end, whatever the CRC says.
            const std::size_t data = static_cast<std::size_t>(archive->data_offset(0).value());
            // The salt is half as long as the key: 8, 12 or 16 bytes for strengths 1, 2 and 3.
            const std::size_t salt = 4 + 4 * static_cast<std::size_t>(c.strength);
            // The first position skips the salt and the two check bytes and lies 100 bytes into
            // the ciphertext. The second is the last byte of the entry's data, part of the
            // authentication code that closes it.
            for (std::size_t at : {data + salt + 2 + 100, data + static_cast<std::size_t>(
                                                                      archive->entries()[0].compressed_size) - 1}) {
                std::string tampered = bytes;
                tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
                auto t = open_bytes(tampered);
                // The directory is untouched, so the altered archive still opens; the change has
                // to be caught while reading.
                ASSERT_TRUE(t.ok());
                auto r = read_all(*t, 0, right);
                ASSERT_FALSE(r.ok());
                // In a deflated entry the changed byte can break the stream before the
                // authentication is reached, so Damaged is accepted as well.
                EXPECT_TRUE(r.error().kind == ErrorKind::Verification || r.error().kind == ErrorKind::Damaged)
                    << r.error().message;
            }
        }
    }
}

// Every case opens as an archive and is refused when the entry is opened, before any data is read.
TEST(ZipCrypt, UnsupportedSchemes) {
    struct Case {
        const char* what;
        std::function<void(ZipEntry&)> edit;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"AES around an unknown method",
         [](ZipEntry& e) {
             e.encryption = ZipEncryption::Aes;
             e.raw = std::string(40, 'x');
             e.extra = "";
         },
         ErrorKind::Unsupported},
        {"strong encryption", [](ZipEntry& e) { e.extra_flags = 0x0041; }, ErrorKind::Unsupported},
        {"method 99 without AES record",
         [](ZipEntry& e) {
             // The entry claims AES through its method, 99, but has no record that gives the
             // strength and real method. That is a contradiction in the file and so Damaged, not
             // Unsupported.
             e.extra_flags = 0x0001;
             e.central_method = 99;
             e.local_method = 99;
         },
         ErrorKind::Damaged},
        {"unknown method", [](ZipEntry& e) {
             // Changes the directory and the local header alike, since a difference between them
             // would be refused as a mismatch first.
             e.central_method = 14;
             e.local_method = 14;
         },
         ErrorKind::Unsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter w;
        ZipEntry e;
        e.name = "a.bin";
        e.data = "data";
        e.password = "pw";
        c.edit(e);
        w.add(e);
        std::string bytes = w.build();
        if (std::string(c.what) == "AES around an unknown method") {
            // Rewrite the AES record's actual method (last two bytes of the
            // 0x9901 record) to LZMA in both headers.
            for (std::size_t at = bytes.find("AE\x03"); at != std::string::npos; at = bytes.find("AE\x03", at + 1)) {
                // The match starts at the two letters "AE", followed by one byte of strength and
                // then the method, hence the offset of 3. Searching on from at + 1 reaches the
                // copy in the second header.
                patch16(bytes, at + 3, 14);
            }
        }
        auto archive = open_bytes(bytes);
        // An entry that cannot be read does not spoil the archive: its directory still lists it,
        // and other entries would stay usable.
        ASSERT_TRUE(archive.ok()) << archive.error().message;
        zip::ReadOptions options;
        options.password = "pw";
        auto reader = archive->open_entry(0, options);
        ASSERT_FALSE(reader.ok());
        EXPECT_EQ(reader.error().kind, c.kind) << reader.error().message;
    }
}

// Sets TZ for one test and restores it afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        // Copies the old value before setenv, which may make the pointer from getenv invalid.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // The C library keeps its own copy of the zone rules, and tzset makes it read TZ again. TZ
        // belongs to the whole process, so nothing else should work with local time while an
        // object of this class lives.
        tzset();
    }
    ~ScopedTz() {
        // Tells a variable that was unset from one that was empty, as the C library treats the two
        // differently.
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> old_;
};

// A ZIP entry stores local time without a zone. The result is in milliseconds since 1970, or no
// value when the fields name no moment or more than one.
TEST(ZipTime, DosTimesInTheLocalZone) {
    using testing::dos_date;
    using testing::dos_time;
    {
        ScopedTz tz("UTC");
        // The first day a DOS date can express; the next check takes the last one, with 58 seconds
        // because DOS time counts in steps of two.
        EXPECT_EQ(zip::dos_time(0, dos_date(1980, 1, 1)), std::optional<std::uint64_t>(315532800000ull));
        EXPECT_EQ(zip::dos_time(dos_time(23, 59, 58), dos_date(2107, 12, 31)),
                  std::optional<std::uint64_t>(4354819198000ull));
        // A date field of zero has month 0 and day 0, so it gives no value instead of some day
        // near 1980.
        EXPECT_FALSE(zip::dos_time(0, 0));                                     // month 0
        EXPECT_FALSE(zip::dos_time(0, dos_date(2021, 2, 29)));                 // not a leap year
        EXPECT_TRUE(zip::dos_time(0, dos_date(2020, 2, 29)));
        EXPECT_FALSE(zip::dos_time(0, dos_date(2021, 4, 31)));
        EXPECT_FALSE(zip::dos_time(0, dos_date(2021, 13, 1)));
        EXPECT_FALSE(zip::dos_time(30, dos_date(2021, 1, 1)));                 // 60 seconds
        EXPECT_FALSE(zip::dos_time(24 << 11, dos_date(2021, 1, 1)));           // hour 24
        EXPECT_FALSE(zip::dos_time(60 << 5, dos_date(2021, 1, 1)));            // minute 60
    }
    // Without the zone files TZ falls back on UTC without a word.
    ASSERT_TRUE(testing::data_file("/usr/share/zoneinfo/America/New_York", "tzdata"));
    // Both zone files are checked ahead of use, so a machine without them fails here with a clear
    // cause and not below with a wrong hour.
    ASSERT_TRUE(testing::data_file("/usr/share/zoneinfo/Europe/Moscow", "tzdata"));
    {
        ScopedTz tz("America/New_York");
        // Summer (EDT, UTC-4) and winter (EST, UTC-5).
        EXPECT_EQ(zip::dos_time(dos_time(12, 0, 0), dos_date(2021, 7, 1)),
                  std::optional<std::uint64_t>(1625155200000ull));
        // Noon in winter is 17:00 UTC and noon in summer 16:00, so the two expected values prove
        // that the offset follows the date.
        EXPECT_EQ(zip::dos_time(dos_time(12, 0, 0), dos_date(2021, 1, 15)),
                  std::optional<std::uint64_t>(1610730000000ull));
        // 2:30 on the night clocks go forward does not exist; 1:30 on the
        // night they go back exists twice.
        EXPECT_FALSE(zip::dos_time(dos_time(2, 30, 0), dos_date(2021, 3, 14)));
        EXPECT_FALSE(zip::dos_time(dos_time(1, 30, 0), dos_date(2021, 11, 7)));
        // The first moment after the gap is valid again, and 2:00 in November comes once, since
        // the clocks went back from there to 1:00.
        EXPECT_TRUE(zip::dos_time(dos_time(3, 0, 0), dos_date(2021, 3, 14)));
        EXPECT_TRUE(zip::dos_time(dos_time(2, 0, 0), dos_date(2021, 11, 7)));
    }
    {
        // A change of standard offset without daylight saving repeats an
        // hour too (26 October 2014, UTC+4 to UTC+3).
        ScopedTz tz("Europe/Moscow");
        // The clocks went from 2:00 back to 1:00, so 1:30 came twice that night; 3:30 came once.
        EXPECT_FALSE(zip::dos_time(dos_time(1, 30, 0), dos_date(2014, 10, 26)));
        EXPECT_TRUE(zip::dos_time(dos_time(3, 30, 0), dos_date(2014, 10, 26)));
    }
}

// A descriptor may be shared with code that depends on its position, so reading an archive must
// not move it.
TEST(ZipInput, PreadLeavesTheFileOffsetAlone) {
    testing::TempDir dir;
    ZipWriter w;
    w.add("a.txt", std::string(200000, 'q'), ZipMethod::Deflate);
    const auto path = dir.write("a.zip", w.build());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An odd position that reading a header or the end record would hardly leave behind by chance.
    ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
    {
        // Without the second argument the input does not own the descriptor. It is still open
        // after the archive has gone, which the check below needs.
        auto archive = zip::Archive::open(std::make_shared<zip::FdInput>(fd));
        ASSERT_TRUE(archive.ok());
        EXPECT_EQ(read_all(*archive, 0, {}).value_or("?"), std::string(200000, 'q'));
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);
    ::close(fd);
}

// Runs a shell command and gives its standard output, or none when it fails.
std::optional<std::string> run(const std::string& command) {
    // Standard error is not captured, so a tool's complaint appears in the test log. Callers put
    // paths in single quotes, so a path must not contain one itself.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // A command that prints something and then fails counts as failed, and its partial output is
    // dropped. Success without output gives an empty string, which still tests as true.
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

// Compares with independent tools, since a mistake shared by the reader and the test writer would
// go unnoticed in the other tests.
TEST(ZipCrossCheck, AgreesWithInfoZip) {
    // A missing tool fails the test instead of skipping it, so the comparison cannot drop out
    // silently.
    ASSERT_TRUE(testing::installed("zip", "zip"));
    ASSERT_TRUE(testing::installed("unzip", "unzip"));
    ASSERT_TRUE(testing::installed("zipinfo", "unzip"));
    testing::TempDir dir;
    const std::string big = random_bytes(100000, 3) + std::string(100000, 'b');
    dir.write("src/one.txt", "one\n");
    dir.write("src/sub/two.bin", big);
    dir.write("src/empty.txt", "");
    const std::string root = dir.path().string();

    // Archives made by zip(1), plain and with traditional encryption: our
    // listing matches zipinfo and our bytes match the files.
    ASSERT_TRUE(run("cd '" + root + "/src' && zip -q -r -X ../plain.zip . && zip -q -r -X -P s3cret ../crypt.zip ."));
    // Both archives hold the same tree, so the loop treats them alike. The password is also
    // offered for the plain one, where it must do no harm.
    for (const char* name : {"plain.zip", "crypt.zip"}) {
        SCOPED_TRACE(name);
        const std::string path = root + "/" + name;
        auto listing = run("zipinfo -1 '" + path + "'");
        ASSERT_TRUE(listing);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The second argument hands the descriptor over to the input, so nothing here closes it.
        auto archive = zip::Archive::open(std::make_shared<zip::FdInput>(fd, true));
        ASSERT_TRUE(archive.ok()) << archive.error().message;
        std::string ours;
        for (const zip::Entry& e : archive->entries()) ours += e.name + "\n";
        // zipinfo -1 prints one name per line in directory order, so this compares the order as
        // well as the names.
        EXPECT_EQ(ours, *listing);
        zip::ReadOptions options;
        options.password = "s3cret";
        for (std::size_t i = 0; i < archive->entries().size(); ++i) {
            const zip::Entry& e = archive->entries()[i];
            // Directory entries have a name ending in a slash and no contents to compare.
            if (e.name.ends_with('/')) continue;
            auto got = read_all(*archive, i, options);
            ASSERT_TRUE(got.ok()) << e.name << ": " << got.error().message;
            // unzip -p writes the bare contents to standard output. Its result is taken as the
            // reference and not the source file, so both readers are judged on the same archive.
            auto expected = run("unzip -p -P s3cret '" + path + "' '" + e.name + "'");
            ASSERT_TRUE(expected);
            EXPECT_EQ(*got, *expected) << e.name;
        }
    }

    // Our writer's plain archives pass unzip -t, and we read what it lists.
    // (WinZip AES archives come from 7-Zip below.)
    ZipWriter w;
    w.add("a.txt", "alpha", ZipMethod::Store);
    w.add("b/c.bin", big, ZipMethod::Deflate);
    w.comment = "comment";
    const auto ours = dir.write("ours.zip", w.build());
    // Option -t tests every CRC and -qq keeps it quiet, so the result rests on the exit status and
    // not on any output.
    EXPECT_TRUE(run("unzip -tqq '" + ours.string() + "'"));
    auto listing = run("zipinfo -1 '" + ours.string() + "'");
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, "a.txt\nb/c.bin\n");
}

TEST(ZipCrossCheck, ReadsSevenZipEncryption) {
    ASSERT_TRUE(testing::installed("7zz", "7zip"));
    testing::TempDir dir;
    const std::string random = random_bytes(100000, 9);
    std::string text;
    // Long and regular text, which deflate shrinks well, beside the random file, which it cannot.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    dir.write("src/r.bin", random);
    dir.write("src/t.txt", text);
    const std::string root = dir.path().string();
    struct Case {
        const char* name;
        const char* switches;
    };
    // The -mx=0 of the second row turns compression off, so one of the AES archives has stored
    // data under the encryption.
    for (const Case& c : {Case{"aes128.zip", "-mem=AES128"}, Case{"aes192.zip", "-mem=AES192 -mx=0"},
                          Case{"aes256.zip", "-mem=AES256"}, Case{"zipcrypto.zip", "-mem=ZipCrypto"}}) {
        SCOPED_TRACE(c.name);
        // The password "PW" follows -p without a space, as 7-Zip expects it.
        ASSERT_TRUE(run("cd '" + root + "/src' && 7zz a -tzip -pPW " + c.switches + " ../" + c.name +
                        " r.bin t.txt >/dev/null"));
        const std::string path = root + "/" + c.name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto archive = zip::Archive::open(std::make_shared<zip::FdInput>(fd, true));
        ASSERT_TRUE(archive.ok()) << archive.error().message;
        ASSERT_EQ(archive->entries().size(), 2u);
        zip::ReadOptions options;
        options.password = "PW";
        // Looks the entries up by name, as 7-Zip may choose its own order for them.
        EXPECT_EQ(read_all(*archive, *archive->find("r.bin"), options).value_or("?"), random);
        EXPECT_EQ(read_all(*archive, *archive->find("t.txt"), options).value_or("?"), text);
        // Differs from the right password in case alone, so this also shows that case counts.
        options.password = "pw";
        // Checks for failure without naming the kind, because the ZipCrypto archive can fail at
        // the password check or later on.
        EXPECT_FALSE(read_all(*archive, 0, options).ok());
    }
}

}  // namespace
}  // namespace quillmere
