/*
 * Tests ZIP reading and expansion, from single calls up to a whole scan. The early tests call the
 * name check, the failure mapping, the timer and member extraction directly, with archives held in
 * memory. The later ones write a crafted ZIP into a temporary folder, run it through an
 * archive::Expander or a scan, and compare the records that come out. Stub readers replace PDF and
 * text measuring and note what they were given in seen(). That list and the during_measure() hook
 * are shared by the whole process, so a test must start with both reset.
 */
#include "archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "readers.h"
#include "scan.h"
#include "support/fake_clock.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace quillmere {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using scan::Status;
using testing::ZipEncryption;
using testing::ZipEntry;
using testing::ZipMethod;
using testing::ZipWriter;

// ---------------------------------------------------------------------------
// Fixture: a reader table whose PDF and text readers report what they read.

struct Seen {
    std::string path;
    std::string bytes;
    // Permission bits without the file type. It stays 0 when stat fails, so a comparison with 0600
    // then fails too.
    mode_t file_mode = 0;
    mode_t folder_mode = 0;
};

// The measuring calls of the stub readers, recorded per call.
std::vector<Seen>& seen() {
    // A function-local static, because the stub readers capture nothing and have no other way to
    // hand their notes to a test. It survives from one test to the next until someone clears it.
    static std::vector<Seen> calls;
    return calls;
}
// Run inside each measurement (to change the source, cancel, move the clock).
std::function<void()>& during_measure() {
    // An empty function means that nothing runs. A hook that captures a test's locals or its
    // fixture must not be called after that test, which is why the fixture clears it on both
    // sides.
    static std::function<void()> hook;
    return hook;
}

// Reads the file to its end and takes the modes first, then stores the note, and runs the hook
// last. A hook that changes the source or cancels the scan therefore can't alter what this
// measurement saw, only what the walk finds when the reader returns.
Seen look(const readers::Path& path) {
    Seen s;
    s.path = path.string();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    s.bytes = bytes.str();
    struct stat st {};
    // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type, so a
    // regular file with mode 0100600 compares equal to 0600.
    if (::stat(path.c_str(), &st) == 0) s.file_mode = st.st_mode & 07777;
    if (::stat(path.parent_path().c_str(), &st) == 0) s.folder_mode = st.st_mode & 07777;
    seen().push_back(s);
    if (during_measure()) during_measure()();
    return s;
}

// Starts from the installed table and replaces three entries, so whatever else the table holds
// keeps its installed behaviour. The table is built on the first call and then shared, which keeps
// the pointer stored in env.readers valid for the life of the process.
const readers::Table& stub_readers() {
    static const readers::Table table = [] {
        readers::Table t = readers::installed();
        t.pdf = [](const readers::Path& path, const readers::Work&, std::optional<std::string_view>) {
            Seen s = look(path);
            readers::PdfMeasurement m;
            // The page count is the number of bytes extracted, so a test can tell from a record
            // that the whole member reached the reader: "aes body" gives 8 pages.
            m.pages = std::make_pair(static_cast<std::uint64_t>(s.bytes.size()), paper_sizes::PaperSizes{});
            m.status = Status::Ok;
            // Puts the scratch path into the diagnostics on purpose. The expansion test then
            // checks that the record's warning names the member, as in "read x.zip!/docs/a.pdf",
            // and not the temporary file.
            m.diagnostics.push_back("read " + s.path);
            return m;
        };
        t.text = [](const readers::Path& path, const readers::Work&, const pages::TextProfile&, bool) {
            Seen s = look(path);
            readers::TextCounts c;
            c.outcome.status = Status::Ok;
            // The text stub passes the content itself into a message, so the warning proves which
            // bytes were read.
            c.outcome.messages.push_back("text " + s.bytes);
            return c;
        };
        t.pdf_version = [] { return std::string("stub-pdf/1"); };
        return t;
    }();
    return table;
}

// Collects the records the walk emits; can refuse after some records.
class Collector final : public scan::RecordSender {
public:
    bool send(scan::FileRecord&& record) override {
        // Tests the count before storing, so refuse_after = 1 accepts one record and refuses the
        // second, and 0 would refuse the first. A refused record is not kept.
        if (refuse_after && records.size() >= *refuse_after) return false;
        records.push_back(std::move(record));
        return true;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.relative_path);
        return out;
    }
    // Gives the first record with this path. Two members may share a path, as the repeated
    // docs/a.pdf does, and the later one must then be reached by its index in records.
    const scan::FileRecord& at(std::string_view path) const {
        for (const auto& r : records) {
            if (r.relative_path == path) return r;
        }
        // A missing record marks the test as failed but doesn't stop it. The empty static record
        // gives the caller a valid reference to go on with.
        ADD_FAILURE() << "no record " << path;
        static const scan::FileRecord none;
        return none;
    }
    std::vector<scan::FileRecord> records;
    // Unset means that no record is refused.
    std::optional<std::size_t> refuse_after;
};

// Holds what an expansion needs and builds the expander on first use. Later calls in the same test
// reuse it, so a test that changes options or env afterwards resets the expander first. The budget
// is held separately and outlives such a reset, so what earlier archives spent still counts.
class ArchiveExpand : public ::testing::Test {
protected:
    void SetUp() override {
        seen().clear();
        during_measure() = nullptr;
        env.readers = &stub_readers();
        budget = std::make_shared<archive::Budget>();
        // The old value is copied into a string before setenv runs, because setenv may overwrite
        // or move the text that getenv points to.
        if (const char* old = std::getenv("TZ")) old_tz = old;
        // ZIP entries carry a local date and time without a zone. Fixing the zone to UTC gives the
        // expected modification times one value on every machine; tzset makes the C library take
        // up the change.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        during_measure() = nullptr;
        if (old_tz) {
            setenv("TZ", old_tz->c_str(), 1);
        } else {
            // A variable that was not set before is removed again, since an empty TZ would not be
            // the same as none.
            unsetenv("TZ");
        }
        tzset();
    }

    // Writes the archive as `name` in the source folder and expands it.
    io::Result<bool> expand(const std::string& name, const std::string& bytes, Collector& out) {
        zip_path = dir.write(name, bytes);
        return expand_existing(name, out);
    }
    io::Result<bool> expand_existing(const std::string& name, Collector& out) {
        // Goes through env.fs(), so a file system replaced by a test sees this call as well.
        // ChangeWinsOverAnExtractionFailure counts it as the first look.
        auto meta = env.fs().symlink_metadata(zip_path);
        EXPECT_TRUE(meta.ok());
        scan::FileRecord record;
        record.relative_path = name;
        record.size_bytes = meta->size;
        // An arbitrary time that is easy to recognise. MembersBeforeTheirArchive looks for it in a
        // member's archive details, which shows that they carry the outer ZIP's time and not the
        // member's own.
        record.modified_unix_ms = 1234;
        if (!expander) {
            // Built as late as this so that a test can still set options, env.file_system or the
            // budget in its body before the first call.
            expander.emplace(archive::Expander::with_budget(scratch.path(), options, budget, env));
        }
        return expander->expand(zip_path, *meta, std::move(record), out);
    }

