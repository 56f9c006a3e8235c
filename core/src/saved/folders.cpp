/*
 * Places saved records in a tree of folders and archives and lists one page of the children of a
 * location. A location is a path plus one text per opened archive level, an empty text standing
 * for the top of that archive. SQL arguments are decoded into an item and a location,
 * `Item::remainder` and `Item::child` relate the two, and thin SQLite functions return the answers
 * to the statements that `Reader::folders` runs. Those statements call the functions by name, so
 * `register_` has to run on the connection first. One statement counts the children, the other
 * groups records by child text and adds up their totals.
 */
#include "saved/folders.h"

#include <sqlite3.h>

#include <memory>

#include "base/unicode.h"
#include "saved/paging.h"
#include "saved/query.h"
#include "saved/report.h"
#include "saved/validation.h"

namespace quillmere::saved::folders {

namespace {

// Strips every trailing "/", so "a/b//" becomes "a/b" and "/" becomes empty. An empty result still
// works as a prefix in strictly_below(), where it matches texts that start with "/".
std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The rest of `text` after the prefix `p` and a "/", when `p` lies strictly
// before it.
std::optional<std::string> strictly_below(std::string_view p, std::string_view text) {
    // The size test comes first because it keeps the index p.size() in range. The "/" test stops a
    // shared beginning from counting: with "a/b", the text "a/b/c.txt" gives "c.txt" while "a/bc"
    // gives nothing.
    if (text.size() <= p.size() || text.substr(0, p.size()) != p || text[p.size()] != '/') return std::nullopt;
    return std::string(text.substr(p.size() + 1));
}

// A level of a location extended by one more part. Trailing "/" of the level
// are ignored as they are when records are compared with it, so that the
// child stays a location that holds its records.
std::string extend(std::string_view level, std::string_view part) {
    // An empty level is the top and takes no separator, so "docs" stays "docs". The level "/" is
    // not empty: it is trimmed to nothing and then gets its "/" back, giving "/docs".
    if (level.empty()) return std::string(part);
    std::string out(trim_slashes(level));
    out.push_back('/');
    out.append(part);
    return out;
}

// The part of a text before its last "/"; empty without one or when the
// only one starts it.
std::string head(std::string_view text) {
    // "a/b" gives "a"; both "a" and "/a" give the empty text, which is the top level.
    const auto slash = text.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    return std::string(text.substr(0, slash));
}

// Working byte by byte is sound for UTF-8, where the byte of "\" never occurs inside a longer
// character.
std::string backslashes_as_slashes(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

}  // namespace

// ---------------------------------------------------------------- records

Result<void> FolderLocation::validate() const {
    // The number of levels is checked before the location is written out as JSON. The byte limit
    // applies to that JSON text, with its keys and escapes, and not to the bare path.
    if (archives.size() > kMaxArchiveLevels) return err(invalid(std::string(kLocationTooLarge)));
    if (to_json_text().size() > kMaxLocationBytes) return err(invalid(std::string(kLocationTooLarge)));
    return {};
}

// One step up. From path "a/b.zip" with archives ["x/y"] the parents are ["x"], then [""] (the top
// of the archive), then path "a" without archives, then the empty path. The empty path without
// archives has no parent.
std::optional<FolderLocation> FolderLocation::parent() const {
    if (archives.empty()) {
        if (path.empty()) return std::nullopt;
        // Trailing slashes go first; otherwise the parent of "a/b/" would be "a/b", the same
        // folder again.
        return FolderLocation{head(trim_slashes(path)), {}};
    }
    FolderLocation up = *this;
    if (!up.archives.back().empty()) {
        up.archives.back() = head(up.archives.back());
        return up;
    }
    // At the top of an archive the step up leaves the archive and lands in the folder that holds
    // the archive file, so the file's own name is dropped too: ["d/in.zip", ""] becomes ["d"].
    up.archives.pop_back();
    if (up.archives.empty()) up.path = head(up.path);
    else up.archives.back() = head(up.archives.back());
    return up;
}

std::string FolderLocation::to_json_text() const { return json::to_text(*this); }

Result<FolderLocation> FolderLocation::from_json_text(std::string_view text) {
    return saved::detail::read_text<FolderLocation>(text);
}

json::Outcome FolderLocation::read_json(json::Reader in, FolderLocation& out) {
    return in.record("FolderLocation")
        .field("path", out.path, json::defaulted)
        .field("archives", out.archives, json::defaulted)
        .read();
}

void FolderLocation::write_json(json::Writer& w) const {
    w.begin_object().member("path", path).member("archives", archives).end_object();
}

std::string Child::to_json_text() const { return json::to_text(*this); }

json::Outcome Child::read_json(json::Reader in, Child& out) {
    return in.record("Child")
        .field("location", out.location)
        .field("name", out.name)
        .field("isArchive", out.is_archive)
        .ignore_unknown()
        .read();
}

// The text written here is also a key: the statements count and group children by it, so equal
// children have to give identical text. folder_node() reads the same text back through read_json.
void Child::write_json(json::Writer& w) const {
    w.begin_object().member("location", location).member("name", name).member("isArchive", is_archive).end_object();
}

// ---------------------------------------------------------------- placement

std::optional<std::string> Item::remainder(const FolderLocation& location) const {
    // Outside archives, the top location holds every item and the remainder is the whole path. Any
    // other path must lie strictly above the item, so an item is never inside itself.
    if (location.archives.empty()) {
        if (location.path.empty()) return path;
        return strictly_below(trim_slashes(location.path), path);
    }
    // Inside archives the path has to be equal, and all levels but the last have to match exactly,
    // since they name the archives that were opened. The last level is a folder in the innermost
    // one. For path "a.zip" with ["in.zip", "docs"], the entries ["in.zip", "docs/x.txt"] leave
    // "x.txt". The record of "a.zip" itself has no entries and so is not inside. Entries beyond
    // level k do not matter here.
    const std::size_t k = location.archives.size();
    if (path != location.path || entries.size() < k) return std::nullopt;
    for (std::size_t i = 0; i + 1 < k; ++i)
        if (entries[i] != location.archives[i]) return std::nullopt;
    const std::string& last = location.archives.back();
    // At the top of the innermost archive there is no prefix to remove, so the whole entry name
    // remains.
    if (last.empty()) return entries[k - 1];
    return strictly_below(trim_slashes(last), entries[k - 1]);
}

std::optional<Child> Item::child(const FolderLocation& location, bool container) const {
    std::optional<std::string> rest = remainder(location);
    if (!rest) return std::nullopt;
    Child out;
    out.location = location;
    // Refers to the text that grows by one part: the path outside archives, else the last archive
    // level. It points into `out.location`, so it must not be used once that location is replaced
    // or its archive list grows.
    std::string& innermost = out.location.archives.empty() ? out.location.path : out.location.archives.back();
    const auto slash = rest->find('/');
    // A remaining "/" means there is a folder in between. Under location "a", the item "a/b/c.txt"
    // leaves "b/c.txt" and gives the folder child "b" at "a/b".
    if (slash != std::string::npos) {
        out.name = rest->substr(0, slash);
        innermost = extend(innermost, out.name);
        out.is_archive = false;
        return out;
    }
    // Without a "/" the name sits directly in the location. It is a child only when it can be
    // opened: the record is a container itself, or the item has more entry levels than the
    // location and so lies inside the named archive. A plain file gives no child.
    if (!container && entries.size() <= location.archives.size()) return std::nullopt;
    out.name = *rest;
    out.is_archive = true;
    if (location.archives.empty()) {
        // The stored path is taken unchanged because remainder() compares it for equality from
        // here on. The single empty level opens the archive at its top.
        out.location = FolderLocation{path, {std::string()}};
    } else {
        // The name is added before the new level is appended, because appending may move the
        // strings and leave `innermost` dangling. From [""] and the entries ["in.zip", "x.txt"]
        // the child is ["in.zip", ""].
        innermost = extend(innermost, out.name);
        out.location.archives.emplace_back();
    }
    return out;
}

// The location is decoded first, so a bad one is reported whatever the record holds. `style`
// affects only the path of an archive record; a record without an archive keeps its saved path as
// it is.
Result<Decoded> decode(SqlArg path, SqlArg archive, SqlArg location, const std::optional<std::string>& style) {
    if (location.type != SqlArg::Type::Text) return err(invalid("Folder location must be JSON text"));
    Decoded out;
    QM_TRY(out.location, FolderLocation::from_json_text(location.text));
    if (archive.type == SqlArg::Type::Null) {
        if (path.type != SqlArg::Type::Text) return err(invalid("Saved path must be text"));
        out.item.path = std::string(path.text);
        return out;
    }
    if (archive.type != SqlArg::Type::Text) return err(invalid("Saved archive must be JSON text or NULL"));
    auto parsed = json::from_text<Archive>(archive.text);
    if (!parsed.ok()) return err(from_json(std::move(parsed).error()));
    // For an archive record the path comes from the archive object, and the `path` argument is
    // neither used nor checked.
    out.item.path = query_path(parsed->path, style);
    out.item.entries.reserve(parsed->entries.size());
    // Entry names get "/" whatever the style is, since levels are split and compared at "/" only.
    for (std::string& e : parsed->entries) out.item.entries.push_back(backslashes_as_slashes(std::move(e)));
    return out;
}

// ---------------------------------------------------------------- functions

namespace {

// Deterministic holds because the results depend on the arguments and on a style that is fixed at
// registration.
constexpr int kFunctionFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

using Style = std::optional<std::string>;

// The text returned is a view into memory that SQLite owns, so it must not be kept beyond the
// function call. Numbers and blobs become Other, which decode() refuses instead of converting.
SqlArg arg(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_NULL:
            return {SqlArg::Type::Null, {}};
        case SQLITE_TEXT: {
            // The text is fetched before its byte count, so that the count belongs to the UTF-8
            // form and the pointer is not disturbed by a later conversion.
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
            return {SqlArg::Type::Text, std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)))};
        }
        default:
            return {SqlArg::Type::Other, {}};
    }
}

