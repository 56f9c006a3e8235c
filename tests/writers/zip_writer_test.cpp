// The test ZIP writer checked against independent readers: unzip for plain
// and traditionally encrypted archives, 7-Zip for WinZip AES.
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <utility>

#include "support/byte_order.h"
#include "support/installed.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

// Runs a shell command, returning its exit status and its output.
std::pair<int, std::string> run(const std::string& command) {
    // Stays empty when popen fails; the caller then gets status -1, which no exit code can equal
    // because WEXITSTATUS yields 0 to 255.
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The loop above has read to end of file before this point, so the child can't block on a full
    // pipe while pclose waits for it.
    int status = pclose(p);
    // WEXITSTATUS means something only after a normal exit, so a shell ended by a signal is
    // reported as -1 instead.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Builds repeatable, compressible text of exactly n bytes: whole numbered lines are added until
// the size reaches n, then the surplus is cut, so the last line may be partial. Zero gives an
// empty string.
std::string text_of(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the sample text\n";
    s.resize(n);
    return s;
}

TEST(ZipWriter, PlainArchivesPassUnzip) {
    ASSERT_TRUE(installed("unzip", "unzip"));
    TempDir dir;
    ZipWriter zip;
    zip.add("stored.txt", "hello");
    zip.add("deflated.txt", text_of(100'000), ZipMethod::Deflate);
    zip.add({.name = "desc.txt", .data = text_of(5000), .method = ZipMethod::Deflate, .data_descriptor = true});
    zip.add({.name = "caf\xc3\xa9.txt", .data = "utf8 name", .utf8 = true, .comment = "entry comment"});
    zip.add({.name = "big64.bin", .data = text_of(3000), .method = ZipMethod::Deflate, .zip64 = true});
    zip.add_directory("folder/");
    // The explicit length 5 keeps the NUL bytes in the extra data; built from the literal alone,
    // the string would stop after its first byte.
    zip.add({.name = "folder/x.bin", .data = std::string(70'000, '\0'), .method = ZipMethod::Deflate,
             .extra = zip_extra(0x5455, std::string("\x01\x00\x00\x00\x00", 5))});
    // 65,535 is the most the end record's 16-bit comment length can hold.
    zip.comment = std::string(65'535, 'c');
    ASSERT_TRUE(zip.write(dir.path() / "plain.zip"));
    auto [rc, out] = run("unzip -t " + (dir.path() / "plain.zip").string());
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;

    // The same members behind a ZIP64 end record and locator.
    zip.comment.clear();
    zip.zip64_end = true;
    ASSERT_TRUE(zip.write(dir.path() / "z64.zip"));
    std::tie(rc, out) = run("unzip -t " + (dir.path() / "z64.zip").string());
    EXPECT_EQ(rc, 0) << out;
}

TEST(ZipWriter, EncryptedMembersPassIndependentReaders) {
    TempDir dir;
    ZipWriter zip;
    zip.add({.name = "zc-stored.txt", .data = "traditional", .encryption = ZipEncryption::ZipCrypto, .password = "s3cret"});
    zip.add({.name = "zc-deflate.txt", .data = text_of(20'000), .method = ZipMethod::Deflate, .data_descriptor = true,
             .encryption = ZipEncryption::ZipCrypto, .password = "s3cret"});
    // Three strengths by two versions, each with one member left at the default method and one
    // deflated, add 12 members to the two above.
    for (int strength = 1; strength <= 3; ++strength) {
        for (int version = 1; version <= 2; ++version) {
            std::string name = "aes" + std::to_string(strength) + "-ae" + std::to_string(version);
            // The sizes come to 1017, 1034 and 1051 bytes, none a multiple of AES's 16-byte block,
            // so the final block is partial each time.
            zip.add({.name = name + ".txt", .data = text_of(1000 + 17 * strength), .encryption = ZipEncryption::Aes,
                     .password = "s3cret", .aes_strength = strength, .aes_version = version});
            zip.add({.name = name + ".deflate", .data = text_of(30'000), .method = ZipMethod::Deflate,
                     .encryption = ZipEncryption::Aes, .password = "s3cret", .aes_strength = strength,
                     .aes_version = version});
        }
    }
    const std::string path = (dir.path() / "enc.zip").string();
    ASSERT_TRUE(zip.write(path));

    ASSERT_TRUE(installed("7zz", "7zip"));
    auto [rc, out] = run("7zz t -ps3cret " + path);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
    // The same archive must fail with another password; otherwise the pass above would not show
    // that the password matters.
    std::tie(rc, out) = run("7zz t -pwrong " + path);
    EXPECT_NE(rc, 0) << out;

    ASSERT_TRUE(installed("unzip", "unzip"));
    ZipWriter traditional;
    // Indexes 0 and 1 are the two ZipCrypto members, so they must stay the first ones added to
    // zip. They are copied to an archive of their own because unzip is not asked to read the AES
    // members.
    traditional.add(zip.entries()[0]);
    traditional.add(zip.entries()[1]);
    ASSERT_TRUE(traditional.write(dir.path() / "zc.zip"));
    std::tie(rc, out) = run("unzip -t -P s3cret " + (dir.path() / "zc.zip").string());
    EXPECT_EQ(rc, 0) << out;
}

TEST(ZipWriter, BrokenFieldsLandWhereAsked) {
    ZipWriter zip;
    // Setting crc32 alone changes the central directory's value; the local header keeps the true
    // one, as the checks below confirm.
    zip.add({.name = "a.txt", .data = "abc", .crc32 = 0x12345678});
    zip.add({.name = "b.txt", .data = "def", .local_name = std::string("B.txt")});
    zip.prefix = "JUNKJUNK";
    zip.end.total_entries = 7;
    zip.trailing = "tail";
    const std::string bytes = zip.build();

    // Offsets were not moved with the prefix: the first local header stands
    // at 8 but the directory says 0.
    EXPECT_EQ(load_le32(bytes, 8), 0x04034b50u);
    // Counts back over the 4 bytes of "tail" and the end record's fixed 22 bytes. This holds only
    // while the archive comment is empty.
    const std::size_t eocd = bytes.size() - 4 - 22;
    ASSERT_EQ(load_le32(bytes, eocd), 0x06054b50u);
    EXPECT_EQ(load_le16(bytes, eocd + 8), 2);   // on this disk: the true count
    EXPECT_EQ(load_le16(bytes, eocd + 10), 7);  // total: as asked
    // The stored directory offset ignores the 8-byte prefix, so 8 is added to each position taken
    // from it.
    const std::uint32_t cd = load_le32(bytes, eocd + 16);
    ASSERT_EQ(load_le32(bytes, 8 + cd), 0x02014b50u);
    EXPECT_EQ(load_le32(bytes, 8 + cd + 16), 0x12345678u);  // central CRC broken
    EXPECT_EQ(load_le32(bytes, 8 + 14), zip_crc32("abc"));  // local CRC true
    EXPECT_EQ(load_le32(bytes, 8 + cd + 42), 0u);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "tail");

    ASSERT_TRUE(installed("unzip", "unzip"));
    TempDir dir;
    ZipWriter bad_crc;
    // Both headers carry the same wrong CRC, so they agree with each other and only the check
    // against the extracted data can fail.
    bad_crc.add({.name = "a.txt", .data = "abc", .crc32 = 0x12345678, .local_crc32 = 0x12345678});
    ASSERT_TRUE(bad_crc.write(dir.path() / "bad.zip"));
    auto [rc, out] = run("unzip -t " + (dir.path() / "bad.zip").string());
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("bad CRC"), std::string::npos) << out;
}

}  // namespace
}  // namespace quillmere::testing