    testing::TempDir dir;
    testing::TempDir scratch;
    scan::ScanOptions options;
    scan::Environment env;
    std::shared_ptr<archive::Budget> budget;
    std::optional<archive::Expander> expander;
    std::filesystem::path zip_path;
    std::optional<std::string> old_tz;
};

// Fills in name, data and method and leaves the other fields at their defaults. Tests then
// overwrite single fields, such as the CRC or a size, to make an entry whose headers disagree with
// its data.
ZipEntry file(std::string name, std::string data, ZipMethod method = ZipMethod::Deflate) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    return e;
}

std::string one_pdf_zip(std::string name = "a.pdf", std::string data = "%PDF-1") {
    ZipWriter w;
    w.add(file(std::move(name), std::move(data)));
    return w.build();
}

// ---------------------------------------------------------------------------
// Reading layer.

TEST(ArchiveNames, SafeNames) {
    // The refused names are the empty one, those with a "." or ".." component, an absolute path, a
    // drive-like prefix and control characters, including DEL and U+0085 in UTF-8. The literal
    // "a\x07" "b" is split because b is a hex digit and would otherwise become part of the escape.
    for (std::string_view bad : {"", "../a", "a/../b", "./a", "/a", "c:a", "a\x07" "b", "a\x7f", "a\xC2\x85" "b", ".",
                                 "a/.", ".."}) {
        EXPECT_FALSE(archive::safe_name(bad)) << bad;
    }
    // Dots are refused only as a whole component, so "..." and "a..b/c" pass, as do a doubled and
    // a trailing slash. A backslash passes here too; the walk turns it into a slash before it
    // judges the name, as the "..\\evil.txt" member shows.
    for (std::string_view good : {"a//b", "dir/", "a", "...", "a..b/c", "back\\slash", "r\xC3\xA9sum\xC3\xA9.pdf"}) {
        EXPECT_TRUE(archive::safe_name(good)) << good;
    }
    // The limit is 4,096 characters, itself allowed. The wide name below has that many characters
    // in twice as many bytes, so a check that counted bytes would refuse it.
    EXPECT_TRUE(archive::safe_name(std::string(4096, 'a')));
    EXPECT_FALSE(archive::safe_name(std::string(4097, 'a')));
    std::string wide;
    for (int i = 0; i < 4096; ++i) wide += "\xC3\xA9";  // 4,096 characters in 8,192 bytes
    EXPECT_TRUE(archive::safe_name(wide));
}

TEST(ArchiveFailures, DecompressorErrorsAndTimer) {
    EXPECT_EQ(archive::zip_failure({zip::ErrorKind::Unsupported, "x", {}}),
              (archive::Failure{"Unsupported ZIP encryption or compression", Status::Unsupported}));
    EXPECT_EQ(archive::zip_failure({zip::ErrorKind::Password, "x", {}}),
              (archive::Failure{"Password did not unlock this ZIP entry", Status::PasswordRequired}));
    // These kinds share one message and status, so the detail text "x" doesn't reach the user.
    for (auto kind : {zip::ErrorKind::Io, zip::ErrorKind::Damaged, zip::ErrorKind::Limit, zip::ErrorKind::Length}) {
        EXPECT_EQ(archive::zip_failure({kind, "x", {}}),
                  (archive::Failure{"ZIP contents could not be verified", Status::Damaged}));
    }
    EXPECT_EQ(archive::from_io(io::Error::os(ENOENT)).status, Status::Inaccessible);
    EXPECT_THAT(archive::from_io(io::Error::os(ENOENT)).message, HasSubstr("(os error 2)"));

    testing::ScopedFakeClock fake;
    {
        scan::ScanOptions options;
        archive::Timer timer(options.control, control::Duration::from_secs(120));
        // The fake clock makes the limit exact: 120 s is still allowed and one nanosecond more is
        // not.
        fake.advance(std::chrono::seconds(120));
        EXPECT_TRUE(timer.check().ok());  // equality still passes
        fake.advance(std::chrono::nanoseconds(1));
        EXPECT_EQ(timer.check().error(), (archive::Failure{"ZIP expansion time limit", Status::Timeout}));
        // Excluded time is taken off what has elapsed. Of 120 s and 1 ns, 30 s are dropped, which
        // leaves about 90 s and puts the timer back within its limit.
        timer.exclude(std::chrono::seconds(30));
        EXPECT_TRUE(timer.check().ok());
        options.control.cancel();
        // The time is within its limit here, so the failure can only come from the control. The
        // message ends with the name of the status that stopped it.
        EXPECT_EQ(timer.check().error(), (archive::Failure{"ZIP expansion stopped: Cancelled", Status::Cancelled}));
        testing::stop_after_checks(options.control, 0, Status::ResourceLimit);
        (void)testing::without_deadline(options.control).check();  // trips the seam
        EXPECT_EQ(timer.check().error(),
                  (archive::Failure{"ZIP expansion stopped: ResourceLimit", Status::ResourceLimit}));
    }
}