void fail(sqlite3_context* ctx, std::string_view message) {
    // A string_view need not end in a NUL, which the length -1 relies on, hence the temporary
    // string. SQLite copies the message before the call returns.
    sqlite3_result_error(ctx, std::string(message).c_str(), -1);
}

// Decodes the first three arguments; false (with the error set) on failure.
bool decode_call(sqlite3_context* ctx, sqlite3_value** argv, Decoded& out) {
    // The style belongs to the function's registration and is freed by delete_style, so it is only
    // borrowed here.
    const auto* style = static_cast<const Style*>(sqlite3_user_data(ctx));
    auto d = decode(arg(argv[0]), arg(argv[1]), arg(argv[2]), *style);
    if (!d.ok()) {
        fail(ctx, d.error().message);
        return false;
    }
    out = std::move(d).value();
    return true;
}

// The container argument: any integer, non-zero meaning a container.
bool container_arg(sqlite3_context* ctx, sqlite3_value* v, bool& out) {
    // NULL, text and real values are errors and not "false", so the SQL expression for the flag
    // has to give an integer for each row.
    if (sqlite3_value_type(v) != SQLITE_INTEGER) {
        fail(ctx, "Folder container flag must be an integer");
        return false;
    }
    out = sqlite3_value_int64(v) != 0;
    return true;
}

