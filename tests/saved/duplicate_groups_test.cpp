// Duplicate groups of a saved scan and the file query's group filter.
#include <gtest/gtest.h>

#include "saved/duplicate_groups.h"
#include "saved/query_fixture.h"

namespace quillmere::saved::duplicates {
namespace {

using namespace qfix;

// Builds scans whose records differ in fingerprint, size, type or status, and checks which of them
// Reader::duplicate_groups joins. The same records then serve the file query, whose duplicate
// filter must list the members of one group, and a cancelled fork. DuplicateIdentity names a group
// by fingerprint and size and checks both itself. Further scans vary the summary and the request
// flag, which together decide the status of the page.
const std::string kH1(64, 'a');
// The last character is a digit, so code that changes the case of this fingerprint has to pass
// over it.
const std::string kH2 = std::string(63, 'b') + "0";

// Without a size the sizeBytes key is left as the record had it, rather than set to null.
json::Value hashed(json::Value r, std::string sha, std::optional<std::uint64_t> size) {
    r["contentSha256"] = json::Value(std::move(sha));
    if (size) r["sizeBytes"] = json::Value(*size);
    return r;
}

std::vector<json::Value> duplicate_records() {
    std::string upper = kH1;
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    // Records 1 and 2 form one group, and 4, 5 and 6 the other. Record 3 shares a fingerprint but
    // has size 11, and a file that matches no other is not listed as a group. Records 7 to 12 each
    // miss one condition of the second group.
    return {
        hashed(pdf("a.pdf", 1), kH1, 10),                               // 1
        hashed(pdf("b.pdf", 1), upper, 10),                             // 2: same group, upper case
        hashed(pdf("c.pdf", 1), kH1, 11),                               // 3: another size
        hashed(pdf("d.pdf", 1), kH2, 20),                               // 4
        hashed(pdf("e.pdf", 1), kH2, 20),                               // 5
        hashed(pdf("f.pdf", 1), kH2, 20),                               // 6
        hashed(file("g.pdf", "damaged"), kH2, 20),                      // 7: not ok
        hashed(discovery_issue("h"), kH2, 20),                          // 8: not a file
        hashed(with(folder_record("i", "ok"), "metrics", parse(R"({"pdfPages":0})")), kH2, 20),  // 9: a folder
        hashed(pdf("j.pdf", 1), kH2, std::nullopt),                     // 10: no size
        hashed(pdf("k.pdf", 1), kH2.substr(1), 20),                     // 11: 63 digits
        hashed(pdf("l.pdf", 1), std::string(63, 'b') + "g", 20),        // 12: not hexadecimal
    };
}

TEST(SavedDuplicateGroups, GroupsOkFilesBySizeAndLowerCaseFingerprint) {
    Scan scan(duplicate_records());
    auto page = scan.reader().duplicate_groups(0, 25);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->total, 2u);
    EXPECT_EQ(page->next_offset, std::nullopt);
    // Fingerprints come back in lower case although record 2 was stored in upper case. The status
    // is notRequested even though groups are found, so it is not derived from them.
    EXPECT_EQ(page->to_json_text(), R"({"status":"notRequested","total":2,"nextOffset":null,"records":[)"
                                    R"({"contentSha256":")" + kH1 + R"(","sizeBytes":10,"files":2},)"
                                    R"({"contentSha256":")" + kH2 + R"(","sizeBytes":20,"files":3}]})");

    // While groups remain, the next offset is the offset plus the items returned: 0 + 1 = 1 of 2.
    // An offset equal to the total gives an empty page, not an error.
    auto first = scan.reader().duplicate_groups(0, 1);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->records.size(), 1u);
    EXPECT_EQ(first->next_offset, 1u);
    auto past = scan.reader().duplicate_groups(2, 10);
    ASSERT_TRUE(past.ok());
    EXPECT_TRUE(past->records.empty());
    EXPECT_EQ(past->next_offset, std::nullopt);
    // The limit runs from 1 to 1000, and the offset has to fit a signed 64-bit integer.
    for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint32_t>{0, 0}, {0, 1001}, {9223372036854775808ull, 1}}) {
        auto bad = scan.reader().duplicate_groups(offset, limit);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().message, kInvalidPage);
    }

    // A fork finds the table the first reader built.
    Reader fork = scan.fork();
    auto again = fork.duplicate_groups(0, 1000);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->total, 2u);
}

