// The folder tree of a saved scan: placing records below locations, parents,
// the folder SQL functions and the paged folder view with its totals.
#include <gtest/gtest.h>

#include "saved/folders.h"
#include "saved/query_fixture.h"
#include "saved/validation.h"

namespace quillmere::saved::folders {
namespace {

using namespace qfix;

// An empty `archives` list means an ordinary folder. Otherwise each entry is the folder reached
// inside one nested archive, outermost first, and "" is that archive's top level: `{"x/inner.zip",
// ""}` is the top of inner.zip, which lies in folder x of the outer archive.
FolderLocation loc(std::string path, std::vector<std::string> archives = {}) {
    return FolderLocation{std::move(path), std::move(archives)};
}

// Each row is run through both `remainder` and `child`, so the two have to agree on what lies
// below a location: where no remainder is expected, no child is either.
TEST(SavedFolderPlacement, RecordsMapToTheChildNodeThatHoldsThem) {
    struct Case {
        FolderLocation location;
        Item item;
        // Set when the record is itself an archive. "docs/a.zip" without entries then becomes a
        // child node of docs, while a plain file such as "docs/readme.txt" has a remainder but no
        // child.
        bool container;
        // The path left below the location, at the location's own archive level only. Seen from
        // docs, the member x/y.pdf of docs/a.zip leaves just "a.zip". It is nullopt when the item
        // is the location itself or lies outside it.
        std::optional<std::string> rest;
        // The next node on the way down to the item, or nullopt when the item lies directly in the
        // location. An archive's child location ends in an extra "" level, so it differs from a
        // folder of the same path.
        std::optional<Child> child;
    };
    const FolderLocation a_zip = loc("docs/a.zip", {""});
    // "docs2/x.pdf" must not count as below "docs", so a bare string prefix is not enough.
    // Locations with and without a trailing slash give the same child, spelled without it.
    const Case cases[] = {
        {loc(""), {"readme.txt", {}}, false, "readme.txt", std::nullopt},
        {loc(""), {"docs/x.pdf", {}}, false, "docs/x.pdf", Child{loc("docs"), "docs", false}},
        {loc("docs"), {"docs", {}}, false, std::nullopt, std::nullopt},
        {loc("docs"), {"docs2/x.pdf", {}}, false, std::nullopt, std::nullopt},
        {loc("docs/"), {"docs/x.pdf", {}}, false, "x.pdf", std::nullopt},
        {loc("docs"), {"docs/a.zip", {}}, true, "a.zip", Child{a_zip, "a.zip", true}},
        {loc("docs"), {"docs/a.zip", {"x/y.pdf"}}, false, "a.zip", Child{a_zip, "a.zip", true}},
        {loc("docs"), {"docs/sub/z.pdf", {}}, false, "sub/z.pdf", Child{loc("docs/sub"), "sub", false}},
        {loc("docs/"), {"docs/sub/z.pdf", {}}, false, "sub/z.pdf", Child{loc("docs/sub"), "sub", false}},
        {loc("docs"), {"docs/readme.txt", {}}, false, "readme.txt", std::nullopt},
        {a_zip, {"docs/a.zip", {"x/y.pdf"}}, false, "x/y.pdf", Child{loc("docs/a.zip", {"x"}), "x", false}},
        {a_zip, {"docs/a.zip", {"y.pdf"}}, false, "y.pdf", std::nullopt},
        {a_zip, {"docs/a.zip", {}}, true, std::nullopt, std::nullopt},
        {loc("docs/a.zip", {"x"}), {"docs/a.zip", {"x/inner.zip"}}, true, "inner.zip",
         Child{loc("docs/a.zip", {"x/inner.zip", ""}), "inner.zip", true}},
        {loc("docs/a.zip", {"x"}), {"docs/a.zip", {"x/inner.zip", "deep/p.pdf"}}, false, "inner.zip",
         Child{loc("docs/a.zip", {"x/inner.zip", ""}), "inner.zip", true}},
        {loc("docs/a.zip", {"x/inner.zip", ""}), {"docs/a.zip", {"x/inner.zip", "deep/p.pdf"}}, false, "deep/p.pdf",
         Child{loc("docs/a.zip", {"x/inner.zip", "deep"}), "deep", false}},
        {loc("docs/a.zip", {"y/inner.zip", ""}), {"docs/a.zip", {"x/inner.zip", "deep/p.pdf"}}, false, std::nullopt,
         std::nullopt},
        {loc("/"), {"/abs/f.pdf", {}}, false, "abs/f.pdf", Child{loc("/abs"), "abs", false}},
    };
    for (const Case& c : cases) {
        const std::string label = c.location.to_json_text() + " " + c.item.path;
        EXPECT_EQ(c.item.remainder(c.location), c.rest) << label;
        EXPECT_EQ(c.item.child(c.location, c.container), c.child) << label;
    }
}

TEST(SavedFolderPlacement, ParentsWalkUpThroughArchiveLevels) {
    // Going up empties the innermost level first, then drops it together with the archive's name:
    // `{"x/inner.zip", ""}` gives `{"x"}`, and docs/a.zip with `{""}` gives plain docs. "/docs"
    // goes up to "", not to "/", and only "" has no parent.
    const std::pair<FolderLocation, std::optional<FolderLocation>> cases[] = {
        {loc("docs/sub"), loc("docs")},
        {loc("docs"), loc("")},
        {loc(""), std::nullopt},
        {loc("docs/a.zip", {""}), loc("docs")},
        {loc("docs/a.zip", {"x"}), loc("docs/a.zip", {""})},
        {loc("docs/a.zip", {"x/inner.zip", ""}), loc("docs/a.zip", {"x"})},
        {loc("/docs"), loc("")},
        {loc("docs/sub/"), loc("docs")},
    };
    for (const auto& [location, parent] : cases) EXPECT_EQ(location.parent(), parent) << location.to_json_text();
}

TEST(SavedFolderPlacement, ValidatesLevelsAndDecodesUnderThePathStyle) {
    // Sixty-four levels, all of them "", are the most that `validate` accepts. The one appended
    // below makes 65.
    FolderLocation deep = loc("a.zip", std::vector<std::string>(64));
    EXPECT_TRUE(deep.validate().ok());
    deep.archives.emplace_back();
    ASSERT_FALSE(deep.validate().ok());
    EXPECT_EQ(deep.validate().error().message, kLocationTooLarge);
    // A path of 8 MiB is refused on its own, with no archive level involved.
    EXPECT_FALSE(loc(std::string(8388608, 'p')).validate().ok());

    using T = SqlArg::Type;
    const SqlArg where{T::Text, R"({"path":"docs/a.zip","archives":[""]})"};
    // In the raw string the JSON escape `\\` decodes to one backslash. The unknown key "other" is
    // tolerated here, whereas an unknown key in a location is refused further down.
    const SqlArg archive{T::Text, R"({"path":"docs\\a.zip","entries":["x\\y.pdf"],"other":1})"};
    // When an archive argument is given, the item's path comes from it and not from the first
    // argument, hence "ignored". The windows style turns backslashes into slashes, which lets the
    // item match the location's "docs/a.zip".
    auto windows = decode({T::Text, "ignored"}, archive, where, std::string("windows"));
    ASSERT_TRUE(windows.ok()) << windows.error().message;
    EXPECT_EQ(windows->item.path, "docs/a.zip");
    EXPECT_EQ(windows->item.entries, std::vector<std::string>{"x/y.pdf"});
    EXPECT_EQ(windows->item.child(windows->location, false), (Child{loc("docs/a.zip", {"x"}), "x", false}));
    // Under posix a backslash is an ordinary character of a file path and stays. Entry names
    // inside the archive are still converted, so their form doesn't depend on the path style.
    auto posix = decode({T::Text, "ignored"}, archive, where, std::string("posix"));
    ASSERT_TRUE(posix.ok());
    EXPECT_EQ(posix->item.path, "docs\\a.zip");
    EXPECT_EQ(posix->item.entries, std::vector<std::string>{"x/y.pdf"});

    // In order: an unknown location key, a repeated key, an archive object without entries, an
    // archive and then a path of an unsupported SQL type, and a NULL location. NULL is accepted
    // for the archive only.
    const std::tuple<SqlArg, SqlArg, SqlArg> refused[] = {
        {{T::Text, "a"}, {T::Null, {}}, {T::Text, R"({"path":"a","x":1})"}},
        {{T::Text, "a"}, {T::Null, {}}, {T::Text, R"({"path":"a","path":"b"})"}},
        {{T::Text, "a"}, {T::Text, R"({"path":"a"})"}, {T::Text, "{}"}},
        {{T::Text, "a"}, {T::Other, {}}, {T::Text, "{}"}},
        {{T::Other, {}}, {T::Null, {}}, {T::Text, "{}"}},
        {{T::Text, "a"}, {T::Null, {}}, {T::Null, {}}},
    };
    for (const auto& [path, arch, location] : refused) EXPECT_FALSE(decode(path, arch, location, std::nullopt).ok());
}

// A scan with folders, ZIP archives, a blocked ZIP file, a discovery issue
// and names for the search.
std::vector<json::Value> tree_records() {
    // The one file below docs with a word count. Its two estimated pages must stay out of
    // `pdf_pages`, and without metrics it has no paper sizes to offer.
    json::Value notes = file("docs/sub/n.txt");
    notes.as_object()->erase("metrics");
    notes["pageCount"] = count(2, "estimated");
    notes["wordCount"] = json::Value(10);
    // The numbers at the right are the one-based positions that `record_index` reports. "Docs" and
    // "docs" have to stay separate nodes, and "axb" is there to be matched wrongly if "_" in a
    // search acted as a wildcard.
    return {
        pdf("docs/a.pdf", 2),                     // 1
        pdf("docs/sub/b.pdf", 3),                 // 2
        notes,                                    // 3
        file("docs/a.zip", "archiveExpanded"),    // 4
        member("docs/a.zip", {"m/c.pdf"}, 4),     // 5
        member("docs/a.zip", {"d.pdf"}, 1),       // 6
        file("docs/z.zip", "inaccessible"),       // 7
        pdf("readme.pdf", 1),                     // 8
        discovery_issue("docs/locked"),           // 9
        pdf("Docs/x.pdf", 1),                     // 10
        pdf("xa_by/q.pdf", 1),                    // 11
        pdf("axb/q.pdf", 1),                      // 12
        pdf("A_B/q.pdf", 1),                      // 13
    };
}

std::vector<std::string> names_of(const FolderPage& page) {
    std::vector<std::string> out;
    for (const auto& n : page.records) out.push_back(n.name);
    return out;
}

// A parse failure is recorded without ending the test, and a default query is returned so that the
// caller never reads the value of a failed result.
FolderQuery folder_query(std::string_view text) {
    auto q = FolderQuery::from_json_text(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().message);
    return q.ok() ? std::move(q).value() : FolderQuery{};
}

TEST(SavedFolderPage, ListsChildNodesWithTheirTotals) {
    Scan scan(tree_records());
    Reader& r = scan.reader();
    auto root = r.folders(FolderQuery{});
    ASSERT_TRUE(root.ok()) << root.error().message;
    // The order ignores case, as "axb" comes before "Docs"; plain byte order would put all
    // capitals first. readme.pdf lies directly in the root and so makes no node.
    EXPECT_EQ(names_of(*root), (std::vector<std::string>{"A_B", "axb", "Docs", "docs", "xa_by"}));
    EXPECT_EQ(root->total, 5u);
    EXPECT_EQ(root->next_offset, std::nullopt);
    ASSERT_EQ(root->records.size(), 5u);

    const FolderNode& docs = root->records[3];
    EXPECT_EQ(docs.location, loc("docs"));
    EXPECT_FALSE(docs.is_archive);
    // Records 1 to 7: five files on disk, a.zip and z.zip among them, and two archive members. The
    // discovery issue at docs/locked is not a file, and Docs/x.pdf belongs to the other node.
    EXPECT_EQ(docs.files, 7u);
    EXPECT_EQ(docs.physical_files, 5u);
    EXPECT_EQ(docs.archive_members, 2u);
    // 2 + 3 pages from the PDFs on disk and 4 + 1 from those inside a.zip.
    EXPECT_EQ(docs.pdf_pages, 10u);
    EXPECT_EQ(docs.populated_cells, 0u);
    // z.zip accounts for this one and for the flagged and blocked counts, as its own node shows
    // below.
    EXPECT_EQ(docs.review_files, 1u);
    EXPECT_EQ(docs.flagged_files, 1u);
    EXPECT_EQ(docs.blocked_files, 1u);
    EXPECT_EQ(docs.coverage_issues, 1u);
    // A plain folder has no record of its own; only an archive node can point to one.
    EXPECT_EQ(docs.record_index, std::nullopt);
    EXPECT_EQ(docs.word_counts, (words::WordTotals{10, 1, 1}));
    // The page ledger and paper sizes are those of the included records.
    pages::PageLedger ledger;
    paper_sizes::PaperSizes sizes;
    const auto records = tree_records();
    // Zero-based, so these are records 1 to 7. The ledger takes each of them, whereas paper sizes
    // are merged only for those with status "ok".
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 6}) {
        ASSERT_TRUE(ledger.record(records[i]).ok());
        if (*records[i].get("status")->as_string() == "ok") {
            // n.txt had its metrics erased, so a missing entry is passed on as an empty value
            // instead of being dereferenced.
            const json::Value* metrics = records[i].get("metrics");
            ASSERT_FALSE(sizes.merge(*paper_sizes::PaperSizes::from_metrics(metrics ? *metrics : json::Value())));
        }
    }
    EXPECT_EQ(docs.page_counts, ledger);
    EXPECT_EQ(docs.paper_sizes, sizes);
    // Equals `pdf_pages`: every PDF page below docs lacks a known size.
    EXPECT_EQ(sizes.count(paper_sizes::kSizeUnavailable), 10u);