void in_folder_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Decoded d;
    if (!decode_call(ctx, argv, d)) return;
    // What counts is that there is a remainder, even an empty one.
    sqlite3_result_int(ctx, d.item.remainder(d.location) ? 1 : 0);
}

void child_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Decoded d;
    if (!decode_call(ctx, argv, d)) return;
    bool container = false;
    if (!container_arg(ctx, argv[3], container)) return;
    std::optional<Child> child = d.item.child(d.location, container);
    if (!child) {
        // NULL marks a record that sits directly in the location and cannot be opened; the name
        // filter of the statements drops such rows.
        sqlite3_result_null(ctx);
        return;
    }
    const std::string text = child->to_json_text();
    // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because `text` ends with this
    // function.
    sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void direct_child_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Decoded d;
    if (!decode_call(ctx, argv, d)) return;
    // A direct child has exactly as many archive levels as the location: with more it lies inside
    // a deeper archive, with fewer it is outside. The container flag is looked at only after this
    // test.
    if (d.item.entries.size() != d.location.archives.size()) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    bool container = false;
    if (!container_arg(ctx, argv[3], container)) return;
    if (container) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    std::optional<std::string> rest = d.item.remainder(d.location);
    // For the location "a", "a/x.txt" gives 1, while "a/b/x.txt" gives 0 because a folder lies in
    // between.
    sqlite3_result_int(ctx, rest && !rest->empty() && rest->find('/') == std::string::npos ? 1 : 0);
}

