// The command table and the argument parser of the command-line mode.
#include "cli/args.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "base/encoding.h"
#include "base/number.h"

namespace quillmere::cli::args {

namespace {

// ---------------------------------------------------------------- tables

constexpr Command kCommands[] = {
    {"scan", "Count a folder and save results", SourceRule::Required, true},
    {"inspect", "Read saved scan state and settings", SourceRule::Required, false},
    {"report", "Read saved totals and coverage", SourceRule::Required, false},
    {"query", "Find saved files and exceptions", SourceRule::Required, false},
    {"types", "Read saved file-type totals", SourceRule::Required, false},
    {"folders", "Browse saved folder totals", SourceRule::Required, false},
    {"details", "Read saved worksheets or diagnostics", SourceRule::Required, false},
    {"duplicates", "Read saved duplicate groups", SourceRule::Required, false},
    {"export", "Export saved CSV and JSONL", SourceRule::Required, true},
    {"recover", "Recover committed work to a new scan", SourceRule::Required, true},
    {"import", "Import a JSONL journal", SourceRule::Required, true},
    {"correct", "Save a file correction as a new revision", SourceRule::Required, true},
    {"undo", "Undo a file correction in a new revision", SourceRule::Required, true},
    {"retry", "Recount a saved file into a new revision", SourceRule::Required, true},
    {"capabilities", "Describe commands and automation rules", SourceRule::Refused, false},
    {"schema", "Read a response JSON Schema", SourceRule::Optional, false},
    {"version", "Read engine and CLI contract versions", SourceRule::Refused, false},
};

// The fallback of options(): capabilities, schema and version have no row in kOptionLists, so they
// accept just these two.
constexpr std::string_view kBase[] = {"--help", "--json"};
// finish() looks up the options given on the command line in lists like this one, so an option
// with a row in kOptions is still refused until it is listed for the command. The short forms -h
// and -V are left out because finish() skips them.
constexpr std::string_view kScanOptions[] = {
    "--help", "--json", "--output", "--progress", "--control-stdin", "--cancel-after-ms", "--memory-mib",
    "--timeout-ms", "--concurrency", "--duplicates", "--skip-zip", "--include-cloud-only",
    "--include-hidden-slides", "--slides-per-page", "--notes-pages", "--image-profile", "--text-profile",
    "--word-profile", "--delimited-profile", "--extension-profile", "--spreadsheet-profile",
    "--spreadsheet-counting-profile", "--hash-timeout-ms", "--zip-timeout-ms", "--jsonl"};
constexpr std::string_view kSummaryOptions[] = {"--help", "--json", "--control-stdin", "--cancel-after-ms"};
constexpr std::string_view kQueryOptions[] = {
    "--help", "--json", "--control-stdin", "--cancel-after-ms", "--limit", "--offset", "--folder", "--location",
    "--search", "--scope", "--type", "--outcome", "--sort", "--sort-path", "--descending", "--brief", "--duplicate"};
constexpr std::string_view kPageOptions[] = {"--help", "--json", "--control-stdin", "--cancel-after-ms", "--limit",
                                             "--offset"};
constexpr std::string_view kFolderOptions[] = {"--help", "--json", "--control-stdin", "--cancel-after-ms", "--limit",
                                               "--offset", "--folder", "--location", "--search"};
constexpr std::string_view kDetailOptions[] = {"--help", "--json", "--control-stdin", "--cancel-after-ms", "--limit",
                                               "--offset", "--record-index", "--section"};
constexpr std::string_view kExportOptions[] = {"--help", "--json", "--output", "--sort-path", "--progress",
                                               "--control-stdin", "--cancel-after-ms", "--jsonl"};
constexpr std::string_view kOutputOptions[] = {"--help", "--json", "--output"};
constexpr std::string_view kCorrectOptions[] = {"--help", "--json", "--output", "--scan-id", "--revision",
                                                "--record-index", "--decision"};
constexpr std::string_view kUndoOptions[] = {"--help", "--json", "--output", "--scan-id", "--revision",
                                             "--record-index"};
constexpr std::string_view kRetryOptions[] = {
    "--help", "--json", "--output", "--scan-id", "--revision", "--record-index", "--source-folder",
    "--password-stdin", "--progress", "--control-stdin", "--cancel-after-ms"};

// Ties a command name to its accepted options. The span points into a constexpr array of static
// storage, so it can be handed out by options() without a copy.
struct OptionList {
    std::string_view command;
    std::span<const std::string_view> options;
};
// A command added to kCommands needs a row here too if it takes more than --help and --json;
// without one, options() falls back to kBase.
constexpr OptionList kOptionLists[] = {
    {"scan", kScanOptions},       {"inspect", kSummaryOptions}, {"report", kSummaryOptions},
    {"query", kQueryOptions},     {"types", kPageOptions},      {"duplicates", kPageOptions},
    {"folders", kFolderOptions},  {"details", kDetailOptions},  {"export", kExportOptions},
    {"recover", kOutputOptions},  {"import", kOutputOptions},   {"correct", kCorrectOptions},
    {"undo", kUndoOptions},       {"retry", kRetryOptions},
};

// The sort names of --sort; pages and countMethod of the saved sorts cannot
// be chosen here.
struct SortName {
    std::string_view name;
    saved::Sort sort;
};
// The text is matched exactly. Two names differ from their enumerators: pages selects PdfPages and
// cells selects PopulatedCells. The value text of the --sort row repeats these names and has to be
// kept in step.
constexpr SortName kSortNames[] = {
    {"completion", saved::Sort::Completion}, {"path", saved::Sort::Path},
    {"name", saved::Sort::Name},             {"type", saved::Sort::Type},
    {"size", saved::Sort::Size},             {"outcome", saved::Sort::Outcome},
    {"pages", saved::Sort::PdfPages},        {"cells", saved::Sort::PopulatedCells},
    {"modified", saved::Sort::Modified},
};

// The largest MiB count whose byte count still fits 64 bits: (2^44 - 1) * 2^20 is 2^64 - 2^20,
// while 2^44 MiB would wrap round to 0.
constexpr std::uint64_t kMaxMemoryMib = (std::uint64_t{1} << 44) - 1;
constexpr std::size_t kMaxCorrectionBytes = 4096;
constexpr std::size_t kMaxScanIdBytes = 256;

bool utf8(std::string_view s) { return encoding::valid_utf8(s); }
// substr clamps the length, so a text shorter than the prefix compares unequal and needs no check
// of its own.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// ---------------------------------------------------------------- numbers

// Decimal integers: an optional sign, then digits only; the first fault found
// left to right gives the message.
Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
    return number::parse_unsigned(text, max);
}

Result<std::int64_t, std::string> parse_signed(std::string_view text) { return number::parse_signed(text); }

// Splits milliseconds into whole seconds and nanoseconds: 1500 gives 1 s and 500000000 ns. The
// remainder is at most 999, so the product stays below 10^9 and fits 32 bits.
control::Duration from_ms(std::uint64_t ms) {
    return control::Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1000000u};
}

