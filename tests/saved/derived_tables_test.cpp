// The tables a reader derives from a saved scan (the read table and its
// indexes, the duplicates table, the per-type totals): where they live, what
// a full temporary folder makes of their build, and documents that hold
// objects of their names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "saved/details.h"
#include "saved/duplicate_groups.h"
#include "saved/folders.h"
#include "saved/query_fixture.h"
#include "saved/report.h"
#include "support/full_disk.h"

namespace quillmere::saved {
namespace {

using namespace qfix;

// What a derived-table build says when the disk under the temporary folder
// fills: the system's text, marked as the temporary folder's.
void expect_temp_folder_fault(const Error& e, std::string_view what) {
    EXPECT_EQ(e.kind, ErrorKind::Database) << what << ": " << e.message;
    EXPECT_EQ(e.subject, Subject::TempFolder) << what << ": " << e.message;
    EXPECT_TRUE(e.message == "File too large (os error 27)" || e.message == "database or disk is full") << what << ": " << e.message;
}

// The private copy is made while there is room; then no file may grow past
// 64 KiB while the derived tables are built.
TEST(SavedDerivedTables, AFullTemporaryFolderIsNamedAndTheReaderStaysUsable) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    build_long_names(doc, 3000);
    auto reader = Reader::open(doc);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    {
        testing::FullDisk full(65536);
        auto named = reader->query(query_of(R"({"sort":"name","limit":2})"));
        ASSERT_FALSE(named.ok());
        expect_temp_folder_fault(named.error(), "query --sort name");
        auto groups = reader->duplicate_groups(0, 10);
        ASSERT_FALSE(groups.ok());
        expect_temp_folder_fault(groups.error(), "duplicates");
        // The folder rows are materialised beside the copy; a small page
        // cache makes them spill to disk.
        ASSERT_TRUE(reader->connection.exec("PRAGMA cache_size=8").ok());
        auto tree = reader->folders(folders::FolderQuery{});
        ASSERT_FALSE(tree.ok());
        expect_temp_folder_fault(tree.error(), "folders");
        ASSERT_TRUE(reader->connection.exec("PRAGMA cache_size=-8192").ok());
    }
    auto named = reader->query(query_of(R"({"sort":"name","limit":2})"));
    ASSERT_TRUE(named.ok()) << named.error().message;
    EXPECT_EQ(named->total, 3000u);
    EXPECT_EQ(paths_of(*named)[0].substr(0, 7), "docs/0-");
    auto groups = reader->duplicate_groups(0, 10);
    ASSERT_TRUE(groups.ok()) << groups.error().message;
    ASSERT_EQ(groups->records.size(), 2u);
    EXPECT_EQ(groups->records[0].files, 1500u);
}

TEST(SavedDerivedTables, TheTemporaryFolderMarksOnlyItsOwnDiskFaults) {
    const sqlite::Disk temp{Subject::TempFolder, "/var/tmp"};
    const std::pair<sqlite::Error, Subject> cases[] = {
        {{10 | (4 << 8), "disk I/O error"}, Subject::TempFolder},  // SQLITE_IOERR_WRITE
        {{13, "database or disk is full"}, Subject::TempFolder},
        {{14, "unable to open database file"}, Subject::TempFolder},
        {{11, "database disk image is malformed"}, Subject::None},
        {{9, "interrupted"}, Subject::None},
        {{10, "disk I/O error", Subject::SavedScan}, Subject::SavedScan},
    };
    for (const auto& [error, subject] : cases) {
        const Error marked = from_db(sqlite::on_disk(error, temp));
        EXPECT_EQ(marked.subject, subject) << error.message;
        EXPECT_EQ(marked.path, subject == Subject::TempFolder ? "/var/tmp" : "") << error.message;
    }
    EXPECT_EQ(from_db(sqlite::on_disk({13, "database or disk is full"}, sqlite::Disk{})).subject, Subject::None);
}

std::vector<json::Value> small_records() {
    return {
        hashed_as(pdf("b/Zeta.pdf", 2), 'a', 5), hashed_as(pdf("a/alpha.pdf", 1), 'a', 5),
        hashed_as(pdf("c/mid.pdf", 3), 'c', 9),  file("d/broken.pdf", "damaged"),
    };
}

// Everything the reads answer that goes through a derived table.
std::string answers(Reader& reader) {
    std::string out;
    for (const char* q : {R"({"sort":"name"})", R"({"scope":"files","sort":"path","descending":true})",
                          R"({"scope":"review"})",
                          R"({"duplicate":{"contentSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","sizeBytes":5}})"}) {
        auto page = reader.query(query_of(q));
        if (!page.ok()) return std::string(q) + ": " + page.error().message;
        out += std::to_string(page->total) + ":";
        for (const std::string& path : paths_of(*page)) out += " " + path;
        out += "\n";
    }
    auto groups = reader.duplicate_groups(0, 10);
    if (!groups.ok()) return "duplicates: " + groups.error().message;
    out += groups->to_json_text() + "\n";
    auto types = reader.types(0, 10);
    if (!types.ok()) return "types: " + types.error().message;
    return out + types->to_json_text();
}

std::vector<std::string> main_objects(Reader& reader) {
    std::vector<std::string> names;
    auto st = reader.connection.prepare("SELECT type || ' ' || name FROM main.sqlite_schema WHERE name GLOB "
                                        "'quillmere_read_*' ORDER BY name");
    EXPECT_TRUE(st.ok());
    while (st.ok() && st->step().value_or(sqlite::Step::Done) == sqlite::Step::Row) names.emplace_back(st->column_text(0));
    return names;
}

// The derived objects live in each connection's TEMP schema: the private
// copy is never written, and objects of their names that a document holds
// are neither read nor touched.
TEST(SavedDerivedTables, ObjectsOfTheirNamesInTheDocumentAreLeftAlone) {
    Scan plain(small_records());
    const std::string expected = answers(plain.reader());
    ASSERT_NE(expected.find(R"({"status":)"), std::string::npos) << expected;
    EXPECT_EQ(main_objects(plain.reader()), std::vector<std::string>{}) << "nothing is built in the copy";
    Reader fork = plain.fork();
    EXPECT_EQ(answers(fork), expected);

    const struct {
        const char* sql;
        std::vector<std::string> objects;
    } documents[] = {
        {"CREATE VIEW quillmere_read_records AS SELECT seq,path,kind,outcome,size,modified,pages,cells,path AS name,"
         "path AS folded_path,pages AS page_count,NULL AS count_method,1 AS is_file,0 AS is_container,1 AS is_review,"
         "1 AS is_not_counted,0 AS is_coverage,NULL AS archive FROM records WHERE seq=1;",
         {"view quillmere_read_records"}},
        {"CREATE TABLE quillmere_read_records(seq INTEGER); INSERT INTO quillmere_read_records VALUES(1);"
         "CREATE UNIQUE INDEX quillmere_read_seq ON quillmere_read_records(seq);",
         {"table quillmere_read_records", "index quillmere_read_seq"}},
        {"CREATE VIEW quillmere_read_duplicates AS SELECT seq,size,'x' AS hash FROM records;",
         {"view quillmere_read_duplicates"}},
        {"CREATE TABLE quillmere_read_duplicates(seq,size,hash); INSERT INTO quillmere_read_duplicates "
         "VALUES(4,5,'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa');"
         "CREATE INDEX quillmere_read_path ON records(seq);",
         {"table quillmere_read_duplicates", "index quillmere_read_path"}},
    };
    for (const auto& d : documents) {
        SCOPED_TRACE(d.sql);
        testing::TempDir dir;
        const fs::path doc = dir.path() / "scan.quillmere";
        fixture::build_scan(doc, small_records());
        fixture::exec_sql(doc, d.sql);
        auto reader = Reader::open(doc);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        EXPECT_EQ(answers(*reader), expected);
        EXPECT_EQ(main_objects(*reader), d.objects) << "the document's own objects stay as they were";
    }
}

// Opening a saved scan reads every payload, so a read meets a payload that
// is not JSON only when the private copy changes under it; the copy is
// damaged here behind the reader's back. Every statement that runs the JSON
// functions over it names the record (a build, a page statement, a detail
// head, the folder rows); a statement over a table already derived fails with
// its own error, which is not taken for damage.
TEST(SavedDerivedTables, ADamagedRecordIsNamedByTheStatementsThatReadIt) {
    constexpr std::uint64_t kMax = 18446744073709551615ull;
    Scan scan({pdf("a.pdf", kMax), workbook("b.xlsx", 3), pdf("c.pdf", 1)}, parse(R"({"status":"complete"})"));
    Reader& built = scan.reader();
    ASSERT_TRUE(built.query(Query{}).ok());
    ASSERT_TRUE(built.duplicate_groups(0, 10).ok());
    auto overflow = built.types(0, 10);
    ASSERT_FALSE(overflow.ok());
    ASSERT_EQ(overflow.error().message, report::kTotalOverflow);
    Reader fresh = scan.fork();
    fixture::corrupt_payload(built.snapshot->document(), 2, R"({"recordType":"file","relativePath":"b.xl)");

    auto expect_named = [](const auto& result, std::string_view what) {
        ASSERT_FALSE(result.ok()) << what << " read the damaged record";
        EXPECT_EQ(result.error().kind, ErrorKind::Json) << what << ": " << result.error().message;
        EXPECT_NE(result.error().message.find("record 2: "), std::string::npos) << what << ": " << result.error().message;
    };
    expect_named(fresh.query(Query{}), "the read table's build");
    expect_named(scan.fork().duplicate_groups(0, 10), "the duplicates table's build");
    expect_named(scan.fork().types(0, 10), "the type table's build");
    expect_named(built.query(query_of(R"({"includeDetails":false})")), "a page without details");
    expect_named(built.query(Query{}), "a page with details");
    expect_named(built.details(details::DetailQuery{.record_index = 2}), "a record's details");
    expect_named(built.folders(folders::FolderQuery{}), "the folder rows");
    expect_named(built.report(), "the report");
    auto types = built.types(0, 10);
    ASSERT_FALSE(types.ok());
    EXPECT_EQ(types.error().kind, ErrorKind::Database) << "an error over the derived table was taken for damage";
    EXPECT_EQ(types.error().message, report::kTotalOverflow);
}

}  // namespace
}  // namespace quillmere::saved