// The state of one quillmere_mixed_pages group.
struct MixedPages {
    // Both totals are built by one aggregate so that a payload is parsed and validated once for
    // the two of them.
    pages::PageLedger ledger;
    paper_sizes::PaperSizes sizes;
};

void mixed_pages_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // SQLite zero-fills this memory on first use and frees it without running destructors. It
    // therefore holds only a pointer; the object lives on the heap and is deleted in
    // mixed_pages_final().
    auto** slot = static_cast<MixedPages**>(sqlite3_aggregate_context(ctx, sizeof(MixedPages*)));
    if (!slot) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    if (!*slot) *slot = new MixedPages();
    if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER) {
        fail(ctx, "Folder inclusion flag must be an integer");
        return;
    }
    // Excluded rows leave before the payload is looked at. The page statement depends on that,
    // since it passes NULL as their payload.
    if (sqlite3_value_int64(argv[0]) == 0) return;
    const SqlArg payload = arg(argv[1]);
    if (payload.type != SqlArg::Type::Text) {
        fail(ctx, "Saved record must be JSON text");
        return;
    }
    auto record = json::parse(payload.text, json::Limits{.max_bytes = static_cast<std::size_t>(kMaxRecordBytes)});
    if (!record.ok()) {
        fail(ctx, record.error().to_string());
        return;
    }
    if (auto valid = validate_record(*record); !valid.ok()) {
        fail(ctx, valid.error().message);
        return;
    }
    MixedPages& state = **slot;
    const json::Value* status = record->get("status");
    const json::Value* type = record->get("recordType");
    const json::Value* kind = record->get("kind");
    const std::string* kind_text = kind ? kind->as_string() : nullptr;
    // Paper sizes come only from file records with status "ok" whose kind is neither "directory"
    // nor "entry". The page ledger below is given every included record, whatever its status.
    const bool file = status && status->as_string() && *status->as_string() == "ok" && type && type->as_string() &&
                      *type->as_string() == "file" && !(kind_text && (*kind_text == "directory" || *kind_text == "entry"));
    if (file) {
        const json::Value* metrics = record->get("metrics");
        auto sizes = paper_sizes::PaperSizes::from_metrics(metrics ? *metrics : json::Value());
        if (!sizes.ok()) {
            fail(ctx, sizes.error());
            return;
        }
        // merge() returns an error text on failure and nothing on success, so a set value is the
        // bad case.
        if (auto merged = state.sizes.merge(*sizes)) {
            fail(ctx, *merged);
            return;
        }
    }
    if (auto recorded = state.ledger.record(*record); !recorded.ok()) fail(ctx, recorded.error());
}