    auto inside = r.folders(folder_query(R"({"location":{"path":"docs"}})"));
    ASSERT_TRUE(inside.ok()) << inside.error().message;
    EXPECT_EQ(names_of(*inside), (std::vector<std::string>{"a.zip", "sub", "z.zip"}));
    ASSERT_EQ(inside->records.size(), 3u);
    const FolderNode& a = inside->records[0];
    EXPECT_TRUE(a.is_archive);
    EXPECT_EQ(a.location, loc("docs/a.zip", {""}));
    // Only the members count. The file a.zip itself is counted in docs, so it is neither in
    // `files` nor in `physical_files` here, yet `record_index` still leads to its record.
    EXPECT_EQ(a.files, 2u);
    EXPECT_EQ(a.archive_members, 2u);
    EXPECT_EQ(a.physical_files, 0u);
    EXPECT_EQ(a.pdf_pages, 5u);
    EXPECT_EQ(a.record_index, 4u);
    EXPECT_EQ(a.review_files, 0u);
    const FolderNode& sub = inside->records[1];
    EXPECT_EQ(sub.files, 2u);
    EXPECT_EQ(sub.pdf_pages, 3u);
    EXPECT_EQ(sub.word_counts, (words::WordTotals{10, 1, 1}));
    EXPECT_EQ(sub.record_index, std::nullopt);
    // A blocked ZIP file is its archive node's own record: reviewed and
    // blocked there, but none of its files.
    const FolderNode& z = inside->records[2];
    EXPECT_EQ(z.files, 0u);
    EXPECT_EQ(z.review_files, 1u);
    EXPECT_EQ(z.blocked_files, 1u);
    EXPECT_EQ(z.flagged_files, 1u);
    EXPECT_EQ(z.record_index, 7u);