// ---------------------------------------------------------------- JSON values

// A name read as the JSON string of an enumeration, so that an unknown name
// fails with the JSON reader's unknown-variant text.
template <class E>
Result<E, std::string> read_name(std::string_view text) {
    // The caller passes a bare word such as files; it has to become a JSON string before the JSON
    // reader can match it to an enumerator.
    std::string quoted;
    json::append_quoted(quoted, text);
    auto read = json::from_text<E>(quoted);
    if (!read) return err(read.error().to_string());
    return read.value();
}

// Reads a whole JSON text into a T and flattens the reader's error to its message, which option()
// later prefixes with the option name.
template <class T>
Result<T, std::string> read_record(std::string_view text) {
    auto read = json::from_text<T>(text);
    if (!read) return err(read.error().to_string());
    return std::move(read).value();
}

// ---------------------------------------------------------------- the parser

using Applied = Result<void, std::string>;

// The state of one parse. run() walks the words, positional() and option() fill inv, and the
// option handlers call back into raw(), text(), number(), millis() or record() to fetch their
// value. Good for one run, since run() moves inv out at the end.
class Parser {
public:
    // Holds a view only, so the caller's strings must outlive the parser.
    explicit Parser(std::span<const std::string> arguments) : args_(arguments) {}

    Result<Invocation, ArgumentError> run();

