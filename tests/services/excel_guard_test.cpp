/*
 * Checks the guards around making a blank Excel workbook: the comparison of a count reply, the
 * shape of the reference a creation returns, and the proof that the named workbook is the unsaved
 * blank. The first two tests hand built descriptors straight to the predicates. The last one runs
 * makeOwnedBlank over WordAppleEvents against a scripted office, whose event counts show what was
 * really sent.
 */
#include <gtest/gtest.h>

#include "services/excel_guard.h"
#include "support/scripted_office.h"

namespace quillmere::production {
namespace {

// The defaults give the form that passes, an X141 object in a null container, so a bad case can
// change one part and leave the rest valid.
AEDesc reference(std::string_view form, const AEDesc& selection, std::string_view cls = "X141",
                 const AEDesc& from = AEDesc::null()) {
    return OfficeAE::object(cls, form, selection, from);
}

TEST(ExcelGuardChecks, TypedCountsMatchExactly) {
    struct Case {
        AEDesc reply;
        std::int32_t expected;
        bool matches;
    };
    // The number decides, not the integer width: 16, 32 and 64-bit replies match when equal. A
    // float or text 1 does not, nor does a kLong holding eight bytes. 3 and -1 fail even though
    // reply and expectation agree.
    const Case cases[] = {
        {AEDesc::int32(1), 1, true},
        {AEDesc::int16(1), 1, true},
        {AEDesc::uint32(2), 2, true},
        {AEDesc::int64(0), 0, true},
        {AEDesc::int32(3), 3, false},  // only 0, 1 or 2 are ever expected
        {AEDesc::int32(-1), -1, false},
        {AEDesc::float64(1.0), 1, false},
        {AEDesc::text("1"), 1, false},
        {AEDesc::int64(1ll << 40), 1, false},
        {AEDesc::scalar(ae::kLong, std::string("\1\0\0\0\0\0\0\0", 8)), 1, false},
        {AEDesc::int32(2), 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(workbookCountMatches(c.reply, c.expected), c.matches) << codeText(c.reply.type) << " " << c.expected;
    }
}

TEST(ExcelGuardChecks, CreatedReferenceAndBlankProof) {
    EXPECT_TRUE(createdBlankReferenceValid(reference("indx", AEDesc::int32(1))));
    EXPECT_TRUE(createdBlankReferenceValid(reference("name", AEDesc::text("Book999999"))));
    // An index must be a 32-bit 1 here, so int16(1) fails although the count check takes it. Names
    // run from Book1 up to six digits: Book999999 passes, Book0 and Book1234567 do not.
    for (const AEDesc& bad : {reference("indx", AEDesc::int32(2)), reference("indx", AEDesc::int16(1)),
                              reference("name", AEDesc::text("Book0")), reference("name", AEDesc::text("Book1234567")),
                              reference("name", AEDesc::text("Workbook1")), reference("name", AEDesc::int32(1)),
                              reference("prop", AEDesc::typeCode(fourCC("pnam"))),
                              reference("indx", AEDesc::int32(1), "X128"),
                              reference("indx", AEDesc::int32(1), "X141", reference("indx", AEDesc::int32(1))),
                              AEDesc::keyed(ae::kRecord, reference("indx", AEDesc::int32(1)).items), AEDesc::int32(1)}) {
        EXPECT_FALSE(createdBlankReferenceValid(bad));
    }
    AEDesc fifth = reference("indx", AEDesc::int32(1));
    // An extra key spoils an otherwise valid reference, so unknown keys are not ignored.
    fifth.items.push_back({fourCC("extr"), AEDesc::null()});
    EXPECT_FALSE(createdBlankReferenceValid(AEDesc::keyed(ae::kObjectSpecifier, fifth.items)));

    const AEDesc name = AEDesc::text("Book1"), path = AEDesc::text(""), saved = AEDesc::boolean(true);
    EXPECT_TRUE(ownedBlankProof(name, path, name, saved, "Book1"));
    // A kTrue descriptor without data counts as true, while the int32(1) below does not.
    EXPECT_TRUE(ownedBlankProof(AEDesc::scalar(ae::kUtf8Text, "Book1"), path, name, AEDesc::scalar(ae::kTrue, ""), "Book1"));
    EXPECT_FALSE(ownedBlankProof(name, path, name, saved, "Book2"));
    EXPECT_FALSE(ownedBlankProof(name, AEDesc::text("/Users/x"), name, saved, "Book1"));
    EXPECT_FALSE(ownedBlankProof(name, path, AEDesc::text("/Users/x/Book1.xlsx"), saved, "Book1"));
    EXPECT_FALSE(ownedBlankProof(name, path, name, AEDesc::boolean(false), "Book1"));
    EXPECT_FALSE(ownedBlankProof(name, path, name, AEDesc::int32(1), "Book1"));
    EXPECT_FALSE(ownedBlankProof(AEDesc::text("Book0"), path, AEDesc::text("Book0"), saved, "Book0"));
}

TEST(ExcelGuardChecks, CreationNeedsZeroWorkbooks) {
    testing::TempDir dir;
    testing::ScriptedOffice office(dir.path().string() + "/Office");
    WordAppleEvents events(office, NativeOfficeApplication::excel);
    ASSERT_TRUE(events.connect(testing::runningControl()).ok());
    // Both callbacks succeed on each call, so a refusal cannot come from them.
    auto timeout = [] { return OfficeResult<double>(30.0); };
    auto same = [] { return OfficeResult<void>(); };

    office.excel.documents.push_back({"Open", "/Users/x/Open.xlsx", false, true, {}, 0});
    BlankCreationProgress progress;
    auto refused = makeOwnedBlank(events, timeout, same, progress);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().reason, "Blank creation requires exactly zero workbooks");
    EXPECT_FALSE(refused.error().uncertain);
    EXPECT_EQ(office.count("core", "crel"), 0);
    EXPECT_FALSE(progress.requested);

    office.excel.documents.clear();
    // requested is still false at this point, so the true value checked below comes from this
    // second call.
    auto made = makeOwnedBlank(events, timeout, same, progress);
    ASSERT_TRUE(made.ok()) << made.error().reason;
    EXPECT_EQ(*made, "Book1");
    EXPECT_TRUE(progress.requested && progress.proven);
    EXPECT_EQ(office.count("core", "cnte"), 5);  // zero twice, one after the creation, twice
}

}  // namespace
}  // namespace quillmere::production