    auto archive = r.folders(folder_query(R"({"location":{"path":"docs/a.zip","archives":[""]}})"));
    ASSERT_TRUE(archive.ok());
    // d.pdf lies directly in the archive and makes no node, so only the folder m of m/c.pdf is
    // listed.
    EXPECT_EQ(names_of(*archive), std::vector<std::string>{"m"});
    ASSERT_EQ(archive->records.size(), 1u);
    EXPECT_EQ(archive->records[0].location, loc("docs/a.zip", {"m"}));
    EXPECT_EQ(archive->records[0].pdf_pages, 4u);

    const std::string text = root->to_json_text();
    // `rfind` with position 0 can match only at the start, so this pins the key order and values
    // up to "pageCounts" and leaves the rest of the text open.
    EXPECT_EQ(text.rfind(R"({"total":5,"nextOffset":null,"records":[{"location":{"path":"A_B","archives":[]},)"
                         R"("name":"A_B","isArchive":false,"files":1,"physicalFiles":1,"archiveMembers":0,)"
                         R"("pdfPages":1,"populatedCells":0,"wordCounts":{"words":0,"countedFiles":0,)"
                         R"("eligibleFiles":0},"paperSizes":{"Size unavailable":1},"pageCounts":)",
                         0),
              0u)
        << text.substr(0, 400);
}