    // Value fetching for the option being applied.
    Result<std::string, std::string> raw(std::string_view name);
    // Like raw(), but a value that is not valid UTF-8 is an error. Options that hold paths in raw
    // bytes use raw() instead.
    Result<std::string, std::string> text(std::string_view name);
    template <class Fn>
    Applied number(std::string_view name, std::uint64_t max, Fn&& set);
    Applied millis(std::string_view name, control::Duration& out);
    template <class T>
    Applied record(std::string_view name, T& out);

    // Public because the handlers in kOptions are plain functions outside the class and write
    // their results straight into it.
    Invocation inv;

private:
    Result<void, ArgumentError> positional(const std::string& arg);
    Result<void, ArgumentError> option(const std::string& arg);
    Result<void, ArgumentError> finish();
    // Tells whether an option was given under exactly this spelling, which the value in inv cannot
    // show when it equals the default.
    bool seen(std::string_view name) const { return seen_.count(std::string(name)) > 0; }

    std::span<const std::string> args_;
    // Index of the next unread word. raw() advances it past a value it takes, so run() does not
    // see that value as a word of its own.
    std::size_t next_ = 0;
    // The text after '=' in the current option, set by option() and taken by raw(). An empty text
    // is still a value, distinct from none.
    std::optional<std::string> inline_;
    // Option names as typed, without any '=' part. -h and --help are separate entries, so giving
    // both is not a repeat. The sorted order also decides which inapplicable option finish()
    // reports first.
    std::set<std::string, std::less<>> seen_;
    // Set by the word help, not by --help or -h; finish() uses it to refuse a source after "help
    // COMMAND".
    bool help_word_ = false;
};

using Apply = Applied (*)(Parser& p, std::string_view name);

// One option spelling and its handler. A row without value_name is a flag, and option() refuses
// the "--name=value" form for it.
struct OptionRow {
    std::string_view name;
    std::optional<std::string_view> value_name;
    // A plain function pointer, so a handler's lambda must capture nothing and reach its target
    // through the Parser argument.
    Apply apply;
};

// Cannot fail; it returns an Applied so that a flag's row can be a single expression.
Applied flag(bool& target) {
    target = true;
    return {};
}

