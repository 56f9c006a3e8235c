/*
 * Lists the groups of files that share a fingerprint and a size, one page at a time.
 * Reader::duplicate_groups first calls index_duplicates, which builds a temporary table and its
 * index on the connection if they are not there yet, then counts the groups and reads the
 * requested ones from that table. Later calls on the same connection find both in place.
 * DuplicateIdentity names one group in JSON, and its validate is a separate step after reading.
 */
#include "saved/duplicate_groups.h"

#include "saved/paging.h"
#include "saved/query.h"
#include "saved/walk.h"

namespace quillmere::saved::duplicates {

// An empty text fails on its length. Either case is accepted and left as given, whereas the hashes
// in the derived table are lower case.
Result<void> DuplicateIdentity::validate() const {
    bool hex = content_sha256.size() == 64;
    for (char c : content_sha256)
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!hex || size_bytes > kMaxOffset) return err(invalid(std::string(kInvalidIdentity)));
    return {};
}

json::Outcome DuplicateIdentity::read_json(json::Reader in, DuplicateIdentity& out) {
    return in.record("DuplicateIdentity")
        .field("contentSha256", out.content_sha256)
        .field("sizeBytes", out.size_bytes)
        .read();
}

void DuplicateIdentity::write_json(json::Writer& w) const {
    w.begin_object().member("contentSha256", content_sha256).member("sizeBytes", size_bytes).end_object();
}

Result<DuplicateIdentity> DuplicateIdentity::from_json_text(std::string_view text) {
    return saved::detail::read_text<DuplicateIdentity>(text);
}

void DuplicatePage::write_json(json::Writer& w) const {
    w.begin_object().member("status", status).member("total", total).member("nextOffset", next_offset);
    w.key("records").begin_array();
    for (const auto& g : records) {
        w.begin_object()
            .member("contentSha256", g.content_sha256)
            .member("sizeBytes", g.size_bytes)
            .member("files", g.files)
            .end_object();
    }
    w.end_array().end_object();
}

std::string DuplicatePage::to_json_text() const { return json::to_text(*this); }
json::Value DuplicatePage::to_json_value() const { return json::to_value(*this); }

}  // namespace quillmere::saved::duplicates

namespace quillmere::saved {

namespace {

using detail::db;

// Both length tests are needed: length() on text counts characters up to the first NUL, while the
// BLOB form counts bytes, so 64 digits followed by a NUL and more text pass the first and fail the
// second. The GLOB pattern finds a character outside 0-9 and a-f, and NOT drops such rows. Folding
// to lower case puts files whose digits differ only in case into one group.
std::string duplicates_table_sql() {
    return "CREATE TEMP TABLE quillmere_read_duplicates AS SELECT seq,size,lower(json_extract(payload,'$.contentSha256')) AS "
           "hash FROM main.records WHERE " +
           std::string(predicate::kFile) +
           " AND outcome='ok' AND size IS NOT NULL AND size>=0"
           " AND json_type(payload,'$.contentSha256')='text'"
           " AND length(json_extract(payload,'$.contentSha256'))=64"
           " AND length(CAST(json_extract(payload,'$.contentSha256') AS BLOB))=64"
           " AND lower(json_extract(payload,'$.contentSha256')) NOT GLOB '*[^0-9a-f]*';";
}

}  // namespace

Result<void> Reader::index_duplicates() {
    QM_TRY_VOID(index_query(Query{}));
    std::string batch;
    // Table and index are looked up separately, so a connection that has only the table gets just
    // the index. The table comes first in the batch because the index is built on it.
    QM_TRY(bool built, detail::temp_has(connection, "table", "quillmere_read_duplicates"));
    if (!built) batch = duplicates_table_sql();
    QM_TRY(bool indexed, detail::temp_has(connection, "index", "quillmere_read_duplicate_hash"));
    if (!indexed) batch += "CREATE INDEX quillmere_read_duplicate_hash ON quillmere_read_duplicates(hash,size,seq);";
    if (!batch.empty()) QM_TRY_VOID(detail::temp_exec(connection, batch));
    return export_::checkpoint(control);
}

Result<duplicates::DuplicatePage> Reader::duplicate_groups(std::uint64_t offset, std::uint32_t limit) {
    QM_TRY_VOID(export_::checkpoint(control));
    if (limit < 1 || limit > kMaxPageLimit || offset > kMaxOffset)
        return err(invalid(std::string(duplicates::kInvalidPage)));
    QM_TRY_VOID(index_duplicates());
    duplicates::DuplicatePage page;
    {
        // Counts groups, not files: three files of one identity, two of another and a single one
        // give 2, since HAVING drops the single file.
        QM_TRY(std::int64_t total,
               db(connection.query_int64("SELECT count(*) FROM (SELECT 1 FROM temp.quillmere_read_duplicates GROUP BY "
                                         "hash,size HAVING count(*)>1)")));
        page.total = static_cast<std::uint64_t>(total);
    }
    // Grouping and HAVING match the count above, so total and pages agree. Each pair of hash and
    // size occurs once in the result, so the order has no ties and offsets stay steady.
    QM_TRY(sqlite::Statement st, db(connection.prepare("SELECT hash,size,count(*) FROM temp.quillmere_read_duplicates GROUP BY "
                                                       "hash,size HAVING count(*)>1 ORDER BY hash,size LIMIT ?1 OFFSET ?2")));
    QM_TRY_VOID(db(st.bind_int64(1, limit)));
    QM_TRY_VOID(db(st.bind_int64(2, static_cast<std::int64_t>(offset))));
    QM_TRY_VOID(detail::read_page(*this, st, detail::Payloads::Plain, [&](detail::PageBytes&) -> Result<bool> {
        ::quillmere::duplicates::DuplicateGroup g;
        g.content_sha256 = std::string(st.column_text(0));
        QM_TRY(g.size_bytes, detail::count_column(st, 1));
        QM_TRY(g.files, detail::count_column(st, 2));
        page.records.push_back(std::move(g));
        return true;
    }));

    const json::Value* dup = info.summary ? info.summary->get("duplicates") : nullptr;
    const json::Value* status = dup ? dup->get("status") : nullptr;
    const std::string* text = status ? status->as_string() : nullptr;
    // A recorded text outside these three is treated like a missing one: it can still end as
    // "notRequested", otherwise status stays empty.
    if (text && (*text == "complete" || *text == "partial" || *text == "notRequested")) page.status = *text;
    else if (info.duplicate_check_requested == false) page.status = "notRequested";

    page.next_offset = detail::next_offset(offset, page.records.size(), page.total);
    return page;
}

}  // namespace quillmere::saved
