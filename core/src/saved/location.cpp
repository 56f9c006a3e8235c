/*
 * Works out where a saved record lies and decodes its archive provenance. Reader::file_location
 * pulls the needed payload members with one query, checks their types, chooses the root, then the
 * path style, and has relative_to_root cut the root from the path. That order matters: a style
 * that is not recorded is derived from the root, and the cut needs both. Both archive readers go
 * through `bounded`, so a record in memory and a stored row meet the same limits.
 */
#include "saved/location.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/paths.h"
#include "saved/walk.h"

namespace quillmere::saved {

namespace location {

namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void slashes(std::string& text) {
    for (char& c : text)
        if (c == '\\') c = '/';
}

// The column order is fixed by the indexes 0 to 4 in Reader::file_location. json_extract returns a
// JSON object as its text, so the archive arrives ready for read_archive_text, and a missing
// member or JSON null becomes SQL NULL.
constexpr std::string_view kLocationQuery =
    "SELECT json_extract(payload,'$.recordType'),json_extract(payload,'$.kind'),"
    "json_extract(payload,'$.relativePath'),json_extract(payload,'$.archive'),"
    "json_extract(payload,'$.retrySourceRoot') FROM records WHERE seq=?1";

// The database layer's error for a column of the wrong type.
Error column_type_error(const sqlite::Statement& st, int column) {
    // Indexed by SQLite's type codes, 1 for integer to 5 for null, so slot 0 is a filler. A record
    // without relativePath reports type Null at index 2.
    static constexpr std::string_view kTypes[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    const int type = sqlite3_column_type(st.handle(), column);
    const char* name = sqlite3_column_name(st.handle(), column);
    return from_db(sqlite::Error{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                              type >= 1 && type <= 5 ? kTypes[type] : "Unknown",
                                                              column, name ? name : "")});
}

Result<std::string> text_column(const sqlite::Statement& st, int column) {
    // The type is tested first because SQLite would otherwise convert, passing the number 5 off as
    // the text "5".
    if (sqlite3_column_type(st.handle(), column) != SQLITE_TEXT) return err(column_type_error(st, column));
    return std::string(st.column_text(column));
}

Result<std::optional<std::string>> optional_text_column(const sqlite::Statement& st, int column) {
    if (st.is_null(column)) return std::optional<std::string>{};
    QM_TRY(std::string text, text_column(st, column));
    return std::optional<std::string>{std::move(text)};
}

// A member that is absent, null or text.
Result<void> optional_text(const json::Value& record, std::string_view key) {
    const json::Value* v = record.get(key);
    if (v && !v->is_null() && !v->is_string()) return err(invalid(std::string(kInvalidLocationRecord)));
    return {};
}

Result<LocationArchive> bounded(json::ReadResult<LocationArchive> read) {
    if (!read.ok()) return err(from_json(std::move(read).error()));
    // An archive location must name at least one member, so an empty list is refused as well as
    // one past the limit.
    if (read->entries.empty() || read->entries.size() > kMaxEntries)
        return err(invalid(std::string(kInvalidArchiveLocation)));
    return std::move(read).value();
}

}  // namespace

json::Outcome LocationArchive::read_json(json::Reader in, LocationArchive& out) {
    return in.record("LocationArchive").field("path", out.path).field("entries", out.entries).ignore_unknown().read();
}

Result<LocationArchive> read_archive_text(std::string_view text) { return bounded(json::from_text<LocationArchive>(text)); }

Result<LocationArchive> read_archive(const json::Value& archive) {
    return bounded(json::from_value<LocationArchive>(archive));
}

Result<void> check_place(const json::Value& record) {
    QM_TRY_VOID(optional_text(record, "kind"));
    QM_TRY_VOID(optional_text(record, "retrySourceRoot"));
    if (const json::Value* archive = record.get("archive"); archive && !archive->is_null()) {
        QM_TRY_VOID(read_archive(*archive));
        // The reader takes the array form too, but the report, the folder
        // totals and the entries key know a member by an archive object, and
        // every record this system writes has one.
        if (!archive->is_object()) return err(invalid(std::string(kInvalidArchiveLocation)));
    }
    return {};
}

// "\\server" and "C:\" qualify; "C:" alone does not, as a separator must follow the colon.
bool windows_root(std::string_view text) {
    if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return true;
    return text.size() >= 3 && ascii_letter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

std::string relative_to_root(std::string path, const std::optional<std::string>& root,
                             const std::optional<std::string>& style) {
    const bool windows = style && *style == "windows";
    // Done before the root is looked at, so a Windows path gets forward slashes even when nothing
    // is cut.
    if (windows) slashes(path);
    if (!root || !(root->starts_with('/') || windows_root(*root))) return path;
    std::string prefix = *root;
    if (windows) slashes(prefix);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // Exactly one closing slash keeps the match on whole folder names: root "/data" becomes
    // "/data/", which cuts "/data/a.pdf" to "a.pdf" but leaves "/data2/a.pdf" alone. Root "/" is
    // first emptied and ends as "/" again.
    prefix.push_back('/');
    if (path.size() < prefix.size()) return path;
    const std::string_view head(path.data(), prefix.size());
    // The prefix ends in "/", so the cut always falls on a character boundary.
    if (windows ? paths::equals_ignore_ascii_case(head, prefix) : head == prefix) path.erase(0, prefix.size());
    return path;
}

}  // namespace location

Result<location::SavedFileLocation> Reader::file_location(std::int64_t index) {
    using namespace location;
    QM_TRY_VOID(export_::checkpoint(control));
    auto st = connection.prepare(kLocationQuery);
    if (!st.ok()) return err(from_db(std::move(st).error()));
    if (auto bound = st->bind_int64(1, index); !bound.ok()) return err(from_db(std::move(bound).error()));
    QM_TRY_VOID(record_row(*st, index));

    SavedFileLocation loc;
    loc.seq = index;
    QM_TRY(loc.record_type, text_column(*st, 0));
    QM_TRY(loc.kind, optional_text_column(*st, 1));
    QM_TRY(loc.relative_path, text_column(*st, 2));
    QM_TRY(std::optional<std::string> archive_text, optional_text_column(*st, 3));
    QM_TRY(std::optional<std::string> retry_root, optional_text_column(*st, 4));
    if (loc.record_type != "discoveryIssue" && loc.record_type != "file")
        return err(invalid(std::string(kInvalidLocationRecord)));

    if (archive_text) {
        QM_TRY(LocationArchive archive, read_archive_text(*archive_text));
        loc.archive = std::move(archive);
    }
    // For an archive member the place on disk is that of the outermost file, so the archive's path
    // is used in place of relativePath.
    std::string path = loc.archive ? loc.archive->path : loc.relative_path;

    // The record's own root wins, then the summary's, then the one in the scan's info.
    if (retry_root) {
        loc.root = std::move(retry_root);
    } else if (const json::Value* root = info.summary ? info.summary->get("root") : nullptr; root && root->is_string()) {
        loc.root = *root->as_string();
    } else {
        loc.root = info.source;
    }
    // A recorded style wins. Otherwise the chosen root decides, and a relative or missing root
    // leaves the style unset.
    if (info.source_path_style) {
        loc.style = info.source_path_style;
    } else if (loc.root && windows_root(*loc.root)) {
        loc.style = "windows";
    } else if (loc.root && loc.root->starts_with('/')) {
        loc.style = "posix";
    }
    loc.path = relative_to_root(std::move(path), loc.root, loc.style);

    QM_TRY_VOID(export_::checkpoint(control));
    return loc;
}

namespace corrections {

Result<std::string> entries_key(const json::Value& record) {
    const json::Value* archive = record.get("archive");
    const json::Value* entries = archive ? archive->get("entries") : nullptr;
    // A record without entries gets the key "null", which differs from the "[]" of an empty list.
    if (!entries) return std::string("null");
    const json::Value::Array* list = entries->as_array();
    if (!list) return err(invalid(std::string(location::kInvalidProvenance)));
    std::string key = "[";
    for (const json::Value& entry : *list) {
        const std::string* text = entry.as_string();
        if (!text) return err(invalid(std::string(location::kInvalidEntry)));
        std::string copy = *text;
        location::slashes(copy);
        // An opening bracket alone has size 1, and even an empty entry adds two quotes, so the
        // comma is left out only before the first entry. Entries "a\b.zip" and "c.pdf" give
        // ["a/b.zip","c.pdf"].
        if (key.size() > 1) key.push_back(',');
        json::append_quoted(key, copy);
    }
    key.push_back(']');
    return key;
}

}  // namespace corrections

}  // namespace quillmere::saved
