/*
 * Checks how an Excel startup folder is admitted and later checked again. Startup::create turns a
 * path reply into a plain path, demands an empty, owned directory there and records its identity;
 * validate takes fresh replies and compares them with that record. These tests work on real
 * folders in a temporary directory, with a host whose volume list the test sets. The last two
 * tests call validateEmptyMetadata and hfsPath directly, with records and volume lists built in
 * memory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "services/excel_startup.h"
#include "services/office_events.h"
#include "support/office_tree.h"

namespace quillmere::production {
namespace {

using Startup = NativeOfficeAdmission::ExcelStartup;
using testing::TempDir;

// These texts are compared in full, so a change of wording in the service has to be repeated here.
constexpr std::string_view kNotOwned = "Excel startup folder must be an owned nonsymlink directory";
constexpr std::string_view kNotEmpty = "Excel startup directory metadata is incomplete, changed or nonempty";
constexpr std::string_view kPathText = "Unsupported Excel startup path text";
constexpr std::string_view kDescriptor = "Unsupported Excel startup path descriptor";
constexpr std::string_view kConversion = "Excel startup path conversion failed";
constexpr std::string_view kNoVolumes = "Excel startup mounted-volume inventory is unavailable";

// The Linux layer with a volume list of its own.
struct VolumesHost : platform::OfficeHost {
    // Left unset, this reports that no inventory could be had, which differs from an empty list.
    // The legacy path case in Refusals relies on it.
    std::optional<std::vector<platform::MountedVolume>> volumes;
    std::optional<std::vector<platform::MountedVolume>> mountedVolumes() const override { return volumes; }
};

// The members are initialised in the order they are declared: path is built from dir, so dir has
// to stay above it. The folder itself is made last, private to its owner, as admission demands.
struct Folder {
    TempDir dir;
    std::string path = dir.path().string() + "/Startup";
    VolumesHost host;
    Folder() { ::mkdir(path.c_str(), 0700); }
};

std::string reason(const OfficeResult<Startup>& r) { return r.ok() ? "" : r.error().reason; }

TEST(ExcelStartupAdmission, AdmitsAnEmptyOwnedFolderAsTextOrFileUrl) {
    Folder f;
    const AEDesc empty = AEDesc::text("");
    // The same folder in five forms. A trailing slash is dropped, so the admitted url equals
    // f.path for each of them; despite its name it holds a plain path and not a file URL.
    for (const AEDesc& reply : {AEDesc::text(f.path), AEDesc::scalar(ae::kUtf8Text, f.path + "/"),
                                AEDesc::scalar(ae::kText, f.path), fileURLDescriptor(f.path),
                                AEDesc::text(fileURLText(f.path))}) {
        auto admitted = Startup::create(reply, empty, f.host);
        ASSERT_TRUE(admitted.ok()) << reason(admitted);
        EXPECT_EQ(admitted->url, f.path);
        struct stat st {};
        ::lstat(f.path.c_str(), &st);
        // The inode recorded here is what lets validate notice a different folder put at the same
        // path.
        EXPECT_EQ(admitted->identity.st_ino, st.st_ino);
    }
    ::chmod(f.path.c_str(), 0755);  // not writable by group or others is enough
    EXPECT_TRUE(Startup::create(AEDesc::text(f.path), empty, f.host).ok());
}

TEST(ExcelStartupAdmission, Refusals) {
    Folder f;
    const std::string link = f.dir.path().string() + "/Link";
    ::symlink(f.path.c_str(), link.c_str());
    // The mode is set by a separate chmod because mkdir's mode is cut by the umask: with 022,
    // asking for 0775 would give 0755, which is accepted.
    const std::string shared = f.dir.path().string() + "/Shared";
    ::mkdir(shared.c_str(), 0700);
    ::chmod(shared.c_str(), 0775);
    // The single entry is a dot file, so a check that skips hidden names would take this folder
    // for empty.
    const std::string full = f.dir.path().string() + "/Full";
    ::mkdir(full.c_str(), 0700);
    ::close(::creat((full + "/.hidden").c_str(), 0600));

    struct Case {
        std::string what;
        AEDesc path;
        AEDesc alternate;
        std::string_view reason;
    };
    const AEDesc empty = AEDesc::text("");
    // Two limits apply in turn. 16,385 bytes are refused as a descriptor, while "/" and 8,192
    // letters, 8,193 bytes, get past that and are refused as text. For "link in the middle" the
    // trailing "/." matters: a plain lstat of that path would follow the link and see a proper
    // directory, so links have to be looked for in the earlier components too.
    const Case cases[] = {
        {"alternate set", AEDesc::text(f.path), AEDesc::text("/Users/x/Alt"), "Excel alternate startup folder must be empty"},
        {"alternate as file URL", AEDesc::text(f.path), fileURLDescriptor("/"), "Excel alternate startup folder must be empty"},
        {"empty text", AEDesc::text(""), empty, kPathText},
        {"long", AEDesc::int32(1), empty, kDescriptor},
        {"oversized descriptor", AEDesc::scalar(ae::kUtf8Text, std::string(16385, 'a')), empty, kDescriptor},
        {"8,193 bytes", AEDesc::scalar(ae::kUtf8Text, "/" + std::string(8192, 'a')), empty, kPathText},
        {"control character", AEDesc::text(f.path + "\t"), empty, kPathText},
        {"format character", AEDesc::text(f.path + "\u200B"), empty, kPathText},
        {"leading colon", AEDesc::text(":Data:Startup"), empty, kConversion},
        {"relative", AEDesc::text("Startup"), empty, kConversion},
        {"other host", AEDesc::text("file://server" + f.path), empty, kConversion},
        {"legacy path on Linux", AEDesc::text("Macintosh HD:Users:x:Startup:"), empty, kNoVolumes},
        {"missing folder", AEDesc::text(f.path + "/Missing"), empty, kNotOwned},
        {"group writable", AEDesc::text(shared), empty, kNotOwned},
        {"link to an empty folder", AEDesc::text(link), empty, kNotOwned},
        {"link in the middle", AEDesc::text(link + "/."), empty, kNotOwned},
        {"a hidden file", AEDesc::text(full), empty, kNotEmpty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Startup::create(c.path, c.alternate, f.host);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().reason, c.reason);
        // Whatever the reason, a refusal has the same status and is certain.
        EXPECT_EQ(r.error().status, "unsupported");
        EXPECT_FALSE(r.error().uncertain);
    }
}

TEST(ExcelStartupAdmission, LegacyPathsGoThroughTheMountedVolumes) {
    Folder f;
    const std::string volume = f.dir.path().string();
    // The volume Data is mapped to the temporary directory, so "Data:Startup:" becomes that
    // directory plus "/Startup", the real folder, and passes the same checks as a plain path.
    f.host.volumes = std::vector<platform::MountedVolume>{{"Data", fileURLText(volume) + "/"}};
    auto admitted = Startup::create(AEDesc::text("Data:Startup:"), AEDesc::text(""), f.host);
    ASSERT_TRUE(admitted.ok()) << reason(admitted);
    EXPECT_EQ(admitted->url, f.path);

    // Data is still listed and would match, but one volume without a name is enough to refuse the
    // whole inventory.
    f.host.volumes->push_back({std::nullopt, "file:///"});
    EXPECT_EQ(reason(Startup::create(AEDesc::text("Data:Startup:"), AEDesc::text(""), f.host)),
              "Excel startup mounted-volume name is unavailable");
    // 65 volumes are too many, and create reports that as an inventory it could not get. hfsPath,
    // called directly with 65, gives its general refusal instead.
    f.host.volumes = std::vector<platform::MountedVolume>(65, {"V", "file:///"});
    EXPECT_EQ(reason(Startup::create(AEDesc::text("Data:Startup:"), AEDesc::text(""), f.host)), kNoVolumes);
}

TEST(ExcelStartupAdmission, ValidationSeesEveryChange) {
    Folder f;
    const AEDesc path = AEDesc::text(f.path);
    const AEDesc empty = AEDesc::text("");
    auto admitted = Startup::create(path, empty, f.host);
    ASSERT_TRUE(admitted.ok());
    EXPECT_TRUE(admitted->validate(path, empty, f.host).ok());
    // Admitted as text and validated as a file URL: what counts is the path a reply leads to, not
    // the form it comes in.
    EXPECT_TRUE(admitted->validate(fileURLDescriptor(f.path), empty, f.host).ok());

    // Success gives an empty string, so a change that goes unnoticed shows up as a mismatch with
    // the expected reason.
    auto failure = [&](const AEDesc& p, const AEDesc& a) {
        auto r = admitted->validate(p, a, f.host);
        return r.ok() ? std::string() : r.error().reason;
    };
    EXPECT_EQ(failure(path, AEDesc::text("/Alt")), "Excel startup configuration changed");
    // Made while the first folder still exists, so the two cannot share an inode number. The
    // rename at the end of this test depends on that.
    const std::string other = f.dir.path().string() + "/Other";
    ::mkdir(other.c_str(), 0700);
    EXPECT_EQ(failure(AEDesc::text(other), empty), "Excel startup configuration changed");

    ::close(::creat((f.path + "/Personal.xlsb").c_str(), 0600));
    // Path and identity are unchanged here, so emptiness must be read again at each validation and
    // not remembered from the admission.
    EXPECT_EQ(failure(path, empty), kNotEmpty);
    ::unlink((f.path + "/Personal.xlsb").c_str());
    ::rmdir(f.path.c_str());
    ::rename(other.c_str(), f.path.c_str());  // another folder at the same path
    // The replacement is empty and private and stands at the admitted path, so its identity is the
    // one thing left that gives it away.
    EXPECT_EQ(failure(path, empty), "Excel startup folder identity changed");
}

TEST(ExcelStartupAdmission, MetadataRecordFields) {
    // The record starts as zeros and gets its fixed fields at byte offsets 0, 4 and 12, the device
    // at 24 and the inode at 32. The words at 8, 16, 20 and 40 must stay zero.
    std::string good(platform::kRecordBytes, '\0');
    auto put32 = [](std::string& r, std::size_t at, std::uint32_t v) { std::memcpy(r.data() + at, &v, 4); };
    auto put64 = [](std::string& r, std::size_t at, std::uint64_t v) { std::memcpy(r.data() + at, &v, 8); };
    put32(good, 0, platform::kRecordBytes);
    put32(good, 4, platform::kRecordCommon);
    put32(good, 12, platform::kRecordDirectory);
    // The low 32 bits of this device number are 7. A comparison cut to 32 bits would accept the 7
    // passed further down, which has to be refused.
    const std::uint64_t device = (1ull << 40) + 7;  // devices are compared in full
    put64(good, 24, device);
    put64(good, 32, 99);
    EXPECT_TRUE(Startup::validateEmptyMetadata(good, device, 99).ok());
    // 40 bytes end just before the word at offset 40, so this is a fault of layout and has its own
    // reason.
    EXPECT_EQ(Startup::validateEmptyMetadata(good.substr(0, 40), device, 99).error().reason,
              "Excel startup directory metadata layout is unsupported");
    EXPECT_EQ(Startup::validateEmptyMetadata(good, 7, 99).error().reason, kNotEmpty);
    EXPECT_EQ(Startup::validateEmptyMetadata(good, device, 98).error().reason, kNotEmpty);
    // One word is spoiled at a time. A wrong length in the word at 0 gives the metadata reason,
    // not the layout one, since the buffer itself still has its full size.
    for (std::size_t at : {0u, 4u, 8u, 12u, 16u, 20u, 40u}) {
        std::string bad = good;
        put32(bad, at, at == 40 ? 1u : 0x100u);
        EXPECT_EQ(Startup::validateEmptyMetadata(bad, device, 99).error().reason, kNotEmpty) << at;
    }
}

TEST(LegacyStartupPath, Conversions) {
    using V = std::vector<Startup::Volume>;
    const V data{{"Data", "file:///Volumes/Data/"}, {"Macintosh HD", "file:///"}};
    const std::string piece200(200, 'p');
    // The text is 8,044 bytes: "Long" and 40 pieces of 201 with their colons. Replacing the name
    // by a volume path of 1,001 bytes makes 9,041, so it is the converted path that breaks the
    // bound.
    std::string longText = "Long";
    for (int i = 0; i < 40; ++i) longText += ":" + piece200;
    // 127 components after the volume name are the most that pass; the case that adds one more
    // ":f" is refused.
    std::string many = "Data";
    std::string manyPath = "/Volumes/Data";
    for (int i = 0; i < 127; ++i) {
        many += ":f";
        manyPath += "/f";
    }
    struct Case {
        std::string text;
        V volumes;
        std::string expect;  // a path, or the refusal
    };
    const Case cases[] = {
        {"Data:Office:Templates:Startup:", data, "/Volumes/Data/Office/Templates/Startup"},
        {"Data:Startup:", data, "/Volumes/Data/Startup"},
        {"Macintosh HD:Users:x", data, "/Users/x"},
        {many, data, manyPath},
        {many + ":f", data, "Invalid legacy Excel startup path component"},
        {"Data::Startup", data, "Invalid legacy Excel startup path component"},
        {"Data:..:x", data, "Invalid legacy Excel startup path component"},
        {"Data:a/b", data, "Invalid legacy Excel startup path component"},
        {"Data:a\tb", data, "Invalid legacy Excel startup path component"},
        {"Data:" + std::string(1025, 'a'), data, "Invalid legacy Excel startup path component"},
        {":Data:x", data, "Unsupported legacy Excel startup path"},
        {"/Data:x", data, "Unsupported legacy Excel startup path"},
        {"file://Data:x", data, "Unsupported legacy Excel startup path"},
        {"NoColon", data, "Unsupported legacy Excel startup path"},
        {"", data, "Unsupported legacy Excel startup path"},
        {"Data:x", {}, "Unsupported legacy Excel startup path"},
        {"Data:x", V(65, {"Data", "file:///"}), "Unsupported legacy Excel startup path"},
        {"data:x", data, "Excel startup volume name is unknown"},
        {"Other:x", {{"Data", "file:///a/"}, {"DATA", "file:///b/"}, {"Other", "file:///c/"}},
         "Excel startup mounted-volume names are ambiguous"},
        {"Other:x", {{"Caf\u00e9", "file:///a/"}, {"Cafe\u0301", "file:///b/"}, {"Other", "file:///c/"}},
         "Excel startup mounted-volume names are ambiguous"},
        {"Data:x", {{"Data", "file://server/Volumes/Data/"}},
         "Excel startup mounted-volume inventory is invalid or ambiguous"},
        {"Data:x", {{"Da:ta", "file:///"}}, "Excel startup mounted-volume inventory is invalid or ambiguous"},
        {"Data:x", {{"Data", "/Volumes/Data"}}, "Excel startup mounted-volume inventory is invalid or ambiguous"},
        {longText, {{"Long", fileURLText("/" + std::string(1000, 'v'))}}, "Excel startup path exceeds its bound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        auto r = Startup::hfsPath(c.text, c.volumes);
        // The paths in the table start with a slash and the refusals with a letter, so the first
        // character tells which outcome is expected.
        if (c.expect.front() == '/') {
            ASSERT_TRUE(r.ok()) << r.error().reason;
            EXPECT_EQ(*r, c.expect);
        } else {
            ASSERT_FALSE(r.ok()) << *r;
            EXPECT_EQ(r.error().reason, c.expect);
            EXPECT_EQ(r.error().status, "unsupported");
        }
    }
}

}  // namespace
}  // namespace quillmere::production