TEST(SavedDuplicateGroups, TheFileQueryListsTheMembersOfOneGroup) {
    Scan scan(duplicate_records());
    std::string upper = kH2;
    // Shifting the final 0 like a letter would turn character 48 into 16, which is no digit, hence
    // the range check.
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    // Records 7 to 10 carry this fingerprint too yet stay out, so the filter applies the same
    // membership rules as the groups. The query's upper-case spelling still matches.
    auto page = scan.reader().query(
        query_of(R"({"sort":"path","descending":true,"duplicate":{"contentSha256":")" + upper + R"(","sizeBytes":20}})"));
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(paths_of(*page), (std::vector<std::string>{"f.pdf", "e.pdf", "d.pdf"}));

    EXPECT_TRUE((DuplicateIdentity{upper, 9223372036854775807ull}).validate().ok());
    for (const DuplicateIdentity& bad : {DuplicateIdentity{kH1, 9223372036854775808ull},
                                         DuplicateIdentity{kH1.substr(1), 1}, DuplicateIdentity{kH1 + "a", 1},
                                         DuplicateIdentity{std::string(63, 'a') + "x", 1}}) {
        ASSERT_FALSE(bad.validate().ok());
        EXPECT_EQ(bad.validate().error().message, kInvalidIdentity);
    }
    auto read = DuplicateIdentity::from_json_text(R"({"contentSha256":"ab","sizeBytes":1,"files":2})");
    EXPECT_FALSE(read.ok());
}

TEST(SavedDuplicateGroups, StatusComesFromTheSummaryOrTheRequestFlag) {
    struct Case {
        std::string_view summary;
        std::string_view flag;  // SQL JSON value for duplicateCheckRequested, or empty
        std::optional<std::string> status;
    };
    // A status in the summary wins over the flag: partial stays partial when the flag is false.
    // Without one, false gives notRequested, while true or no flag leaves the status unset.
    // Complete with a capital is not recognised and counts as no status.
    const Case cases[] = {
        {R"({"status":"complete"})", "", std::nullopt},
        {R"({"status":"complete"})", "false", "notRequested"},
        {R"({"status":"complete"})", "true", std::nullopt},
        {R"({"status":"complete","duplicates":{"status":"partial"}})", "false", "partial"},
        {R"({"status":"complete","duplicates":{"status":"Complete"}})", "true", std::nullopt},
        {R"({"status":"complete","duplicates":{"status":"complete"}})", "", "complete"},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        const fs::path doc = dir.path() / "scan.quillmere";
        fixture::build_scan(doc, {pdf("a.pdf", 1)}, parse(c.summary));
        if (!c.flag.empty()) {
            // The inner json() stores a JSON boolean; a plain SQL string would be stored as the
            // text "false" instead.
            const std::string sql = "UPDATE scan_info SET payload=json_set(payload,'$.duplicateCheckRequested',json('" +
                                    std::string(c.flag) + "'))";
            fixture::exec_sql(doc, sql.c_str());
        }
        auto reader = Reader::open(doc);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        auto page = reader->duplicate_groups(0, 25);
        ASSERT_TRUE(page.ok()) << page.error().message;
        EXPECT_EQ(page->status, c.status) << c.summary << " " << c.flag;
        EXPECT_EQ(page->total, 0u);
        EXPECT_TRUE(page->records.empty());
    }
}

TEST(SavedDuplicateGroups, StopsWhenCancelled) {
    Scan scan(duplicate_records());
    // The cancel belongs to the fork alone: after its refusal the original reader must still be
    // able to page the groups.
    Reader cancelled = scan.fork();
    cancelled.control.cancel();
    auto page = cancelled.duplicate_groups(0, 25);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message, "Export cancelled");
    EXPECT_TRUE(scan.reader().duplicate_groups(0, 25).ok());
}

}  // namespace
}  // namespace quillmere::saved::duplicates