TEST(SavedFolderPage, SearchesNodeNamesAndPages) {
    Scan scan(tree_records());
    Reader& r = scan.reader();
    struct Case {
        std::string query;
        std::vector<std::string> names;
        std::uint64_t total;
        std::optional<std::uint64_t> next;
    };
    // Searches match any part of a node's name, ignoring case, and not the files below it, so
    // "pdf" finds nothing. `total` counts all matches before paging: limit 2 at offset 3 reaches 5
    // of 5 and has no next offset, while limit 1 continues at 1.
    const Case cases[] = {
        {R"({"search":"a_b"})", {"A_B", "xa_by"}, 2, std::nullopt},
        {R"({"search":"DOCS"})", {"Docs", "docs"}, 2, std::nullopt},
        {R"({"search":""})", {"A_B", "axb", "Docs", "docs", "xa_by"}, 5, std::nullopt},
        {R"({"search":"%"})", {}, 0, std::nullopt},
        {R"({"search":"pdf"})", {}, 0, std::nullopt},
        {R"({"limit":1})", {"A_B"}, 5, 1},
        {R"({"limit":2,"offset":3})", {"docs", "xa_by"}, 5, std::nullopt},
        {R"({"offset":5})", {}, 5, std::nullopt},
        {R"({"limit":1000,"location":{"path":"nowhere"}})", {}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        auto page = r.folders(folder_query(c.query));
        ASSERT_TRUE(page.ok()) << c.query << ": " << page.error().message;
        EXPECT_EQ(names_of(*page), c.names) << c.query;
        EXPECT_EQ(page->total, c.total) << c.query;
        EXPECT_EQ(page->next_offset, c.next) << c.query;
    }

    std::string levels = R"({"location":{"path":"a.zip","archives":[)";
    // Writes 65 empty levels, one more than a location may have, with a comma before each but the
    // first.
    for (int i = 0; i < 65; ++i) levels += (i ? ",\"\"" : "\"\"");
    levels += "]}}";
    // These texts parse, and it is `folders` that refuses them. The offset is 2^63, one above the
    // largest signed 64-bit integer, and the search is one byte longer than 8 MiB.
    const std::pair<std::string, std::string_view> refused[] = {
        {R"({"limit":0})", kInvalidPage},
        {R"({"limit":1001})", kInvalidPage},
        {R"({"offset":9223372036854775808})", kInvalidPage},
        {R"({"search":")" + std::string(8388609, 's') + R"("})", kInvalidPage},
        {levels, kLocationTooLarge},
    };
    for (const auto& [text, message] : refused) {
        auto page = r.folders(folder_query(text));
        ASSERT_FALSE(page.ok()) << text.substr(0, 60);
        EXPECT_EQ(page.error().message, message);
    }
    // An unknown or repeated key is refused by the parser already, so no query comes into being.
    EXPECT_FALSE(FolderQuery::from_json_text(R"({"folder":"docs"})").ok());
    EXPECT_FALSE(FolderQuery::from_json_text(R"({"limit":1,"limit":1})").ok());
}

// Names as long as the search may be are found as short ones are:
// literally, "%", "_" and "\" included, however many of them there are.
TEST(SavedFolderPage, LongSearchesMatchLiterally) {
    // SQLite's LIKE by default rejects patterns longer than 50000 bytes, so names of 60000 bytes
    // would fail if the search relied on it.
    const std::string xs(60000, 'x');
    std::string marks, near;
    // `near` differs from `marks` only in having "y" for each "_". It would be found along with
    // `marks` if "_" matched any character.
    for (int i = 0; i < 20000; ++i) {
        marks += "%_\\";
        near += "%y\\";
    }
    Scan scan({pdf(xs + "/a.pdf", 1), pdf(marks + "/b.pdf", 1), pdf(near + "/c.pdf", 1), pdf("plain/d.pdf", 1)});
    // The searches one byte longer than the name they resemble must find nothing, which shows that
    // the whole text is compared and not a shortened one.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {xs, {xs}},
        {std::string(60000, 'X'), {xs}},
        {xs + "x", {}},
        {marks, {marks}},
        {"_" + marks, {}},
    };
    for (const auto& [search, names] : cases) {
        FolderQuery q;
        // Set directly instead of through JSON, so the backslashes need no escaping.
        q.search = search;
        auto page = scan.reader().folders(q);
        ASSERT_TRUE(page.ok()) << search.size() << ": " << page.error().message;
        EXPECT_EQ(names_of(*page), names) << search.substr(0, 20) << "... of " << search.size() << " bytes";
        EXPECT_EQ(page->total, names.size());
    }
}