void mixed_pages_final(sqlite3_context* ctx) {
    // Asking for 0 bytes allocates nothing and gives null when no step ran for the group.
    auto** slot = static_cast<MixedPages**>(sqlite3_aggregate_context(ctx, 0));
    // Takes ownership, so the state is freed however the function ends, also after a step that
    // failed.
    std::unique_ptr<MixedPages> state(slot ? *slot : nullptr);
    if (slot) *slot = nullptr;
    const MixedPages empty;
    const MixedPages& s = state ? *state : empty;
    // The order is fixed: ledger first, paper sizes second. folder_node() reads the pair back by
    // position. A group without rows gives the texts of two empty totals and not NULL.
    std::string text = "[" + s.ledger.to_json_text() + "," + s.sizes.to_json_text() + "]";
    sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void delete_style(void* p) { delete static_cast<Style*>(p); }

// Each function gets its own heap copy of the style, so the caller's need not outlive the call and
// one function can be dropped without affecting another.
Result<void> register_scalar(sqlite::Connection& c, const char* name, int args,
                             void (*fn)(sqlite3_context*, int, sqlite3_value**), const Style& style) {
    // SQLite calls the destructor itself when the registration fails.
    int rc = sqlite3_create_function_v2(c.handle(), name, args, kFunctionFlags, new Style(style), fn, nullptr,
                                        nullptr, delete_style);
    if (rc != SQLITE_OK) return err(from_db(c.last_error()));
    return {};
}

}  // namespace

// The argument counts must match the argv positions the functions read: three for the record and
// location, plus the container flag where there is a fourth. The page aggregate decodes no
// location and gets no style. A failure part way leaves the earlier functions registered.
Result<void> register_(sqlite::Connection& connection, const std::optional<std::string>& style) {
    QM_TRY_VOID(register_scalar(connection, "quillmere_child", 4, child_function, style));
    QM_TRY_VOID(register_scalar(connection, "quillmere_direct_child", 4, direct_child_function, style));
    if (sqlite3_create_function_v2(connection.handle(), "quillmere_mixed_pages", 2, kFunctionFlags, nullptr, nullptr,
                                   mixed_pages_step, mixed_pages_final, nullptr) != SQLITE_OK)
        return err(from_db(connection.last_error()));
    QM_TRY_VOID(report::register_aggregates(connection));
    return register_scalar(connection, "quillmere_in_folder", 3, in_folder_function, style);
}

// ---------------------------------------------------------------- folder view

json::Outcome FolderQuery::read_json(json::Reader in, FolderQuery& out) {
    return in.record("FolderQuery")
        .field("location", out.location, json::defaulted)
        .field("search", out.search, json::defaulted)
        .field("offset", out.offset, json::defaulted)
        .field("limit", out.limit, json::defaulted)
        .read();
}

Result<FolderQuery> FolderQuery::from_json_text(std::string_view text) {
    return saved::detail::read_text<FolderQuery>(text);
}

void FolderNode::write_json(json::Writer& w) const {
    w.begin_object()
        .member("location", location)
        .member("name", name)
        .member("isArchive", is_archive)
        .member("files", files)
        .member("physicalFiles", physical_files)
        .member("archiveMembers", archive_members)
        .member("pdfPages", pdf_pages)
        .member("populatedCells", populated_cells)
        .member("wordCounts", word_counts)
        .member("paperSizes", paper_sizes)
        .member("pageCounts", page_counts)
        .member("reviewFiles", review_files)
        .member("flaggedFiles", flagged_files)
        .member("blockedFiles", blocked_files)
        .member("coverageIssues", coverage_issues)
        .member("recordIndex", record_index)
        .end_object();
}

void FolderPage::write_json(json::Writer& w) const {
    w.begin_object().member("total", total).member("nextOffset", next_offset).member("records", records).end_object();
}

std::string FolderPage::to_json_text() const { return json::to_text(*this); }
json::Value FolderPage::to_json_value() const { return json::to_value(*this); }

}  // namespace quillmere::saved::folders