// Extracts member `index` of `bytes` into a fresh file and gives the outcome
// and the bytes written.
std::pair<archive::Result<void>, std::string> extract_bytes(const std::string& bytes, std::size_t index,
                                                            std::optional<std::string> password = std::nullopt) {
    testing::TempDir dir;
    auto input = std::make_shared<zip::MemoryInput>(bytes);
    auto archive = archive::directory(input);
    EXPECT_TRUE(archive.ok()) << archive.error().message;
    const auto out_path = dir.path() / "out";
    // O_EXCL makes the open fail if the file is already there, so the bytes read back below come
    // from this extraction.
    files::Fd out(::open(out_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    scan::ScanOptions options;
    archive::Timer timer(options.control, control::Duration::from_secs(120));
    archive::Result<void> result = [&]() -> archive::Result<void> {
        if (!password) return archive::extract(*archive, index, out.get(), out_path, timer);
        // The encrypted path opens the same bytes a second time. extract_encrypted compares this
        // second directory with the entry and the directory offset found by the first, so both
        // must come from the same archive for the extraction to go ahead.
        auto decompressor = archive::directory(std::make_shared<zip::MemoryInput>(bytes));
        return archive::extract_encrypted(*decompressor, index, archive->entries()[index],
                                          archive->directory_offset(), *password, out.get(), out_path, timer);
    }();
    // Read back even after a failure, since callers check how much had reached the file by then.
    std::ifstream in(out_path, std::ios::binary);
    std::ostringstream written;
    written << in.rdbuf();
    return {result, written.str()};
}

TEST(ArchiveExtract, PlainMemberChecks) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
    struct Case {
        const char* what;
        std::function<void(ZipEntry&)> edit;
        archive::Failure failure;
        // Upper bound on what may have been written when the failure is reported. SIZE_MAX sets no
        // bound, for checks that can fail only after data was written; 0 asks that the file is
        // still empty.
        std::size_t written_at_most;
    };
    const std::vector<Case> cases = {
        {"CRC", [](ZipEntry& e) { e.crc32 = 7; }, {"ZIP entry checksum or length mismatch", Status::Damaged}, SIZE_MAX},
        {"stored, compressed size smaller",
         [&](ZipEntry& e) {
             e.method = ZipMethod::Store;
             e.compressed_size = static_cast<std::uint32_t>(text.size() - 1);
             // The CRC fits the shortened data, so the length is the one thing left to disagree:
             // one byte less is stored than the entry declares.
             e.crc32 = testing::zip_crc32(text.substr(0, text.size() - 1));
             e.size = static_cast<std::uint32_t>(text.size());
         },
         {"ZIP entry checksum or length mismatch", Status::Damaged}, SIZE_MAX},
        {"stored, compressed size larger",
         [&](ZipEntry& e) {
             e.method = ZipMethod::Store;
             // Size and CRC describe the text alone, and the seven surplus bytes follow it.
             // Copying them would go past the declared size, so the cap is reported and not a
             // checksum mismatch.
             e.data = text + "surplus";
             e.size = static_cast<std::uint32_t>(text.size());
             e.crc32 = testing::zip_crc32(text);
         },
         {"ZIP expanded entry limit", Status::ResourceLimit}, SIZE_MAX},
        {"deflate ends before its compressed size",
         [&](ZipEntry& e) { e.raw = testing::raw_deflate(text) + "junk"; },
         {"ZIP entry checksum or length mismatch", Status::Damaged}, SIZE_MAX},
        {"inflates past its declared size",
         [](ZipEntry& e) { e.size = 100; }, {"ZIP expanded entry limit", Status::ResourceLimit}, 0},
        {"corrupt deflate", [](ZipEntry& e) { e.raw = std::string(64, '\xff'); },
         {"corrupt deflate stream", Status::Damaged}, SIZE_MAX},
        {"local name differs", [](ZipEntry& e) { e.local_name = "other.txt"; },
         {"ZIP local name mismatch", Status::Damaged}, 0},
        {"local header past the end", [](ZipEntry& e) { e.header_offset = 1000000; },
         {"failed to fill whole buffer", Status::Damaged}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter w;
        ZipEntry e = file("a.txt", text);
        c.edit(e);
        w.add(e);
        auto [result, written] = extract_bytes(w.build(), 0);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.failure);
        EXPECT_LE(written.size(), c.written_at_most);  // nothing past the cap reaches the file
    }
    ZipWriter w;
    w.add(file("a.txt", text));
    auto [result, written] = extract_bytes(w.build(), 0);
    // The control case: the same member without an edit must come out whole, which shows that the
    // failures above are due to their edits.
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(written, text);
}

TEST(ArchiveExtract, EncryptedMemberChecks) {
    // Far longer than the 10 bytes that one case below declares, so the cap is reached while data
    // is still coming.
    const std::string body(100000, 'e');
    // Builds a new one-member archive per call. The edit runs last, so it can override anything
    // set before it.
    auto build = [&](ZipEncryption encryption, int version, std::function<void(ZipEntry&)> edit = nullptr) {
        ZipWriter w;
        ZipEntry e = file("s.txt", body);
        e.encryption = encryption;
        e.password = "pw";
        e.aes_version = version;
        if (edit) edit(e);
        w.add(e);
        return w.build();
    };
    for (auto [encryption, version] : {std::pair{ZipEncryption::ZipCrypto, 0}, std::pair{ZipEncryption::Aes, 1},
                                       std::pair{ZipEncryption::Aes, 2}}) {
        SCOPED_TRACE(version);
        auto [ok, written] = extract_bytes(build(encryption, version), 0, "pw");
        EXPECT_TRUE(ok.ok()) << ok.error().message;
        EXPECT_EQ(written, body);
        auto [wrong, _] = extract_bytes(build(encryption, version), 0, "nope");
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(wrong.error().status, Status::PasswordRequired);
        // Two messages are possible because traditional encryption checks a password against a
        // single byte of its header, which a wrong password passes about once in 256 times. The
        // mistake then shows up only when the contents are verified.
        EXPECT_THAT(wrong.error().message, ::testing::AnyOf("Password did not unlock this ZIP entry",
                                                            "ZIP password or contents could not be verified"));
    }
    // A wrong CRC-32: AE-1 keeps one, and once its authentication code has
    // verified the password is proven, so the member is damaged. Without an
    // authentication code (traditional encryption) a wrong CRC-32 may be a
    // wrong password. A tampered code is never verified, whatever the CRC says.
    const auto tag_of = [](const std::string& bytes) {
        auto archive = archive::directory(std::make_shared<zip::MemoryInput>(bytes));
        // Position of the last byte of the member's stored data. AES members end with their
        // authentication code, so flipping a bit here damages the code and leaves the encrypted
        // contents as they were.
        return static_cast<std::size_t>(archive->data_offset(0).value() + archive->entries()[0].compressed_size - 1);
    };
    struct CrcCase {
        const char* what;
        ZipEncryption encryption;
        int version;
        bool tamper_tag;
        archive::Failure failure;
    };
    const CrcCase crc_cases[] = {
        {"AE-1, code verified", ZipEncryption::Aes, 1, false,
         {"Encrypted ZIP checksum or length mismatch", Status::Damaged}},
        {"AE-2 with a CRC recorded, code verified", ZipEncryption::Aes, 2, false,
         {"Encrypted ZIP checksum or length mismatch", Status::Damaged}},
        {"AE-1, code tampered", ZipEncryption::Aes, 1, true,
         {"ZIP password or contents could not be verified", Status::PasswordRequired}},
        {"traditional encryption", ZipEncryption::ZipCrypto, 0, false,
         {"ZIP password or contents could not be verified", Status::PasswordRequired}},
    };
    for (const CrcCase& c : crc_cases) {
        SCOPED_TRACE(c.what);
        // One bit off, so that the traditional header's check byte still passes.
        std::string bytes = build(c.encryption, c.version, [&](ZipEntry& e) { e.crc32 = testing::zip_crc32(body) ^ 1; });
        if (c.tamper_tag) bytes[tag_of(bytes)] ^= 0x01;
        auto [bad_crc, written] = extract_bytes(bytes, 0, "pw");
        ASSERT_FALSE(bad_crc.ok());
        EXPECT_EQ(bad_crc.error(), c.failure);
    }
    // A length that differs from the declared size is the walk's own check.
    auto [short_size, w2] = extract_bytes(build(ZipEncryption::Aes, 2, [&](ZipEntry& e) {
                                              // Declares 100,001 bytes for a body of 100,000. The
                                              // decompressor has no objection to the data, and
                                              // AE-2 doesn't rely on a CRC, so the length
                                              // comparison is what must catch it.
                                              e.size = static_cast<std::uint32_t>(body.size() + 1);
                                          }),
                                          0, "pw");
    EXPECT_EQ(short_size.error(), (archive::Failure{"Encrypted ZIP checksum or length mismatch", Status::Damaged}));
    // The body passes the 10 declared bytes, and the cap is reported before any judgement on
    // password or checksum.
    auto [capped, w3] = extract_bytes(build(ZipEncryption::ZipCrypto, 0, [](ZipEntry& e) { e.size = 10; }), 0, "pw");
    EXPECT_EQ(capped.error(), (archive::Failure{"ZIP expanded entry limit", Status::ResourceLimit}));

    // The decompressor must have found the directory where the walk did.
    const std::string bytes = build(ZipEncryption::Aes, 2);
    auto archive = archive::directory(std::make_shared<zip::MemoryInput>(bytes));
    ZipWriter other;
    other.prefix = "xx";
    // With the offsets moved along with the two prefixed bytes, the archive is consistent and
    // directory() accepts it. The "prepended bytes" case further down leaves them unmoved and is
    // refused.
    other.shift_offsets = true;
    other.add(file("s.txt", body));
    auto elsewhere = archive::directory(std::make_shared<zip::MemoryInput>(other.build()));
    ASSERT_TRUE(archive.ok() && elsewhere.ok());
    scan::ScanOptions options;
    archive::Timer timer(options.control, control::Duration::from_secs(120));
    testing::TempDir dir;
    files::Fd out(::open((dir.path() / "o").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_EQ(archive::extract_encrypted(*elsewhere, 0, archive->entries()[0], archive->directory_offset(), "pw",
                                         out.get(), dir.path() / "o", timer)
                  .error(),
              (archive::Failure{"ZIP directory mismatch", Status::Damaged}));
    // The directory offset now agrees, so the check goes on to the entry itself, where the changed
    // raw name no longer matches the decompressor's.
    zip::Entry renamed = archive->entries()[0];
    renamed.raw_name = "t.txt";
    EXPECT_EQ(archive::extract_encrypted(*archive, 0, renamed, archive->directory_offset(), "pw", out.get(),
                                         dir.path() / "o", timer)
                  .error(),
              (archive::Failure{"Encrypted ZIP metadata mismatch", Status::Damaged}));
}

// ---------------------------------------------------------------------------
// Expansion.

TEST_F(ArchiveExpand, MembersBeforeTheirArchive) {
    ZipWriter w;
    ZipEntry pdf = file("docs/a.pdf", "%PDF-1.7 contents");
    pdf.time = testing::dos_time(10, 0, 0);
    pdf.date = testing::dos_date(2020, 1, 2);
    w.add(pdf);
    w.add_directory("docs/");
    w.add(file("notes.txt", "hello notes"));
    w.add(file("picture.xyz", "not counted"));
    ZipEntry link = file("shortcut", "target");
    // The upper 16 bits of the external attributes hold the Unix mode. 0120777 is the type of a
    // symbolic link with full permissions, and that makes the walk skip the member.
    link.external_attributes = 0120777u << 16;
    w.add(link);
    w.add(file("..\\evil.txt", "escape"));
    w.add(file("docs/a.pdf", "again"));
    // Differs from docs/a.pdf only in case and is not a repeat: names are compared
    // case-sensitively.
    w.add(file("docs/A.pdf", "upper"));
    Collector out;
    auto complete = expand("x.zip", w.build(), out);
    ASSERT_TRUE(complete.ok()) << complete.error().text();
    // The result says whether the archive was walked to its end with its inner ZIPs expanded.
    // Refused names, as in this archive, don't make it false; their own records carry the coverage
    // issue.
    EXPECT_TRUE(*complete);
    EXPECT_THAT(out.paths(), ElementsAre("x.zip!/docs/a.pdf", "x.zip!/notes.txt", "x.zip!/picture.xyz",
                                         "x.zip!/shortcut", "x.zip!/../evil.txt", "x.zip!/docs/a.pdf",
                                         "x.zip!/docs/A.pdf", "x.zip"));

    const scan::FileRecord& a = out.records[0];
    EXPECT_EQ(a.status, Status::Ok);
    EXPECT_EQ(a.size_bytes, std::optional<std::uint64_t>(17));
    EXPECT_EQ(a.modified_unix_ms, std::optional<scan::UnixMs>(1577959200000ull));  // 2020-01-02 10:00 UTC
    ASSERT_TRUE(a.metrics && a.metrics->pdf_pages);
    EXPECT_EQ(*a.metrics->pdf_pages, 17u);  // the stub counts the extracted bytes
    EXPECT_THAT(a.warnings, ElementsAre("read x.zip!/docs/a.pdf"));  // no scratch path shows
    ASSERT_TRUE(a.archive);
    EXPECT_EQ(a.archive->path, "x.zip");
    EXPECT_EQ(a.archive->modified_unix_ms, std::optional<scan::UnixMs>(1234));
    EXPECT_THAT(a.archive->entries, ElementsAre("docs/a.pdf"));
    EXPECT_FALSE(a.coverage_issue);

    EXPECT_EQ(out.records[1].status, Status::Ok);
    EXPECT_THAT(out.records[1].warnings, ElementsAre("text hello notes"));
    EXPECT_EQ(out.records[2].status, Status::Unsupported);
    EXPECT_TRUE(out.records[2].warnings.empty());
    EXPECT_FALSE(out.records[2].coverage_issue);
    EXPECT_EQ(out.records[3].status, Status::SkippedLink);
    EXPECT_THAT(out.records[3].warnings, ElementsAre("ZIP links and special entries are not followed"));
    EXPECT_FALSE(out.records[3].coverage_issue);
    // Index 4 is the climbing name, index 5 the second docs/a.pdf. The first member of that name
    // keeps its good record.
    for (std::size_t i : {4u, 5u}) {
        EXPECT_EQ(out.records[i].status, Status::Damaged);
        EXPECT_THAT(out.records[i].warnings, ElementsAre("Unsafe, oversized or repeated ZIP entry name"));
        EXPECT_TRUE(out.records[i].coverage_issue);
    }
    // The record's path shows the name with slashes, while the entry list keeps it as the archive
    // spells it, backslash included.
    EXPECT_THAT(out.records[4].archive->entries, ElementsAre("..\\evil.txt"));
    EXPECT_EQ(out.records[6].status, Status::Ok);

    const scan::FileRecord& zip = out.records.back();
    EXPECT_EQ(zip.status, Status::ArchiveExpanded);
    EXPECT_TRUE(zip.warnings.empty());
    EXPECT_FALSE(zip.coverage_issue);

    // Only the three measured members were extracted, privately, and the
    // scratch files are gone once their records are out.
    ASSERT_EQ(seen().size(), 3u);
    for (const Seen& s : seen()) {
        EXPECT_EQ(s.file_mode, 0600u) << s.path;
        EXPECT_EQ(s.folder_mode, 0700u) << s.path;
        EXPECT_THAT(s.path, HasSubstr("/quillmere-zip-"));
        EXPECT_THAT(std::filesystem::path(s.path).filename().string(), ::testing::StartsWith("member-"));
        EXPECT_FALSE(std::filesystem::exists(s.path));
    }
    EXPECT_TRUE(std::filesystem::path(seen()[0].path).filename().string().ends_with(".pdf"));
    EXPECT_EQ(seen()[0].bytes, "%PDF-1.7 contents");
    const auto folder = std::filesystem::path(seen()[0].path).parent_path();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(options.control.progress().files_found, 7u);  // directories are not counted
    // Set by the two members with refused names, although the archive's own record has no coverage
    // issue.
    EXPECT_TRUE(options.control.progress().coverage_failure);
    // The private folder belongs to the expander. It stays, empty, between archives and goes when
    // the expander is destroyed.
    expander.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ArchiveExpand, EmptyAndBrokenArchives) {
    struct Case {
        const char* what;
        std::function<std::string()> build;
        Status status;
        std::string warning;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"empty", [] { return ZipWriter().build(); }, Status::ArchiveExpanded, "ZIP contains no files", true},
        {"only a folder",
         [] {
             ZipWriter w;
             w.add_directory("docs/");
             return w.build();
         },
         Status::ArchiveExpanded, "ZIP contains no files", true},
        {"truncated", [] { return one_pdf_zip().substr(0, 40); }, Status::Damaged, "ZIP directory missing", false},
        {"prepended bytes",
         [] {
             ZipWriter w;
             w.prefix = "MZ stub";
             w.add(file("a.pdf", "x"));
             return w.build();
         },
         Status::Damaged, "Invalid ZIP directory extent", false},
        {"longest comment",
         [] {
             ZipWriter w;
             // 65,535 is the most the 16-bit comment length field can hold. The end record then
             // lies as far from the end of the file as it can, and the search for it must reach
             // back that far.
             w.comment = std::string(65535, '#');
             w.add(file("a.pdf", "x"));
             return w.build();
         },
         Status::ArchiveExpanded, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Collector out;
        auto complete = expand("e.zip", c.build(), out);
        ASSERT_TRUE(complete.ok());
        EXPECT_EQ(*complete, c.complete);
        ASSERT_FALSE(out.records.empty());
        const scan::FileRecord& zip = out.records.back();
        EXPECT_EQ(zip.relative_path, "e.zip");
        EXPECT_EQ(zip.status, c.status);
        if (c.warning.empty()) {
            EXPECT_TRUE(zip.warnings.empty());
        } else {
            EXPECT_THAT(zip.warnings, ElementsAre(c.warning));
        }
        // In these cases the ZIP's own coverage issue is set exactly when the expansion was not
        // complete.
        EXPECT_EQ(zip.coverage_issue, !c.complete);
    }
}

TEST_F(ArchiveExpand, NestingStopsAtThreeLevels) {
    std::string l3;
    {
        ZipWriter w;
        w.add(file("d.pdf", "3"));
        l3 = w.build();
    }
    std::string inner = l3;
    std::string names[] = {"l3.zip", "l2.zip", "l1.zip"};
    std::string pdfs[] = {"c.pdf", "b.pdf", "a.pdf"};
    // Wraps from the inside out. The first pass puts c.pdf and l3.zip into what becomes l2.zip,
    // the second adds b.pdf around l2.zip, and the third adds a.pdf around l1.zip, which gives the
    // outer archive.
    for (int i = 0; i < 3; ++i) {
        ZipWriter w;
        w.add(file(pdfs[i], std::to_string(2 - i)));
        w.add(file(names[i], inner, ZipMethod::Store));
        inner = w.build();
    }
    Collector out;
    auto complete = expand("outer.zip", inner, out);
    ASSERT_TRUE(complete.ok());
    EXPECT_FALSE(*complete);
    EXPECT_THAT(out.paths(),
                ElementsAre("outer.zip!/a.pdf", "outer.zip!/l1.zip!/b.pdf", "outer.zip!/l1.zip!/l2.zip!/c.pdf",
                            "outer.zip!/l1.zip!/l2.zip!/l3.zip", "outer.zip!/l1.zip!/l2.zip", "outer.zip!/l1.zip",
                            "outer.zip"));
    const auto& c = out.at("outer.zip!/l1.zip!/l2.zip!/c.pdf");
    EXPECT_EQ(c.status, Status::Ok);
    EXPECT_EQ(c.archive->path, "outer.zip");
    EXPECT_THAT(c.archive->entries, ElementsAre("l1.zip", "l2.zip", "c.pdf"));
    const auto& l3_record = out.at("outer.zip!/l1.zip!/l2.zip!/l3.zip");
    // outer.zip, l1.zip and l2.zip use up the three levels. l3.zip gets a record but is not
    // opened, so d.pdf appears nowhere, and the result is false for this one member while the
    // archives around it count as expanded.
    EXPECT_EQ(l3_record.status, Status::ResourceLimit);
    EXPECT_THAT(l3_record.warnings, ElementsAre("ZIP nesting limit (three levels)"));
    EXPECT_TRUE(l3_record.coverage_issue);
    for (const char* p : {"outer.zip!/l1.zip!/l2.zip", "outer.zip!/l1.zip", "outer.zip"}) {
        EXPECT_EQ(out.at(p).status, Status::ArchiveExpanded) << p;
        EXPECT_FALSE(out.at(p).coverage_issue) << p;
    }
}

TEST_F(ArchiveExpand, EncryptedMembers) {
    auto build = [] {
        ZipWriter w;
        ZipEntry crypt = file("crypt.pdf", "zipcrypto body");
        crypt.encryption = ZipEncryption::ZipCrypto;
        crypt.password = "open sesame";
        w.add(crypt);
        ZipEntry aes = file("aes.pdf", "aes body");
        aes.encryption = ZipEncryption::Aes;
        aes.password = "open sesame";
        w.add(aes);
        ZipEntry inner = file("inner.zip", one_pdf_zip(), ZipMethod::Store);
        inner.encryption = ZipEncryption::Aes;
        inner.password = "open sesame";
        w.add(inner);
        return w.build();
    };
    {
        Collector out;
        auto complete = expand("locked.zip", build(), out);
        ASSERT_TRUE(complete.ok());
        EXPECT_FALSE(*complete);  // inner.zip stays unexpanded
        for (const char* p : {"locked.zip!/crypt.pdf", "locked.zip!/aes.pdf", "locked.zip!/inner.zip"}) {
            EXPECT_EQ(out.at(p).status, Status::PasswordRequired) << p;
            EXPECT_THAT(out.at(p).warnings, ElementsAre("Encrypted ZIP entry"));
            EXPECT_TRUE(out.at(p).coverage_issue);
        }
        EXPECT_EQ(out.at("locked.zip").status, Status::ArchiveExpanded);
        // Without a password the encrypted members are refused before extraction, so no reader is
        // called.
        EXPECT_TRUE(seen().empty());
    }
    {
        ASSERT_TRUE(options.set_password(std::string_view("open sesame")).ok());
        // Drops the expander built without a password, so that the next call makes one from the
        // changed options.
        expander.reset();
        Collector out;
        auto complete = expand("locked.zip", build(), out);
        ASSERT_TRUE(complete.ok());
        EXPECT_TRUE(*complete);
        EXPECT_THAT(out.paths(), ElementsAre("locked.zip!/crypt.pdf", "locked.zip!/aes.pdf",
                                             "locked.zip!/inner.zip!/a.pdf", "locked.zip!/inner.zip", "locked.zip"));
        EXPECT_EQ(out.at("locked.zip!/crypt.pdf").status, Status::Ok);
        EXPECT_EQ(*out.at("locked.zip!/aes.pdf").metrics->pdf_pages, 8u);
        EXPECT_EQ(out.at("locked.zip!/inner.zip!/a.pdf").status, Status::Ok);
    }
    {
        ASSERT_TRUE(options.set_password(std::string_view("wrong")).ok());
        expander.reset();
        Collector out;
        auto complete = expand("locked.zip", build(), out);
        ASSERT_TRUE(complete.ok());
        EXPECT_FALSE(*complete);
        EXPECT_EQ(out.at("locked.zip!/aes.pdf").status, Status::PasswordRequired);
        EXPECT_THAT(out.at("locked.zip!/aes.pdf").warnings, ElementsAre("Password did not unlock this ZIP entry"));
        EXPECT_EQ(out.at("locked.zip!/inner.zip").status, Status::PasswordRequired);
    }
}

TEST_F(ArchiveExpand, SizeRatioAndScanBudgets) {
    auto declared = [](std::string name, std::uint32_t size, std::uint32_t compressed) {
        // One real byte with invented sizes. Members like this are refused from the numbers in the
        // directory, before their data is read, so the data needn't match.
        ZipEntry e = file(std::move(name), "x", ZipMethod::Store);
        e.size = size;
        e.compressed_size = compressed;
        return e;
    };
    ZipWriter w;
    w.add(declared("ratio.pdf", 2097152, 1024));           // 2 MiB from 1 KiB: over 1000:1
    w.add(file("floor.pdf", std::string(1048576, '\0')));  // exactly 1 MiB, far above 1000:1: the floor admits it
    w.add(declared("huge.pdf", 536870913, 536870913));     // 512 MiB + 1
    ZipEntry bomb = file("bomb.pdf", std::string(64u << 20, '\0'));
    bomb.size = 1048576;  // declares 1 MiB, inflates to 64 MiB
    w.add(bomb);
    ZipEntry bzip = file("old.pdf", "x", ZipMethod::Store);
    // Method 12 is bzip2. It is set in both headers so that they agree with each other and the
    // method is the reason for the refusal.
    bzip.central_method = 12;
    bzip.local_method = 12;
    w.add(bzip);
    Collector out;
    auto complete = expand("sizes.zip", w.build(), out);
    ASSERT_TRUE(complete.ok());
    EXPECT_TRUE(*complete);
    for (const char* p : {"sizes.zip!/ratio.pdf", "sizes.zip!/huge.pdf"}) {
        EXPECT_EQ(out.at(p).status, Status::ResourceLimit) << p;
        EXPECT_THAT(out.at(p).warnings, ElementsAre("ZIP expanded-size or compression-ratio limit"));
        EXPECT_TRUE(out.at(p).coverage_issue);
    }
    EXPECT_EQ(out.at("sizes.zip!/floor.pdf").status, Status::Ok);
    EXPECT_EQ(out.at("sizes.zip!/bomb.pdf").status, Status::ResourceLimit);
    EXPECT_THAT(out.at("sizes.zip!/bomb.pdf").warnings, ElementsAre("ZIP expanded entry limit"));
    EXPECT_EQ(out.at("sizes.zip!/old.pdf").status, Status::Unsupported);
    EXPECT_THAT(out.at("sizes.zip!/old.pdf").warnings, ElementsAre("Unsupported ZIP compression"));
    // Declared bytes of admitted members only: floor and bomb.
    EXPECT_EQ(budget->expanded_bytes.load(), 2u * 1048576);

    // With 4 GiB used, nothing more is extracted, while uncounted types and
    // links still get their records.
    budget->expanded_bytes = archive::kScanBytesLimit;
    ZipWriter full;
    full.add(file("a.pdf", "x"));
    full.add(file("b.xyz", "x"));
    Collector more;
    ASSERT_TRUE(expand("full.zip", full.build(), more).ok());
    EXPECT_EQ(more.at("full.zip!/a.pdf").status, Status::ResourceLimit);
    EXPECT_EQ(more.at("full.zip!/b.xyz").status, Status::Unsupported);
    EXPECT_EQ(more.at("full.zip").status, Status::ArchiveExpanded);

    // The 100,001st entry of the scan aborts its archive.
    budget->entry_count = archive::kScanEntryLimit - 1;
    Collector last;
    ZipWriter two;
    two.add(file("one.xyz", "1"));
    two.add(file("two.xyz", "2"));
    auto cut = expand("cut.zip", two.build(), last);
    ASSERT_TRUE(cut.ok());
    EXPECT_FALSE(*cut);
    EXPECT_THAT(last.paths(), ElementsAre("cut.zip!/one.xyz", "cut.zip"));
    EXPECT_EQ(last.at("cut.zip").status, Status::ResourceLimit);
    EXPECT_THAT(last.at("cut.zip").warnings, ElementsAre("ZIP scan entry limit (100,000)"));
}

// Ten directory records that all point at one local header, each declaring
// 512 MiB from 537 KB (within the ratio limit): only the first record's name
// matches the header, so the other nine fail their local-header check.
std::string shared_header_zip() {
    constexpr std::uint32_t kDeclared = archive::kMemberSizeLimit;
    // Rounds up so that the declared ratio stays within 1000:1: 536,870,912 / 1000 + 1 = 536,871,
    // and 1000 times that is just above the declared size.
    constexpr std::uint32_t kCompressed = kDeclared / 1000 + 1;
    ZipWriter w;
    for (int i = 0; i < 10; ++i) {
        // The first entry really holds the compressed bytes, so it passes its header check and
        // fails later, when 536,871 bytes have come out of the 512 MiB declared. The others carry
        // no data of their own.
        ZipEntry e = file(fmt::format("m{}.pdf", i), i == 0 ? std::string(kCompressed, '\0') : "", ZipMethod::Store);
        e.size = kDeclared;
        e.local_size = kDeclared;
        e.compressed_size = kCompressed;
        if (i > 0) {
            e.header_offset = 0;
            // Writes a directory record without a local header, leaving offset 0, where the header
            // of m0.pdf lies, as the place it points to.
            e.omit_local = true;
        }
        w.add(e);
    }
    return w.build();
}

TEST_F(ArchiveExpand, RecordsRefusedAtTheirLocalHeaderSpendNoBudget) {
    Collector out;
    ASSERT_TRUE(expand("shared.zip", shared_header_zip(), out).ok());
    // The first member passed its header and was charged before it failed.
    EXPECT_EQ(out.at("shared.zip!/m0.pdf").status, Status::Damaged);
    EXPECT_THAT(out.at("shared.zip!/m0.pdf").warnings, ElementsAre("ZIP entry checksum or length mismatch"));
    for (int i = 1; i < 10; ++i) {
        const auto& member = out.at(fmt::format("shared.zip!/m{}.pdf", i));
        EXPECT_EQ(member.status, Status::Damaged) << i;
        EXPECT_THAT(member.warnings, ElementsAre("ZIP local name mismatch")) << i;
        EXPECT_TRUE(member.coverage_issue) << i;
    }
    // One member's worth. Charging the ten records would need 5 GiB against a scan limit of 4 GiB,
    // and the archive expanded next would be refused for what this one only declared.
    EXPECT_EQ(budget->expanded_bytes.load(), archive::kMemberSizeLimit);

    // An ordinary archive expanded after it still has its budget.
    Collector after;
    ASSERT_TRUE(expand("plain.zip", one_pdf_zip(), after).ok());
    EXPECT_EQ(after.at("plain.zip!/a.pdf").status, Status::Ok);
}

TEST(ArchiveScan, ArchiveBesideSharedHeadersIsCounted) {
    testing::TempDir dir;
    testing::TempDir scratch;
    // One archive holding both, so that the crafted one is walked first.
    ZipWriter bundle;
    bundle.add(file("shared.zip", shared_header_zip(), ZipMethod::Store));
    bundle.add(file("plain.zip", one_pdf_zip("a.pdf", "%PDF-1.4 one page"), ZipMethod::Store));
    dir.write("tree/bundle.zip", bundle.build());
    // This test doesn't use the fixture, so it clears the shared list itself.
    seen().clear();
    scan::Environment env;
    env.readers = &stub_readers();
    scan::ScanOptions options;
    std::map<std::string, scan::FileRecord> records;
    auto summary = scan::scan_in_process(dir.path() / "tree", std::nullopt, scratch.path(), options,
                                         [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                             // Keyed by path, so a later record with the same path
                                             // would replace an earlier one; the paths in this
                                             // bundle are distinct.
                                             records[r.relative_path] = r;
                                             return {};
                                         },
                                         env);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    const scan::FileRecord& counted = records["bundle.zip!/plain.zip!/a.pdf"];
    EXPECT_EQ(counted.status, Status::Ok);
    ASSERT_TRUE(counted.page_count.has_value());
    EXPECT_EQ(counted.page_count->pages, 17u);  // the stub reader's figure: the member's bytes
    EXPECT_EQ(records["bundle.zip!/plain.zip"].status, Status::ArchiveExpanded);
    EXPECT_EQ(records["bundle.zip!/shared.zip!/m9.pdf"].status, Status::Damaged);
    // Counts a.pdf from plain.zip alone. The archives have their own outcome, and the ten crafted
    // members fail.
    EXPECT_EQ(summary->outcomes["ok"], 1u);
}

TEST_F(ArchiveExpand, ExtractionFailuresAndNames) {
    ZipWriter w;
    ZipEntry bad_crc = file("bad.pdf", "contents");
    bad_crc.crc32 = 1;
    w.add(bad_crc);
    ZipEntry bad_zip = file("bad.zip", one_pdf_zip(), ZipMethod::Store);
    bad_zip.crc32 = 1;
    w.add(bad_zip);
    // With its extension the name has 4,101 characters, above the limit of 4,096.
    w.add(file(std::string(4097, 'n') + ".pdf", "long"));
    ZipEntry unsafe_zip = file("../up.zip", one_pdf_zip(), ZipMethod::Store);
    w.add(unsafe_zip);
    w.add(file("README", "plain text read me"));
    Collector out;
    auto complete = expand("f.zip", w.build(), out);
    ASSERT_TRUE(complete.ok());
    EXPECT_FALSE(*complete);  // ZIP members that were not expanded
    EXPECT_EQ(out.at("f.zip!/bad.pdf").status, Status::Damaged);
    EXPECT_THAT(out.at("f.zip!/bad.pdf").warnings, ElementsAre("ZIP entry checksum or length mismatch"));
    EXPECT_TRUE(out.at("f.zip!/bad.pdf").coverage_issue);
    EXPECT_EQ(out.at("f.zip!/bad.zip").status, Status::Damaged);
    // An over-long name is replaced in the path by its scan-wide number.
    const auto& long_name = out.at("f.zip!/[invalid entry 3]");
    EXPECT_EQ(long_name.status, Status::Damaged);
    EXPECT_THAT(long_name.archive->entries, ElementsAre("[invalid entry 3]"));
    EXPECT_EQ(out.at("f.zip!/../up.zip").status, Status::Damaged);
    EXPECT_EQ(out.at("f.zip!/README").status, Status::Ok);  // measured by its entry name
}

TEST_F(ArchiveExpand, SourceChangedCancelledAndTimedOut) {
    ZipWriter w;
    w.add(file("a.pdf", "1"));
    w.add(file("b.pdf", "2"));
    {
        // The ZIP grows while its first member is measured.
        during_measure() = [this] { std::ofstream(zip_path, std::ios::app) << "more"; };
        Collector out;
        auto complete = expand("s.zip", w.build(), out);
        ASSERT_TRUE(complete.ok());
        EXPECT_FALSE(*complete);
        EXPECT_THAT(out.paths(), ElementsAre("s.zip!/a.pdf", "s.zip"));
        const auto& a = out.at("s.zip!/a.pdf");
        EXPECT_EQ(a.status, Status::ChangedDuringRead);
        // The stub did measure the member, but a figure taken while the source changed is
        // withdrawn. Its earlier messages may stay, so the test looks at the last warning.
        EXPECT_FALSE(a.metrics || a.page_count);
        EXPECT_EQ(a.warnings.back(), "Source ZIP changed during expansion");
        EXPECT_EQ(out.at("s.zip").status, Status::ChangedDuringRead);
        EXPECT_THAT(out.at("s.zip").warnings, ElementsAre("Source ZIP changed during expansion"));
    }
    {
        during_measure() = [this] { options.control.cancel(); };
        Collector out;
        auto complete = expand("c.zip", w.build(), out);
        ASSERT_TRUE(complete.ok());
        EXPECT_FALSE(*complete);
        // b.pdf gets no record: the walk ends after the member during which it was stopped, and
        // the archive's own record still follows with the reason.
        EXPECT_THAT(out.paths(), ElementsAre("c.zip!/a.pdf", "c.zip"));
        EXPECT_EQ(out.at("c.zip").status, Status::Cancelled);
        EXPECT_THAT(out.at("c.zip").warnings, ElementsAre("ZIP expansion stopped: Cancelled"));
        EXPECT_TRUE(out.at("c.zip").coverage_issue);
    }
}

TEST_F(ArchiveExpand, ChangeWinsOverAnExtractionFailure) {
    // The top-level ZIP reports another size from its third look on: the
    // member whose extraction fails meanwhile reports the change.
    class ChangingFs final : public platform::FileSystem {
    public:
        io::Result<platform::Metadata> symlink_metadata(const std::filesystem::path& path) const override {
            auto meta = platform::FileSystem::symlink_metadata(path);
            // Successful looks at a .zip path are counted. The test's own look and the walk's
            // first two see the true size; the fourth look overall, the walk's third, is the first
            // to see one byte more.
            if (meta && path.extension() == ".zip" && ++looks_ > 3) meta->size += 1;
            return meta;
        }
        // Mutable because the overridden method is const.
        mutable int looks_ = 0;
    } changing;
    // Set before the first expand call, so that the expander is built with this file system.
    env.file_system = &changing;
    ZipWriter w;
    ZipEntry bad = file("bad.pdf", "contents");
    bad.crc32 = 1;
    w.add(bad);
    Collector out;
    auto complete = expand("g.zip", w.build(), out);  // the first look is the test's own
    ASSERT_TRUE(complete.ok());
    EXPECT_FALSE(*complete);
    // The wrong CRC alone would give Damaged, as in ExtractionFailuresAndNames. A source that
    // changed explains the failure better, so that status is reported.
    EXPECT_EQ(out.at("g.zip!/bad.pdf").status, Status::ChangedDuringRead);
    EXPECT_THAT(out.at("g.zip!/bad.pdf").warnings, ElementsAre("Source ZIP changed during expansion"));
    EXPECT_EQ(out.at("g.zip").status, Status::ChangedDuringRead);
}

TEST_F(ArchiveExpand, TimeLimitChargesOnlyExpansion) {
    testing::ScopedFakeClock fake;
    options.zip_timeout = control::Duration::from_secs(10);
    ZipWriter w;
    w.add(file("a.pdf", "1"));
    w.add(file("b.pdf", "2"));
    // Measuring takes a minute of (fake) time: not charged.
    during_measure() = [&] { fake.advance(std::chrono::seconds(60)); };
    Collector out;
    auto complete = expand("t.zip", w.build(), out);
    ASSERT_TRUE(complete.ok());
    EXPECT_TRUE(*complete);
    EXPECT_EQ(out.at("t.zip").status, Status::ArchiveExpanded);

    // Time spent reading the archive is charged.
    class SlowFs final : public platform::FileSystem {
    public:
        explicit SlowFs(testing::ScopedFakeClock& c) : clock_(c) {}
        io::Result<files::Opened> open_read(const std::filesystem::path& path) const override {
            // Eleven seconds pass while the ZIP is opened, one more than the limit, so time is up
            // before the first member and the archive's own record is the only one.
            if (path.extension() == ".zip") clock_.advance(std::chrono::seconds(11));
            return platform::FileSystem::open_read(path);
        }

    private:
        testing::ScopedFakeClock& clock_;
    } slow(fake);
    env.file_system = &slow;
    expander.reset();
    during_measure() = nullptr;
    Collector late;
    auto timed = expand("t.zip", w.build(), late);
    ASSERT_TRUE(timed.ok());
    EXPECT_FALSE(*timed);
    EXPECT_THAT(late.paths(), ElementsAre("t.zip"));
    EXPECT_EQ(late.at("t.zip").status, Status::Timeout);
    EXPECT_THAT(late.at("t.zip").warnings, ElementsAre("ZIP expansion time limit"));
}

TEST_F(ArchiveExpand, RulesAndClosedChannel) {
    // The rule covers ZIP files found as members. r.zip itself is handed straight to the expander
    // and is still opened.
    options.extension_profile.rules.push_back({"zip", policies::ExtensionHandling::uncounted()});
    ZipWriter w;
    w.add(file("inner.zip", one_pdf_zip(), ZipMethod::Store));
    w.add(file("a.pdf", "1"));
    Collector out;
    auto complete = expand("r.zip", w.build(), out);
    ASSERT_TRUE(complete.ok());
    EXPECT_FALSE(*complete);  // inner.zip measured under its rule, not expanded
    EXPECT_EQ(out.at("r.zip!/inner.zip").status, Status::Unsupported);
    EXPECT_TRUE(out.at("r.zip!/inner.zip").coverage_issue);
    EXPECT_THAT(out.at("r.zip!/inner.zip").warnings, ElementsAre("Extension .zip: pages uncounted by rule"));

    options.extension_profile.rules.clear();
    expander.reset();
    Collector closed;
    // Without the rule inner.zip is expanded again, so its a.pdf is the record that is accepted.
    // The next one is refused.
    closed.refuse_after = 1;
    auto fatal = expand("r.zip", w.build(), closed);
    // A closed consumer is an error of the call, unlike a damaged or stopped archive, which gives
    // false together with a record. With nobody left to take records, the walk can't report it any
    // other way.
    ASSERT_FALSE(fatal.ok());
    EXPECT_EQ(fatal.error().text(), "Result consumer closed");
}

}  // namespace
}  // namespace quillmere