TEST(SavedFolderPage, EndsAPageEarlyPastEightMebibytes) {
    std::vector<json::Value> records;
    // Each name is 1.5 MiB and appears twice in its node, in the location's path and as the name,
    // for about 3 MiB. Two nodes make 6 MiB and a third would reach 9, so the page stops at two
    // although the limit allows more.
    for (char c : {'a', 'b', 'c'}) records.push_back(pdf(std::string(1536u << 10, c) + "/f.pdf", 1));
    Scan scan(records);
    auto page = scan.reader().folders(FolderQuery{});
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->records.size(), 2u);
    EXPECT_EQ(page->total, 3u);
    // The next page starts at the node that was left out, so a caller following the offset misses
    // none.
    EXPECT_EQ(page->next_offset, 2u);
}

TEST(SavedFolderFunctions, FailTheirStatementOnBadArguments) {
    Scan scan({pdf("docs/a.pdf", 1)});
    // Preparing has to succeed even for the refused calls, because the functions look at their
    // arguments only when the statement is stepped.
    auto run = [&](const char* sql) {
        auto st = scan.reader().connection.prepare(sql);
        EXPECT_TRUE(st.ok()) << sql;
        if (!st.ok()) return sqlite::Result<sqlite::Step>(err(st.error()));
        return st->step();
    };
    // The third and fourth calls pass '1' as text where the accepted calls below pass an integer.
    const char* refused[] = {
        R"(SELECT quillmere_in_folder('a',NULL,'{"path":"a","x":1}'))",
        R"(SELECT quillmere_in_folder('a','{"path":"a"}','{}'))",
        R"(SELECT quillmere_child('a',NULL,'{}','1'))",
        R"(SELECT quillmere_mixed_pages('1','{}'))",
        R"(SELECT quillmere_mixed_pages(1,'{"recordType":"file"}'))",
    };
    for (const char* sql : refused) EXPECT_FALSE(run(sql).ok()) << sql;
    // f.pdf lies directly at the top of a.zip, giving 1. d/a.zip is flagged as an archive and so
    // is a child node of d, giving 0. With a first argument of 0, `quillmere_mixed_pages` doesn't
    // fail on text that isn't JSON and returns an empty ledger with an empty object.
    auto st = scan.reader().connection.prepare(
        R"(SELECT quillmere_direct_child('a.zip','{"path":"a.zip","entries":["f.pdf"]}','{"path":"a.zip","archives":[""]}',0),)"
        R"(quillmere_direct_child('d/a.zip',NULL,'{"path":"d"}',1),quillmere_mixed_pages(0,'not json'))");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->step().ok());
    EXPECT_EQ(st->column_int64(0), 1);
    EXPECT_EQ(st->column_int64(1), 0);
    EXPECT_EQ(st->column_text(2), "[" + pages::PageLedger().to_json_text() + ",{}]");
}

}  // namespace
}  // namespace quillmere::saved::folders