namespace quillmere::saved {

namespace {

using detail::count_column;
using detail::db;
using detail::sum_column;

// The child rows of the listed location: every file or coverage record with
// the child node that holds it (?1 the location). For the page, also its
// flags and the few payload values the totals add up, so that the rows
// grouped by child stay small; the payload itself is read back by seq only
// where the page ledger needs it. `images_uncounted` as for
// predicate::unresolved.
std::string children_sql(bool totals, bool images_uncounted = false) {
    using namespace predicate;
    // Both statements share this child expression and WHERE clause, so the total counts the same
    // children that the pages list. `totals` only adds columns.
    std::string s = "SELECT seq,kind,outcome,path,json_extract(payload,'$.archive') AS archive,";
    if (totals) {
        s.append(kFile).append(" AS own_file,");
        s.append(unresolved(images_uncounted)).append(" AS unresolved,");
        s.append(kReview).append(" AS flagged,");
        // COALESCE turns an unknown result into 0. For `member` this matters because the page
        // statement tests it with both =0 and =1, and a NULL would be counted by neither.
        s.append("COALESCE(").append(kCoverage).append(",0) AS coverage,");
        s.append("COALESCE(json_type(payload,'$.archive')='object',0) AS member,");
        // The -> operator keeps a number as JSON text, so 18446744073709551615 is not rounded to a
        // real as json_extract would do. It also gives the text 'null' for a JSON null, which
        // NULLIF makes the same as a missing value.
        s.append("NULLIF(payload -> '$.metrics.pdfPages','null') AS pdf_pages,");
        s.append("NULLIF(payload -> '$.metrics.xlsx.populatedCells','null') AS cells,");
        s.append("NULLIF(payload -> '$.wordCount','null') AS words,");
        // True for a word count of 0 too; false only when the count is missing or null.
        s.append("json_extract(payload,'$.wordCount') IS NOT NULL AS counted_words,");
    }
    s.append("quillmere_child(path,json_extract(payload,'$.archive'),?1,").append(kContainer).append(") AS child");
    s.append(" FROM main.records WHERE ").append(kFile).append(" OR ").append(kCoverage);
    return s;
}

// Rows with a child whose folded name holds the folded search (?2, or
// NULL), found by instr(): literally and at any length.
constexpr std::string_view kNameFilter =
    "child IS NOT NULL AND (?2 IS NULL OR instr(quillmere_fold(json_extract(child,'$.name')),?2)>0)";

// The child rows are materialised once, so that the folder functions run
// once per record however often the statement refers to their results.
std::string count_sql() {
    // DISTINCT works on the same child text that the page statement groups by. Only ?1 and ?2
    // occur here.
    return "WITH children AS MATERIALIZED (" + children_sql(false) +
           ") SELECT count(DISTINCT child) FROM children WHERE " + std::string(kNameFilter);
}

std::string page_sql(bool images_uncounted) {
    // `included` tells whether a record lies strictly below its child. For the archive child
    // "a/b.zip" the members are included, but the record of "b.zip" itself is not, although it
    // leads to the same child.
    const std::string descendants =
        "SELECT *,quillmere_in_folder(path,archive,json_extract(child,'$.location')) AS included,"
        "json_extract(child,'$.isArchive') AS is_archive FROM children WHERE " +
        std::string(kNameFilter);
    // File, page, cell and word totals take only what lies below the child, so an archive does not
    // count itself as one of its files.
    const std::string own = "included AND own_file";
    // Review and coverage counts also take the archive's own record, so that an archive that could
    // not be opened still shows its problem.
    const std::string reached = "(included OR is_archive)";
    std::string s = "WITH children AS MATERIALIZED (" + children_sql(true, images_uncounted) +
                    "),descendants AS MATERIALIZED (" +
                    descendants + ") SELECT child,";
    // The order of the columns from here on is a contract with folder_node(), which reads them by
    // number: this one is 1 and the last is 14. A column put in between shifts all later ones.
    s += "sum(CASE WHEN " + own + " THEN 1 ELSE 0 END),";
    s += "sum(CASE WHEN " + own + " AND member=0 THEN 1 ELSE 0 END),";
    s += "sum(CASE WHEN " + own + " AND member=1 THEN 1 ELSE 0 END),";
    s += "quillmere_u64_sum(CASE WHEN " + own + " AND outcome='ok' THEN pdf_pages END),";
    s += "quillmere_u64_sum(CASE WHEN " + own + " AND outcome='ok' THEN cells END),";
    // The payload is fetched by seq only for included rows, which keeps large texts out of the
    // materialised rows.
    s += "quillmere_mixed_pages(included,CASE WHEN included THEN (SELECT payload FROM main.records WHERE "
         "records.seq=descendants.seq) END),";
    s += "sum(CASE WHEN " + reached + " AND unresolved THEN 1 ELSE 0 END),";
    s += "sum(CASE WHEN " + reached + " AND unresolved AND flagged THEN 1 ELSE 0 END),";
    s += "sum(CASE WHEN " + reached + " AND unresolved AND outcome IN ('passwordRequired','inaccessible') THEN 1 ELSE 0 END),";
    s += "sum(CASE WHEN " + reached + " AND coverage THEN 1 ELSE 0 END),";
    // For an archive this is the lowest seq among the records that stand for the archive itself;
    // for a folder it is NULL. `is_archive` needs no aggregate because it follows from the child
    // text and is the same across the group.
    s += "CASE WHEN is_archive THEN min(CASE WHEN NOT included THEN seq END) END,";
    s += "quillmere_u64_sum(CASE WHEN " + own + " THEN words END),";
    s += "sum(CASE WHEN " + own + " AND counted_words THEN 1 ELSE 0 END),";
    s += "sum(CASE WHEN " + own + " AND kind IN ('txt','text','docx') THEN 1 ELSE 0 END)";
    // Names that fold alike, such as "A" and "a", are ordered by the child text, which is unique
    // per group. Without this tie-break LIMIT and OFFSET could repeat or miss a child between
    // pages.
    s += " FROM descendants GROUP BY child ORDER BY quillmere_fold(json_extract(child,'$.name')),child";
    s += " LIMIT ?3 OFFSET ?4";
    return s;
}

// The node of one row of the page statement: its child (column 0), its
// page ledger and paper sizes (column 6) and its totals.
Result<folders::FolderNode> folder_node(const sqlite::Statement& st, std::string_view child_text,
                                        std::string_view pages_text) {
    using namespace ::quillmere::saved::folders;
    FolderNode node;
    {
        auto pair = json::parse(pages_text);
        if (!pair.ok()) return err(from_json(std::move(pair).error()));
        const json::Value* ledger = pair->at(0);
        const json::Value* sizes = pair->at(1);
        // The two pointers above are followed only after this check has shown an array of exactly
        // two values.
        if (!pair->is_array() || pair->size() != 2) return err(invalid(std::string(report::kConversion)));
        auto l = pages::PageLedger::from_json_value(*ledger);
        if (!l.ok()) return err(from_json(std::move(l).error()));
        auto p = paper_sizes::PaperSizes::from_json_value(*sizes);
        if (!p.ok()) return err(from_json(std::move(p).error()));
        node.page_counts = std::move(l).value();
        node.paper_sizes = std::move(p).value();
    }
    {
        auto child = json::from_text<Child>(child_text);
        if (!child.ok()) return err(from_json(std::move(child).error()));
        node.location = std::move(child->location);
        node.name = std::move(child->name);
        node.is_archive = child->is_archive;
    }
    // Columns 0 and 6 are missing from this list because the caller passes their texts in.
    QM_TRY(node.files, count_column(st, 1));
    QM_TRY(node.physical_files, count_column(st, 2));
    QM_TRY(node.archive_members, count_column(st, 3));
    QM_TRY(node.pdf_pages, sum_column(st, 4));
    QM_TRY(node.populated_cells, sum_column(st, 5));
    QM_TRY(node.review_files, count_column(st, 7));
    QM_TRY(node.flagged_files, count_column(st, 8));
    QM_TRY(node.blocked_files, count_column(st, 9));
    QM_TRY(node.coverage_issues, count_column(st, 10));
    // NULL means that no record stands for the child itself, as with a folder; the index then
    // keeps its initial value.
    if (!st.is_null(11)) {
        QM_TRY(node.record_index, count_column(st, 11));
    }
    QM_TRY(node.word_counts.words, sum_column(st, 12));
    QM_TRY(node.word_counts.counted_files, count_column(st, 13));
    QM_TRY(node.word_counts.eligible_files, count_column(st, 14));
    return node;
}

}  // namespace

Result<folders::FolderPage> Reader::folders(const folders::FolderQuery& query) {
    using namespace ::quillmere::saved::folders;
    QM_TRY_VOID(export_::checkpoint(control));
    QM_TRY_VOID(query.location.validate());
    // A limit of 0 is refused because such a page could never move forward. An offset past the
    // last child is not an error in itself: the statement then returns no rows.
    if (query.limit < 1 || query.limit > kMaxPageLimit || query.offset > kMaxOffset ||
        (query.search && query.search->size() > kMaxSearchBytes))
        return err(invalid(std::string(kInvalidPage)));

    const std::string location = query.location.to_json_text();
    std::optional<std::string> pattern;
    // The search is folded once here, and SQL folds only the names, so both foldings have to agree
    // for a match. An absent search is bound as NULL and lets every name pass; an empty one does
    // so too, as instr() finds an empty text at position 1.
    if (query.search) pattern = unicode::full_lower(*query.search);
    auto bind = [&](sqlite::Statement& st) -> Result<void> {
        QM_TRY_VOID(db(st.bind_text(1, location)));
        if (pattern) return db(st.bind_text(2, *pattern));
        return db(st.bind_null(2));
    };

    FolderPage page;
    {
        // The count ignores limit and offset, so `total` is the same on every page of a query.
        QM_TRY(sqlite::Statement st, db(connection.prepare(count_sql())));
        QM_TRY_VOID(bind(st));
        QM_TRY_VOID(named_damage(connection, db(st.step_row())));
        QM_TRY(page.total, count_column(st, 0));
    }

    QM_TRY(sqlite::Statement st, db(connection.prepare(page_sql(still_images_uncounted(settings())))));
    QM_TRY_VOID(bind(st));
    QM_TRY_VOID(db(st.bind_int64(3, query.limit)));
    QM_TRY_VOID(db(st.bind_int64(4, static_cast<std::int64_t>(query.offset))));
    QM_TRY_VOID(detail::read_page(*this, st, detail::Payloads::Json, [&](detail::PageBytes& bytes) -> Result<bool> {
        const std::string_view child_text = st.column_text(0);
        const std::string_view pages_text = st.column_text(6);
        const std::size_t length = child_text.size() + pages_text.size();
        // A row that is too large even for an empty page has to be an error. Ending the page
        // before it would make the next page start at the same row and never get past it.
        if (length > kPageBytes) return err(invalid(std::string(kFolderTooLarge)));
        // The size is taken from the raw texts before anything is parsed, so a row that does not
        // fit costs no decoding.
        if (!bytes.fits(length)) return false;
        QM_TRY(FolderNode node, folder_node(st, child_text, pages_text));
        page.records.push_back(std::move(node));
        return true;
    }));
    // Uses the number of nodes returned and not the limit, because a page may end early on size;
    // the next one then starts at the first child left out.
    page.next_offset = detail::next_offset(query.offset, page.records.size(), page.total);
    return page;
}

}  // namespace quillmere::saved
