/*
 * Tests the records that let a later process recognise what an interrupted Office request left
 * behind: the proof of an input copy, the identity of a Word process and the record of an Excel
 * guard workbook. Proofs are captured from real files in a temporary tree, then checked again
 * after the file is changed, moved or removed. The process records are built from an identity,
 * written as JSON and read back. Most tests start from one accepted value and change a single
 * thing per case, comparing the exact reason, so a case shows which check refused it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/codec.h"
#include "services/office_admission.h"
#include "support/office_tree.h"

namespace quillmere::production {
namespace {

using testing::OfficeTree;
using Proof = NativeOfficeInputProof;

// Sixteen lower-case hex digits, the form the records accept; the same digits in upper case, or
// one digit fewer, are refused below.
constexpr std::string_view kLaunchBits = "41d954fc40000000";

// Uses lstat, so a symbolic link is described itself and not the file it points to.
struct stat statOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

TEST(OfficeInputProof, CaptureTakesOnlyPrivateOwnedCopies) {
    OfficeTree tree;
    const std::string scratch = tree.scratch();
    const std::string bytes = "PK\3\4 owned copy";
    // Owner-only modes pass with or without write permission, and the proof records which of the
    // two it saw.
    for (mode_t mode : {0600, 0400}) {
        const std::string copy = tree.inputCopy(scratch, "docx", bytes, testing::kRequestId, mode);
        auto proof = Proof::capture(copy, testing::sha256Of(bytes), testing::runningControl());
        ASSERT_TRUE(proof.ok()) << proof.error().reason;
        EXPECT_EQ(proof->mode, mode);
        EXPECT_EQ(proof->bytes, static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(proof->device, static_cast<std::uint64_t>(statOf(copy).st_dev));
        EXPECT_TRUE(proof->matches(statOf(copy)));
        // The stored form must read back to an equal proof, since a later process has only that
        // form to compare with the file.
        EXPECT_TRUE(Proof::fromValue(proof->value()).ok());
        EXPECT_EQ(*Proof::fromValue(proof->value()), *proof);
    }
    const std::string copy = tree.inputCopy(scratch, "docx", bytes);
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* status;
        const char* reason;
    } cases[] = {
        {"mode 0644", [&] { ::chmod(copy.c_str(), 0644); }, "unsupported", "Office input is not a private owned copy"},
        {"set-user bit", [&] { ::chmod(copy.c_str(), 04600); }, "unsupported", "Office input is not a private owned copy"},
        {"two links", [&] { ::link(copy.c_str(), (scratch + "/second").c_str()); }, "unsupported",
         "Office input is not a private owned copy"},
        {"another owner", [&] { ::chown(copy.c_str(), 65534, 65534); }, "unsupported", "Office input is not a private owned copy"},
        {"a link", [&] {
             ::rename(copy.c_str(), (scratch + "/real").c_str());
             ::symlink("real", copy.c_str());
         },
         "unsupported", "Office input is not a private owned copy"},
    };
    // Each round writes a new copy and makes one change before the capture. The digest passed in
    // is still the right one for the bytes, so the refusal comes from the file's mode, links,
    // owner or type and not from its content.
    for (const auto& c : cases) {
        tree.inputCopy(scratch, "docx", bytes);
        c.change();
        auto proof = Proof::capture(copy, testing::sha256Of(bytes), testing::runningControl());
        ASSERT_FALSE(proof.ok()) << c.what;
        EXPECT_EQ(proof.error().status, c.status) << c.what;
        EXPECT_EQ(proof.error().reason, c.reason) << c.what;
        ::unlink((scratch + "/second").c_str());
        ::unlink(copy.c_str());
    }
    tree.inputCopy(scratch, "docx", bytes);
    // The file itself is acceptable here and the digest is well formed but belongs to other bytes,
    // so this reaches the identity check and gets a different status from the cases above.
    auto wrong = Proof::capture(copy, std::string(64, '0'), testing::runningControl());
    EXPECT_EQ(wrong.error().status, "changedDuringRead");
    EXPECT_EQ(wrong.error().reason, "Office input-copy identity differs");
    auto cancelled = Proof::capture(copy, testing::sha256Of(bytes), [] { return NativeOfficeControlState::cancelled(); });
    EXPECT_EQ(cancelled.error().reason, "Local Office request cancelled");

    // 64 MiB exactly is accepted, one byte more is not (sparse files).
    tree.inputCopy(scratch, "docx", "");
    // truncate extends the empty file with zero bytes, so the digest of 67,108,864 zero bytes is
    // the matching one.
    ASSERT_EQ(::truncate(copy.c_str(), 64 << 20), 0);
    EXPECT_TRUE(Proof::capture(copy, testing::sha256Of(std::string(64 << 20, '\0')), testing::runningControl()).ok());
    // The digest does not match either, yet the reason is the one for an unsuitable file: the size
    // is refused before the content is compared.
    ASSERT_EQ(::truncate(copy.c_str(), (64 << 20) + 1), 0);
    EXPECT_EQ(Proof::capture(copy, std::string(64, '0'), testing::runningControl()).error().reason,
              "Office input is not a private owned copy");
}

TEST(OfficeInputProof, ReadingRefusesEveryDefect) {
    // Filled with values at the edge of what is accepted, so reading it back also proves that the
    // limits themselves are allowed: 64 MiB, the smallest signed second and 999,999,999
    // nanoseconds. The edits below go one step beyond some of them.
    Proof good;
    good.device = UINT64_MAX;  // the full dev_t is read back
    good.inode = 7;
    good.bytes = 64 << 20;
    good.seconds = INT64_MIN;
    good.nanos = 999'999'999;
    good.mode = 0400;
    good.links = 1;
    good.sha256 = std::string(64, 'a');
    ASSERT_TRUE(Proof::fromValue(good.value()).ok());
    EXPECT_EQ(*Proof::fromValue(good.value()), good);
    using Edit = std::function<void(json::Value&)>;
    // The edits cover range, type and shape. A boolean or a fraction does not count as an integer,
    // the digest must be lower case, and the set of keys must match exactly, with none added and
    // none missing.
    const Edit edits[] = {
        [](auto& v) { v["modifiedNanoseconds"] = 1'000'000'000; },
        [](auto& v) { v["inode"] = 0; },
        [](auto& v) { v["links"] = 2; },
        [](auto& v) { v["mode"] = 0644; },
        [](auto& v) { v["bytes"] = (64 << 20) + 1; },
        [](auto& v) { v["bytes"] = 1.5; },
        [](auto& v) { v["device"] = true; },
        [](auto& v) { v["device"] = -1; },
        [](auto& v) { v["sha256"] = std::string(64, 'A'); },
        [](auto& v) { v["extra"] = 1; },
        [](auto& v) { v.as_object()->erase("mode"); },
    };
    for (const auto& edit : edits) {
        // Starts from a fresh value each time, so the edits do not add up.
        json::Value v = good.value();
        edit(v);
        auto read = Proof::fromValue(v);
        ASSERT_FALSE(read.ok()) << json::to_string(v);
        EXPECT_EQ(read.error().reason, "Unknown Office input proof");
    }
    json::Value integral = good.value();
    integral["inode"] = 7.0;  // an integral float reads as its integer
    EXPECT_TRUE(Proof::fromValue(integral).ok());
}

TEST(OfficeInputProof, VerifyAndRemove) {
    OfficeTree tree;
    const std::string scratch = tree.scratch();
    const std::string bytes = "PK\3\4 owned copy";
    const std::string copy = tree.inputCopy(scratch, "docx", bytes);
    const Proof proof = *Proof::capture(copy, testing::sha256Of(bytes), testing::runningControl());
    auto control = testing::runningControl();

    // The second argument says whether a missing file is acceptable, the third whether the bytes
    // are hashed again. The result is true when the file is there and matches, and false when it
    // is absent and may be.
    EXPECT_TRUE(*proof.verify(copy, false, true, control));
    // Rewritten in place, same size, modification time put back: only the
    // digest tells.
    struct stat before = statOf(copy);
    tree.file(scratch + "/tmp", "");
    {
        files::Fd fd(::open(copy.c_str(), O_WRONLY));
        ASSERT_EQ(::pwrite(fd.get(), "Q", 1, 0), 1);
        // The times go back after the write, because the write itself moves the modification time.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd.get(), times), 0);
    }
    // Without hashing the altered copy still passes: inode, size, mode and modification time are
    // all as recorded.
    EXPECT_TRUE(*proof.verify(copy, false, false, control));
    auto rehashed = proof.verify(copy, false, true, control);
    ASSERT_FALSE(rehashed.ok());
    EXPECT_EQ(rehashed.error().reason, "Office input proof changed; retained");
    // Removal has to hash the content too, or this altered copy would be deleted as if it were the
    // recorded one.
    auto removed = proof.removeAfterResolution(copy, scratch, statOf(scratch), false, control);
    ASSERT_FALSE(removed.ok());
    EXPECT_TRUE(std::filesystem::exists(copy)) << "a copy that fails its proof is retained";

    // A copy moved into another folder is not removed from there.
    const std::string other = tree.scratch("quillmere-office-layout-Other1");
    const std::string fresh = tree.inputCopy(scratch, "docx", bytes);
    // The earlier proof describes the altered file, so the rewritten copy needs a proof of its
    // own.
    const Proof freshProof = *Proof::capture(fresh, testing::sha256Of(bytes), control);
    const std::string moved = other + "/" + lastComponent(fresh);
    // A rename keeps the inode, size and modification time, so the file still fits its proof and
    // only the folder is wrong.
    ASSERT_EQ(::rename(fresh.c_str(), moved.c_str()), 0);
    auto wrongFolder = freshProof.removeAfterResolution(moved, scratch, statOf(scratch), false, control);
    ASSERT_FALSE(wrongFolder.ok());
    EXPECT_EQ(wrongFolder.error().reason, "Office input cleanup folder differs");
    EXPECT_TRUE(std::filesystem::exists(moved));
    // Moved back so that the same proof can be used for the removal that succeeds.
    ASSERT_EQ(::rename(moved.c_str(), fresh.c_str()), 0);

    ASSERT_TRUE(freshProof.removeAfterResolution(fresh, scratch, statOf(scratch), false, control).ok());
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // Absent: allowed or not.
    EXPECT_FALSE(*freshProof.verify(fresh, true, true, control));
    // With absence allowed, removing a copy that is already gone succeeds, so a clean-up that was
    // cut short can be run again.
    EXPECT_TRUE(freshProof.removeAfterResolution(fresh, scratch, statOf(scratch), true, control).ok());
    EXPECT_EQ(freshProof.verify(fresh, false, true, control).error().reason,
              "Office recovery input is missing or inaccessible");
    // Same path and same bytes, but a new file with mode 0400. It is refused with hashing turned
    // off, so the file's metadata alone gives it away.
    tree.inputCopy(scratch, "docx", bytes, testing::kRequestId, 0400);
    EXPECT_EQ(freshProof.verify(fresh, false, false, control).error().reason,
              "Office recovery input proof differs; retained");
}

TEST(OfficeProcessRecords, IdentitiesAndReading) {
    // Process 2 is accepted and process 1 is refused just below, which puts the lowest usable pid
    // at 2.
    EXPECT_TRUE(NativeWordProcessRecord::fromIdentity(2, std::string(kLaunchBits)).ok());
    // Each pair breaks one half of the identity: pid too low, pid absent, bits absent, bits in
    // upper case, bits of only 15 digits. Both record types must refuse them, each with its own
    // reason.
    for (auto [pid, bits] : std::initializer_list<std::pair<std::optional<std::int32_t>, std::optional<std::string>>>{
             {1, std::string(kLaunchBits)}, {std::nullopt, std::string(kLaunchBits)}, {100, std::nullopt},
             {100, std::string("41D954FC40000000")}, {100, std::string("41d954fc4000000")}}) {
        EXPECT_EQ(NativeWordProcessRecord::fromIdentity(pid, bits).error().reason, "Word process identity unavailable");
        EXPECT_EQ(NativeExcelGuardRecord::fromIdentity(pid, bits).error().reason,
                  "Excel process lifecycle identity is unavailable");
    }
    const NativeWordProcessRecord word{77, std::string(kLaunchBits)};
    EXPECT_EQ(*NativeWordProcessRecord::fromValue(word.value()), word);
    json::Value extra = word.value();
    extra["x"] = 1;
    EXPECT_EQ(NativeWordProcessRecord::fromValue(extra).error().reason, "Invalid Word recovery process");
    json::Value boolPid = word.value();
    boolPid["pid"] = true;
    EXPECT_EQ(NativeWordProcessRecord::fromValue(boolPid).error().reason, "Invalid Word recovery process");

    // A new guard has no name yet, so there is no workbook to refer to, and the unset fields are
    // written as null instead of being left out.
    NativeExcelGuardRecord guard = *NativeExcelGuardRecord::fromIdentity(88, std::string(kLaunchBits));
    EXPECT_EQ(guard.phase, "not-created");
    EXPECT_FALSE(guard.object().has_value());
    EXPECT_EQ(NativeOfficeLayoutService::json(guard.value()),
              R"({"calculation":null,"launchBits":"41d954fc40000000","name":null,"phase":"not-created","pid":88})");
    guard.phase = "created";
    guard.name = "Book3";
    // The order of the four settings is part of the record: the reader below expects each property
    // at its own position.
    guard.calculation = CalculationTuple{{"1208", AEDesc::enumerated(0x023DEFF7)},
                                         {"1267", AEDesc::boolean(false)},
                                         {"1272", AEDesc::int32(100)},
                                         {"1271", AEDesc::float64(0.001)}};
    const json::Value created = guard.value();
    // Each value is stored as its raw descriptor bytes in base64. The integer 100 is the bytes 64
    // 00 00 00 and becomes ZAAAAA==, and false is one zero byte and becomes AA==.
    EXPECT_EQ(*NativeOfficeLayoutService::encode(*created.get("calculation")),
              R"([{"data":"9+89Ag==","descriptorType":1701737837,"property":"1208"},)"
              R"({"data":"AA==","descriptorType":1651470188,"property":"1267"},)"
              R"({"data":"ZAAAAA==","descriptorType":1819242087,"property":"1272"},)"
              R"({"data":"\/Knx0k1iUD8=","descriptorType":1685026146,"property":"1271"}])");
    EXPECT_EQ(*NativeExcelGuardRecord::fromValue(created), guard);

    using Edit = std::function<void(json::Value&)>;
    // Returns a reference into the array, so an edit changes the record in place. Index 0 is
    // property 1208 and index 3 is 1271.
    auto entry = [](json::Value& v, std::size_t i) -> json::Value& { return (*v["calculation"].as_array())[i]; };
    // The reason tells which layer refused: the process and phase, the name, the number and shape
    // of entries, a single entry's fields, the kind or range of its value, its exact stored form,
    // or whether phase and name fit together.
    struct Case {
        const char* what;
        Edit edit;
        const char* reason;
    } cases[] = {
        {"pid 1", [](auto& v) { v["pid"] = 1; }, "Invalid Excel guard intent"},
        {"unknown phase", [](auto& v) { v["phase"] = "opened"; }, "Invalid Excel guard intent"},
        {"launch bits upper case", [](auto& v) { v["launchBits"] = "41D954FC40000000"; }, "Invalid Excel guard intent"},
        {"launch bits negative", [](auto& v) { v["launchBits"] = "c1d954fc40000000"; }, "Invalid Excel guard intent"},
        {"Book0", [](auto& v) { v["name"] = "Book0"; }, "Invalid Excel guard name"},
        {"Book1234567", [](auto& v) { v["name"] = "Book1234567"; }, "Invalid Excel guard name"},
        {"three entries", [](auto& v) { v["calculation"].as_array()->pop_back(); }, "Invalid Excel guard tuple"},
        {"entry not an object", [&](auto& v) { entry(v, 3) = 1; }, "Invalid Excel guard tuple"},
        {"second entry names 1272", [&](auto& v) { entry(v, 1)["property"] = "1272"; }, "Invalid Excel guard scalar"},
        {"data of 17 characters", [&](auto& v) { entry(v, 3)["data"] = "AAAAAAAAAAAAAAAAA"; }, "Invalid Excel guard scalar"},
        {"data not base64", [&](auto& v) { entry(v, 2)["data"] = "ZA=A"; }, "Invalid Excel guard scalar"},
        {"type as text", [&](auto& v) { entry(v, 2)["descriptorType"] = "long"; }, "Invalid Excel guard scalar"},
        {"mode stored as long", [&](auto& v) { entry(v, 0)["descriptorType"] = 1819242087; }, "Unsupported calculation descriptor"},
        {"negative interval", [&](auto& v) { entry(v, 3)["data"] = codec::base64_encode(AEDesc::float64(-1).data); },
         "Unsupported calculation descriptor"},
        {"true stored as a type", [&](auto& v) {
             // A second way to spell true, with an empty body. The value makes sense but is not in
             // the form the record writes, which is a boolean type with one byte, so it is refused
             // as noncanonical.
             entry(v, 1)["descriptorType"] = fourCC("true");
             entry(v, 1)["data"] = "";
         },
         "Noncanonical Excel guard scalar"},
        {"created without a name", [](auto& v) { v["name"] = nullptr; }, "Incomplete Excel guard intent"},
        {"creating with a name", [](auto& v) { v["phase"] = "creating"; }, "Incomplete Excel guard intent"},
    };
    for (const auto& c : cases) {
        json::Value v = created;
        c.edit(v);
        auto read = NativeExcelGuardRecord::fromValue(v);
        ASSERT_FALSE(read.ok()) << c.what;
        EXPECT_EQ(read.error().reason, c.reason) << c.what;
    }
}

TEST(OfficeProcessRecords, VerifyBlankGuard) {
    NativeExcelGuardRecord guard = *NativeExcelGuardRecord::fromIdentity(88, std::string(kLaunchBits));
    // Without a name the guard cannot be told from another workbook, so the check fails whatever
    // the reader would answer.
    auto noName = guard.verifyBlank([](const AEDesc&) -> OfficeResult<AEDesc> { return AEDesc::null(); });
    EXPECT_EQ(noName.error().reason, "Excel guard ownership is unconfirmed");
    guard.name = "Book2";
    const AEDesc workbook = *guard.object();
    // The guard is addressed by its name in Excel's top-level container, not by position, so
    // opening other workbooks does not change what the reference means.
    EXPECT_TRUE(OfficeAE::same(workbook, OfficeAE::object("X141", "name", AEDesc::text("Book2"), AEDesc::null())));

    std::map<std::string, AEDesc> values;
    std::vector<std::string> asked;
    // Plays Excel's part: it finds the property asked for by comparing whole object references, so
    // a question about another workbook gets the error. Each call notes at most one code, so
    // `asked` keeps the order of the questions and not the sorted order of the map.
    auto read = [&](const AEDesc& spec) -> OfficeResult<AEDesc> {
        for (const auto& [code, value] : values) {
            if (OfficeAE::same(spec, OfficeAE::property(code, workbook))) {
                asked.push_back(code);
                return value;
            }
        }
        return officeFail("inaccessible", "Excel event failed (-1728); no dialog was accepted");
    };
    // The answers of an untouched new workbook: its recorded name, an empty path, a full name
    // equal to the name, and no unsaved changes. They mix text types and the bare true type, so
    // verifyBlank has to accept these forms.
    auto blank = [&] {
        values = {{"pnam", AEDesc::text("Book2")},
                  {"1289", AEDesc::scalar(ae::kUtf8Text, "")},
                  {"1773", AEDesc::scalar(ae::kText, "Book2")},
                  {"1842", AEDesc::scalar(ae::kTrue, "")}};
    };
    blank();
    ASSERT_TRUE(guard.verifyBlank(read).ok());
    EXPECT_EQ(asked, (std::vector<std::string>{"pnam", "1289", "1773", "1842"}));
    struct Case {
        const char* what;
        const char* code;
        AEDesc value;
        const char* reason;
    } cases[] = {
        {"renamed", "pnam", AEDesc::text("Book3"), "Excel guard name changed"},
        {"name not text", "pnam", AEDesc::int32(2), "Excel guard name changed"},
        {"saved once", "1289", AEDesc::text("/Users/x/Book2.xlsx"), "Excel guard is no longer an unchanged unsaved blank"},
        {"full name differs", "1773", AEDesc::text("/x/Book2"), "Excel guard is no longer an unchanged unsaved blank"},
        {"unsaved changes", "1842", AEDesc::boolean(false), "Excel guard is no longer an unchanged unsaved blank"},
        {"saved state as integer", "1842", AEDesc::int32(1), "Excel guard is no longer an unchanged unsaved blank"},
    };
    // The answers are reset before each case, so exactly one of the four is wrong.
    for (const auto& c : cases) {
        blank();
        values[c.code] = c.value;
        auto verified = guard.verifyBlank(read);
        ASSERT_FALSE(verified.ok()) << c.what;
        EXPECT_EQ(verified.error().reason, c.reason) << c.what;
    }
    blank();
    // A property that cannot be read is not taken as blank; the reader's own error comes back
    // unchanged.
    values.erase("1773");
    EXPECT_EQ(guard.verifyBlank(read).error().reason, "Excel event failed (-1728); no dialog was accepted");
}

}  // namespace
}  // namespace quillmere::production