// Says how an option is read, not where it is allowed: handlers run before the command is checked,
// and finish() compares the names with options(command) afterwards. Range checks that span several
// fields are left to finish() as well.
const OptionRow kOptions[] = {
    {"--help", std::nullopt, [](Parser& p, std::string_view) { return flag(p.inv.help); }},
    {"-h", std::nullopt, [](Parser& p, std::string_view) { return flag(p.inv.help); }},
    {"--json", std::nullopt, [](Parser& p, std::string_view) { return flag(p.inv.json); }},
    {"--version", std::nullopt, [](Parser& p, std::string_view) { return flag(p.inv.version); }},
    {"-V", std::nullopt, [](Parser& p, std::string_view) { return flag(p.inv.version); }},
    {"--output", "PATH",
     [](Parser& p, std::string_view name) -> Applied {
         // Taken with raw(), so a path that is not UTF-8 passes through unchanged.
         QM_TRY(p.inv.output, p.raw(name));
         return {};
     }},
    {"--progress", std::nullopt, [](Parser& p, std::string_view) { return flag(p.inv.controls.progress); }},
    {"--control-stdin", std::nullopt, [](Parser& p, std::string_view) { return flag(p.inv.controls.control_stdin); }},
    {"--cancel-after-ms", "MS",
     [](Parser& p, std::string_view name) -> Applied {
         control::Duration d;
         QM_TRY_VOID(p.millis(name, d));
         // Setting the optional marks the option as given, so a delay of 0 ms still counts as
         // present.
         p.inv.controls.cancel_after = d;
         return {};
     }},
    {"--memory-mib", "N",
     [](Parser& p, std::string_view name) {
         // The full 64-bit range is let through here so that the test below, with its own message,
         // covers both 0 and values that are too large for the byte count.
         return p.number(name, UINT64_MAX, [&](std::uint64_t n) -> Applied {
             if (n < 1 || n > kMaxMemoryMib) return err(std::string(msg::kMemoryBudget));
             // Cannot overflow after the bound above; 256 MiB becomes 268435456 bytes.
             p.inv.scan_options.memory_budget_bytes = n * 1048576;
             return {};
         });
     }},
    {"--timeout-ms", "MS", [](Parser& p, std::string_view name) { return p.millis(name, p.inv.scan_options.file_timeout); }},
    {"--hash-timeout-ms", "MS",
     [](Parser& p, std::string_view name) { return p.millis(name, p.inv.scan_options.hash_timeout); }},
    {"--zip-timeout-ms", "MS",
     [](Parser& p, std::string_view name) { return p.millis(name, p.inv.scan_options.zip_timeout); }},
    {"--concurrency", "N",
     [](Parser& p, std::string_view name) {
         return p.number(name, UINT64_MAX, [&](std::uint64_t n) -> Applied {
             // Stored unchecked; for scan, check_scan_options() later limits it to 1..16.
             p.inv.scan_options.concurrency = n;
             return {};
         });
     }},
    {"--duplicates", std::nullopt, [](Parser& p, std::string_view) { return flag(p.inv.scan_options.duplicates); }},
    {"--skip-zip", std::nullopt, [](Parser& p, std::string_view) { return flag(p.inv.scan_options.skip_zip); }},
    {"--include-cloud-only", std::nullopt,
     [](Parser& p, std::string_view) { return flag(p.inv.scan_options.include_cloud_only); }},
    {"--include-hidden-slides", std::nullopt,
     [](Parser& p, std::string_view) { return flag(p.inv.scan_options.presentation_profile.include_hidden); }},
    {"--slides-per-page", "N",
     [](Parser& p, std::string_view name) {
         // The maximum of 255 is what makes the narrowing cast below lossless: 256 fails in the
         // number parser instead of becoming 0. The profile's own rules are checked at the end of
         // a scan parse.
         return p.number(name, UINT8_MAX, [&](std::uint64_t n) -> Applied {
             p.inv.scan_options.presentation_profile.slides_per_page = static_cast<std::uint8_t>(n);
             return {};
         });
     }},
    {"--notes-pages", std::nullopt,
     [](Parser& p, std::string_view) { return flag(p.inv.scan_options.presentation_profile.notes_pages); }},
    {"--text-profile", "JSON",
     [](Parser& p, std::string_view name) { return p.record(name, p.inv.scan_options.text_profile); }},
    {"--word-profile", "JSON",
     [](Parser& p, std::string_view name) { return p.record(name, p.inv.scan_options.word_profile); }},
    {"--image-profile", "JSON",
     [](Parser& p, std::string_view name) { return p.record(name, p.inv.scan_options.image_profile); }},
    {"--delimited-profile", "JSON",
     [](Parser& p, std::string_view name) { return p.record(name, p.inv.scan_options.delimited_profile); }},
    {"--spreadsheet-profile", "JSON",
     [](Parser& p, std::string_view name) { return p.record(name, p.inv.scan_options.spreadsheet_profile); }},
    {"--spreadsheet-counting-profile", "JSON",
     [](Parser& p, std::string_view name) { return p.record(name, p.inv.scan_options.spreadsheet_counting_profile); }},
    {"--extension-profile", "JSON",
     [](Parser& p, std::string_view name) { return p.record(name, p.inv.scan_options.extension_profile); }},
    {"--jsonl", std::nullopt, [](Parser&, std::string_view) -> Applied { return {}; }},
    {"--limit", "N",
     [](Parser& p, std::string_view name) {
         return p.number(name, UINT32_MAX, [&](std::uint64_t n) -> Applied {
             // Both paged queries get the same limit, because finish() tests only query.limit for
             // the range 1..1000.
             p.inv.query.limit = p.inv.detail.limit = static_cast<std::uint32_t>(n);
             return {};
         });
     }},
    {"--offset", "N",
     [](Parser& p, std::string_view name) {
         return p.number(name, UINT64_MAX, [&](std::uint64_t n) -> Applied {
             // Mirrored for the same reason as the limit: finish() tests query.offset alone
             // against the signed 64-bit maximum.
             p.inv.query.offset = p.inv.detail.offset = n;
             return {};
         });
     }},
    {"--folder", "RELATIVE_PATH",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(p.inv.query.folder, p.text(name));
         return {};
     }},
    {"--location", "JSON",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(std::string t, p.text(name));
         QM_TRY(p.inv.query.location, read_record<saved::folders::FolderLocation>(t));
         return {};
     }},
    {"--search", "TEXT",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(p.inv.query.search, p.text(name));
         return {};
     }},
    {"--scope", "all|files|review|notCounted|coverage",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(std::string t, p.text(name));
         QM_TRY(p.inv.query.scope, read_name<saved::RecordScope>(t));
         return {};
     }},
    {"--type", "TEXT",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(std::string t, p.text(name));
         // Appends, since --type may be repeated: "--type a --type b" yields both values in that
         // order. option() exempts it from the repeat check.
         p.inv.query.kinds.push_back(std::move(t));
         return {};
     }},
    {"--outcome", "TEXT",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(std::string t, p.text(name));
         // Collected like --type, with the same exemption from the repeat check.
         p.inv.query.outcomes.push_back(std::move(t));
         return {};
     }},
    {"--sort", "completion|path|name|type|size|outcome|pages|cells|modified",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(std::string t, p.text(name));
         for (const SortName& s : kSortNames) {
             if (s.name == t) {
                 p.inv.query.sort = s.sort;
                 return {};
             }
         }
         return err(std::string(msg::kUnknownSort));
     }},
    {"--sort-path", std::nullopt,
     [](Parser& p, std::string_view) -> Applied {
         // Writes the same field as --sort, so with both given the later one would win; finish()
         // refuses the pair.
         p.inv.query.sort = saved::Sort::Path;
         p.inv.path_order = true;
         return {};
     }},
    {"--descending", std::nullopt, [](Parser& p, std::string_view) { return flag(p.inv.query.descending); }},
    {"--brief", std::nullopt,
     [](Parser& p, std::string_view) -> Applied {
         // The option switches a setting off, so flag(), which can only set true, does not fit.
         p.inv.query.include_details = false;
         return {};
     }},
    {"--duplicate", "JSON",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(std::string t, p.text(name));
         QM_TRY(p.inv.query.duplicate, read_record<saved::duplicates::DuplicateIdentity>(t));
         return {};
     }},
    {"--record-index", "N",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(std::string t, p.text(name));
         // Signed, so 0 and negative numbers are read without complaint here and are turned away
         // by finish() for the commands that need an index.
         QM_TRY(std::int64_t n, parse_signed(t));
         p.inv.record_index = p.inv.detail.record_index = n;
         return {};
     }},
    {"--section", "worksheets|chartsheets|diagnostics",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(std::string t, p.text(name));
         QM_TRY(p.inv.detail.section, read_name<saved::details::DetailSection>(t));
         return {};
     }},
    {"--scan-id", "EXPECTED",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(p.inv.expected_scan_id, p.text(name));
         return {};
     }},
    {"--revision", "EXPECTED",
     [](Parser& p, std::string_view name) {
         return p.number(name, UINT64_MAX, [&](std::uint64_t n) -> Applied {
             // Any 64-bit value counts, 0 included; finish() asks only whether a revision was
             // given.
             p.inv.expected_revision = n;
             return {};
         });
     }},
    {"--decision", "JSON",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(std::string t, p.text(name));
         // Measured in bytes before the JSON is read, so an oversized text is not parsed at all.
         // Exactly 4096 bytes are accepted.
         if (t.size() > kMaxCorrectionBytes) return err(std::string(msg::kCorrectionSize));
         QM_TRY(p.inv.correction, read_record<saved::corrections::Correction>(t));
         return {};
     }},
    {"--source-folder", "PATH",
     [](Parser& p, std::string_view name) -> Applied {
         QM_TRY(p.inv.source_folder, p.raw(name));
         return {};
     }},
    {"--password-stdin", std::nullopt, [](Parser& p, std::string_view) { return flag(p.inv.password_stdin); }},
};

// Exact match including the dashes, with no abbreviations. The result points into the static
// table, or is nullptr for an unknown name.
const OptionRow* find_option(std::string_view name) {
    for (const OptionRow& row : kOptions) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// Fetches the value of the current option: the text after '=' if there is one, otherwise the next
// word. Each call consumes what it returns, so a handler must call it once.
Result<std::string, std::string> Parser::raw(std::string_view name) {
    // Tests presence, not content: "--output=" gives an empty string here, which finish() later
    // rejects as an empty path.
    if (inline_) {
        std::string v = std::move(*inline_);
        inline_.reset();
        return v;
    }
    // A next word that starts with "--" is taken for another option, so the value counts as
    // missing. The '=' form gets round this: "--search=--x" searches for --x. A single dash is
    // allowed, so "-5" can be a value, and so can a word that is not UTF-8.
    if (next_ >= args_.size() || (utf8(args_[next_]) && starts_with(args_[next_], "--"))) {
        return err(std::string(name) + std::string(msg::kRequiresValue));
    }
    return args_[next_++];
}

Result<std::string, std::string> Parser::text(std::string_view name) {
    QM_TRY(std::string v, raw(name));
    if (!utf8(v)) return err(std::string(name) + std::string(msg::kRequiresUtf8));
    return v;
}

template <class Fn>
Applied Parser::number(std::string_view name, std::uint64_t max, Fn&& set) {
    // Stops at the first failure: set runs only with a parsed number no larger than max, and may
    // still refuse it with a message of its own.
    QM_TRY(std::string t, text(name));
    QM_TRY(std::uint64_t n, parse_unsigned(t, max));
    return set(n);
}

Applied Parser::millis(std::string_view name, control::Duration& out) {
    return number(name, UINT64_MAX, [&](std::uint64_t ms) -> Applied {
        out = from_ms(ms);
        return {};
    });
}

// T is deduced from the target field, so the row's choice of profile also chooses the JSON shape
// that is accepted.
template <class T>
Applied Parser::record(std::string_view name, T& out) {
    QM_TRY(std::string t, text(name));
    QM_TRY(out, read_record<T>(t));
    return {};
}

// Fills the slots in order: first the command, then the source. Another word after those is an
// error.
Result<void, ArgumentError> Parser::positional(const std::string& arg) {
    if (inv.command.empty()) {
        // Leaves the command slot empty, so in "help scan" the next word becomes the command. Once
        // a command is set, help is an ordinary source.
        if (arg == "help") {
            inv.help = true;
            help_word_ = true;
            return {};
        }
        // Only the command must be text, as it is compared with the table and repeated in
        // messages; a source is kept as raw bytes.
        if (!utf8(arg)) return err(ArgumentError{std::string(msg::kCommandUtf8)});
        inv.command = arg;
        return {};
    }
    // An empty word fills the slot too, and finish() then reports it as an empty path instead of a
    // missing source.
    if (!inv.source) {
        inv.source = arg;
        return {};
    }
    return err(ArgumentError{std::string(msg::kOneSource)});
}

// Splits off an inline value, refuses repeats, then runs the row's handler, which may consume the
// next word through raw().
Result<void, ArgumentError> Parser::option(const std::string& arg) {
    std::string name = arg;
    inline_.reset();
    const OptionRow* row = nullptr;
    // Splits at the first '=', so the value may contain more of them: "--search=a=b" searches for
    // a=b.
    if (auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        row = find_option(name);
        // An unknown name written with '=' ends here too, with the same message as a flag that was
        // given a value.
        if (row == nullptr || !row->value_name) return err(ArgumentError{name + std::string(msg::kNoValue)});
        inline_ = arg.substr(eq + 1);
    } else {
        row = find_option(name);
    }
    // The insert comes first in the condition so that every name is recorded, including the two
    // that may repeat; finish() depends on a full set.
    if (!seen_.insert(name).second && name != "--type" && name != "--outcome") {
        return err(ArgumentError{std::string(msg::kRepeated) + name});
    }
    Applied applied = row == nullptr ? Applied(err(std::string(msg::kUnknownOption) + name)) : row->apply(*this, name);
    // Handler messages get the option name in front: "--sort=x" fails with "--sort: Unknown sort".
    if (!applied) return err(ArgumentError{name + ": " + applied.error()});
    return {};
}

// A scan id as inspect shows it: some text besides white space, at most 256
// bytes, no control characters.
bool valid_scan_id(std::string_view id) {
    // The limit counts bytes, not characters. An id of white space alone trims to nothing and is
    // refused.
    if (id.size() > kMaxScanIdBytes || encoding::trim_white_space(id).empty()) return false;
    for (std::size_t i = 0; i < id.size();) {
        // Moves i past the character it decodes, which is why the loop header has no step.
        const char32_t c = encoding::next_scalar(id, i);
        // Refuses U+0000..U+001F and U+007F..U+009F. Working on decoded characters matters: U+00C0
        // is stored as the bytes C3 80, and a byte-wise test would wrongly reject the 80.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

// Checks that need the whole line, since options may stand before the command. The first failure
// decides the message, so the order of the tests is visible to users.
Result<void, ArgumentError> Parser::finish() {
    auto fail = [](std::string message) { return err(ArgumentError{std::move(message)}); };

    if (inv.version) {
        const bool others = std::any_of(seen_.begin(), seen_.end(), [](const std::string& o) {
            return o != "-V" && o != "--version" && o != "--json";
        });
        if (!inv.command.empty() || inv.source || others) return fail(std::string(msg::kVersionAlone));
        // Turns the flag into the command, so "--version" and "version" run through the same
        // checks below.
        inv.command = "version";
    }
    // Without a command, an empty line, "help" or "--json" alone asks for the general help; any
    // other option shows that a command was forgotten.
    if (inv.command.empty()) {
        const bool others = std::any_of(seen_.begin(), seen_.end(), [](const std::string& o) {
            return o != "-h" && o != "--help" && o != "--json";
        });
        if (others) return fail(std::string(msg::kMissingCommand));
        inv.help = true;
        return {};
    }
    const Command* command = find_command(inv.command);
    if (command == nullptr) return fail(std::string(msg::kUnknownCommand) + inv.command);
    const auto accepted = options(inv.command);
    for (const std::string& o : seen_) {  // byte order
        // These spellings are in no command's list. --version gets this far only after the block
        // above has made version the command.
        if (o == "-h" || o == "-V" || o == "--version") continue;
        if (std::find(accepted.begin(), accepted.end(), o) == accepted.end()) {
            return fail(o + std::string(msg::kNotApplicable) + inv.command);
        }
    }
    // Help returns before sources, outputs and values are required, so "scan --help" works without
    // a folder. Unknown commands and options that do not apply have already failed.
    if (inv.help) {
        // "help scan folder" is refused, while "scan folder --help" is accepted.
        if (help_word_ && inv.source) return fail(std::string(msg::kHelpCommand));
        return {};
    }
    const std::string& name = inv.command;
    if (!inv.source && needs_source(name)) {
        return fail(std::string(msg::kMissingSource));
    }
    if ((inv.source && inv.source->empty()) || (inv.output && inv.output->empty())) {
        return fail(std::string(msg::kEmptyPath));
    }
    // Source rules have three cases: needs_source() covered the required one above, this covers
    // the refused one, and schema may have a source or not.
    if (inv.source && command->source == SourceRule::Refused) return fail(std::string(msg::kNoSource));
    if (command->output_required && !inv.output) return fail(std::string(msg::kMissingOutput));
    // Runs for every command, whether or not it pages, so the default limit of saved::Query must
    // itself lie within 1..1000.
    if (inv.query.limit < 1 || inv.query.limit > 1000 ||
        inv.query.offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(std::string(msg::kPage));
    }
    const bool revision = name == "correct" || name == "undo" || name == "retry";
    if ((revision || name == "details") && (!seen("--record-index") || inv.record_index < 1)) {
        return fail(std::string(msg::kRecordIndex));
    }
    // Presence is tested first because valid_scan_id() is given the dereferenced optional.
    if (revision && (!inv.expected_scan_id || !inv.expected_revision || !valid_scan_id(*inv.expected_scan_id))) {
        return fail(std::string(msg::kRevision));
    }
    if (name == "correct" && !inv.correction) return fail(std::string(msg::kDecision));
    if (name == "retry") {
        if (!inv.source_folder || inv.source_folder->empty()) return fail(std::string(msg::kSourceFolder));
        // retry accepts each of these options, but not the password together with either control;
        // a cancel delay of 0 counts as given.
        if (inv.password_stdin && (inv.controls.control_stdin || inv.controls.cancel_after)) {
            return fail(std::string(msg::kPasswordStdin));
        }
    }
    if (inv.query.folder && inv.query.location) return fail(std::string(msg::kFolderOrLocation));
    // Asks for the options themselves, because both leave their result in query.sort and the value
    // cannot tell which one set it.
    if (seen("--sort") && seen("--sort-path")) return fail(std::string(msg::kSortOrPath));
    if (name == "scan") {
        // Works on inv itself, as the check also replaces the extension profile with its
        // normalised form.
        if (auto message = check_scan_options(inv.scan_options)) return fail(std::move(*message));
    }
    return {};
}

// One pass over the words, then finish(). The first error ends the parse, so no partly filled
// Invocation is returned.
Result<Invocation, ArgumentError> Parser::run() {
    bool positional_only = false;
    while (next_ < args_.size()) {
        const std::string& arg = args_[next_++];
        // Only the first "--" is a separator; a later one is an ordinary word. After it, a source
        // may begin with a dash.
        if (!positional_only && arg == "--") {
            positional_only = true;
            continue;
        }
        // A word with a leading dash that is not UTF-8 is treated as positional, so such a path
        // can still be the source. A lone "-" counts as an option and fails as unknown.
        const bool is_option = !positional_only && !arg.empty() && arg[0] == '-' && utf8(arg);
        QM_TRY_VOID(is_option ? option(arg) : positional(arg));
    }
    QM_TRY_VOID(finish());
    return std::move(inv);
}

}  // namespace

// ---------------------------------------------------------------- public

std::span<const Command> commands() { return kCommands; }

const Command* find_command(std::string_view name) {
    for (const Command& c : kCommands) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::span<const std::string_view> options(std::string_view command) {
    for (const OptionList& list : kOptionLists) {
        if (list.command == command) return list.options;
    }
    return kBase;
}

// True for any other text, unknown names included, so finish() calls it only after the command was
// found.
bool needs_source(std::string_view command) {
    return command != "schema" && command != "version" && command != "capabilities";
}

// A flag and an unknown name both give none, so the result cannot be used to test whether an
// option exists.
std::optional<std::string_view> value_name(std::string_view option) {
    const OptionRow* row = find_option(option);
    return row ? row->value_name : std::nullopt;
}

// Changes its argument: the extension profile is normalised before the later profiles are checked,
// so it may already be replaced when a later check fails.
std::optional<std::string> check_scan_options(scan::ScanOptions& o) {
    if (o.concurrency < 1 || o.concurrency > 16) return std::string(scan::msg::kConcurrency);
    auto normalized = o.extension_profile.normalized();
    if (!normalized) return std::move(normalized).error();
    o.extension_profile = std::move(normalized).value();
    if (auto m = o.presentation_profile.validate()) return m;
    if (auto m = o.text_profile.validate()) return m;
    // The word and image profiles are checked here by version number alone, and 1 is the one
    // version accepted.
    if (o.word_profile.version != 1) return std::string(pages::kUseWordProfile1);
    if (o.image_profile.version != 1) return std::string(pages::kUseImageProfile1);
    if (auto m = o.delimited_profile.validate()) return m;
    if (auto m = o.spreadsheet_profile.validate()) return m;
    if (auto m = o.spreadsheet_counting_profile.validate()) return m;
    return std::nullopt;
}

// A new Parser for each call, so no state carries over; the result is moved out before the
// temporary ends.
Result<Invocation, ArgumentError> parse(std::span<const std::string> arguments) { return Parser(arguments).run(); }

}  // namespace quillmere::cli::args
