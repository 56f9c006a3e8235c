// The command-line parser: every refusal message, the help and version
// requests, and what the options set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/cli.h"

namespace quillmere::cli {
namespace {

using Args = std::vector<std::string>;

// Taking a vector lets each test write its command line as a braced list of words. The qualified
// call in the body reaches the real parser; an unqualified one would call this wrapper again.
Result<args::Invocation, args::ArgumentError> parse(const Args& a) { return args::parse(a); }

// For command lines that must be accepted. A refusal is recorded with its message as a non-fatal
// failure and a default Invocation is returned, so the caller carries on and its own field checks
// may fail too. The fatal ASSERT form cannot be used here because it needs a function returning
// void. The error is read only when the result is not ok.
args::Invocation parsed(const Args& a) {
    auto r = parse(a);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::move(r).value() : args::Invocation{};
}

// One refused command line and the whole message it must give; the text is compared for equality,
// so any change of wording in the parser needs a change here.
struct Refusal {
    Args args;
    std::string message;
};

// Many rows hold more than one fault and so pin which one is reported. A second --limit followed
// by --x is a repeated option, not a missing value; `scan s --limit 5 --descending` names
// --descending although --limit comes first; and --help does not excuse an option that the command
// does not take. Reordering checks in the parser can therefore break rows whose messages are
// unchanged.
TEST(CliArgs, RefusalsCarryTheirExactMessage) {
    const std::string id = "--scan-id=abc";
    // The options a command that writes a new revision needs, all valid, so that rows built on
    // them get past the saved-revision checks and reach the command's own requirement, such as
    // --decision for correct.
    const Args revision = {"--output", "o", id, "--revision", "1", "--record-index", "1"};
    // The base is taken by value and extended, so the command and source stay in front and the
    // shared list is left untouched for the next row.
    auto with = [](Args base, const Args& more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // Numeric rows sit just outside a limit: 4294967296 is 2^32, and 17592186044416 MiB is 2^44 *
    // 2^20 = 2^64 bytes, one more than 64 bits can hold. An offset of 2^63 does parse as a number
    // and is refused only by the later range check. Columns in JSON messages count the quotes put
    // around a bare word: `Files` is 5 letters plus 2 quotes, hence column 7. The 4097 spaces are
    // refused for size before being read as JSON.
    const std::vector<Refusal> cases = {
        // Reading the words.
        {{"scan", "a", "b"}, "Only one source is accepted"},
        {{std::string("\xff")}, "Command must be UTF-8"},
        {{"--", "--help"}, "Unknown command: --help"},
        {{"scan", "--bogus"}, "--bogus: Unknown option: --bogus"},
        {{"scan", "--bogus=1"}, "--bogus does not take a value"},
        {{"query", "s", "--brief=yes"}, "--brief does not take a value"},
        {{"query", "s", "--limit", "5", "--limit", "--x"}, "Repeated option: --limit"},
        {{"query", "s", "--limit"}, "--limit: --limit requires a value"},
        {{"query", "s", "--search", "--brief"}, "--search: --search requires a value"},
        {{"query", "s", "--search", std::string("\xff")}, "--search: --search requires UTF-8 text"},
        // Numbers.
        {{"query", "s", "--limit="}, "--limit: cannot parse integer from empty string"},
        {{"query", "s", "--limit", "1x"}, "--limit: invalid digit found in string"},
        {{"query", "s", "--limit", "-1"}, "--limit: invalid digit found in string"},
        {{"query", "s", "--limit", "+"}, "--limit: invalid digit found in string"},
        {{"query", "s", "--limit", "4294967296"}, "--limit: number too large to fit in target type"},
        {{"details", "s", "--record-index", "-9223372036854775809"},
         "--record-index: number too small to fit in target type"},
        {{"scan", "s", "--slides-per-page", "256"}, "--slides-per-page: number too large to fit in target type"},
        {{"scan", "s", "--memory-mib", "0"}, "--memory-mib: Invalid memory budget"},
        {{"scan", "s", "--memory-mib", "17592186044416"}, "--memory-mib: Invalid memory budget"},
        {{"query", "s", "--sort", "pdfPages"}, "--sort: Unknown sort"},
        {{"query", "s", "--scope", "Files"},
         "--scope: unknown variant `Files`, expected one of `all`, `files`, `review`, `notCounted`, `coverage`, "
         "`unscannedFolders` at line 1 column 7"},
        {{"correct", "s", "--decision", std::string(4097, ' ')}, "--decision: The correction exceeds 4 KiB"},
        // JSON values are read into their records: a wrong shape is an argument error.
        {{"correct", "s", "--decision", "null"},
         "--decision: invalid type: null, expected internally tagged enum Correction at line 1 column 4"},
        {{"correct", "s", "--decision", R"({"kind":"assigned"})"}, "--decision: missing field `pages` at line 1 column 19"},
        {{"folders", "s", "--location", R"({"path":"a","archive":[]})"},
         "--location: unknown field `archive`, expected `path` or `archives` at line 1 column 21"},
        {{"query", "s", "--duplicate", R"({"contentSha256":"ab"})"},
         "--duplicate: missing field `sizeBytes` at line 1 column 22"},
        {{"details", "s", "--section", "sheets"},
         "--section: unknown variant `sheets`, expected one of `worksheets`, `chartsheets`, `diagnostics` at line 1 "
         "column 8"},
        {{"scan", "s", "--text-profile", "{}"}, "--text-profile: missing field `version` at line 1 column 2"},
        // Checks after the last word, in their order.
        {{"-V", "inspect"}, "Use --version alone or with --json"},
        {{"--version", "--progress"}, "Use --version alone or with --json"},
        {{"--progress"}, "Missing command"},
        {{"bogus"}, "Unknown command: bogus"},
        {{"scan", "--help", "--limit", "5"}, "--limit does not apply to scan"},
        {{"scan", "s", "--limit", "5", "--descending"}, "--descending does not apply to scan"},
        {{"help", "scan", "s"}, "Use help COMMAND"},
        {{"scan", "--output", "o"}, "Missing source"},
        {{"scan", "", "--output", "o"}, "Source and output paths must not be empty"},
        {{"scan", "s", "--output="}, "Source and output paths must not be empty"},
        {{"version", "s"}, "This command takes no source"},
        {{"capabilities", "s"}, "This command takes no source"},
        {{"scan", "s"}, "Missing --output"},
        {{"query", "s", "--limit", "0"}, "Page limit must be 1..1000 and offset must fit i64"},
        {{"query", "s", "--limit", "1001"}, "Page limit must be 1..1000 and offset must fit i64"},
        {{"query", "s", "--offset", "9223372036854775808"}, "Page limit must be 1..1000 and offset must fit i64"},
        {{"details", "s"}, "Use --record-index from query (a positive signed 64-bit integer)"},
        {{"undo", "s", "--output", "o", id, "--revision", "1", "--record-index", "0"},
         "Use --record-index from query (a positive signed 64-bit integer)"},
        {{"undo", "s", "--output", "o", "--revision", "1", "--record-index", "1"},
         "Saved revisions require --scan-id and --revision from inspect"},
        {{"undo", "s", "--output", "o", "--scan-id", std::string(257, 'a'), "--revision", "1", "--record-index", "1"},
         "Saved revisions require --scan-id and --revision from inspect"},
        {{"undo", "s", "--output", "o", "--scan-id", "a\tb", "--revision", "1", "--record-index", "1"},
         "Saved revisions require --scan-id and --revision from inspect"},
        {{"undo", "s", "--output", "o", "--scan-id", " \xe3\x80\x80 ", "--revision", "1", "--record-index", "1"},
         "Saved revisions require --scan-id and --revision from inspect"},
        {with({"correct", "s"}, revision), "correct requires --decision JSON"},
        {with({"retry", "s"}, revision), "retry requires --source-folder"},
        {with({"retry", "s", "--source-folder", "f", "--password-stdin", "--control-stdin"}, revision),
         "--password-stdin cannot combine with --control-stdin or --cancel-after-ms"},
        {{"folders", "s", "--folder", "a", "--location", "{}"}, "Use either --folder or --location"},
        {{"query", "s", "--sort", "path", "--sort-path"}, "Use either --sort or --sort-path"},
        {{"scan", "s", "--output", "o", "--concurrency", "17"}, "Concurrency must be 1..16"},
        {{"scan", "s", "--output", "o", "--slides-per-page", "5"},
         "Use presentation profile 1 with 1/2/3/4/6/9 slides per page; notes need one slide per page"},
        {{"scan", "s", "--output", "o", "--word-profile", R"({"version":2,"mode":"legacyBodyEstimate"})"},
         "Use Word profile 1"},
        {{"scan", "s", "--output", "o", "--extension-profile",
          R"({"version":1,"rules":[{"extension":"a","handling":{"kind":"onePage"}},)"
          R"({"extension":"A","handling":{"kind":"uncounted"}}]})"},
         "Each extension may have one rule"},
    };
    for (const Refusal& c : cases) {
        auto r = parse(c.args);
        // Fatal, because the next line reads the error, which exists only on a refusal. The
        // expected message is printed to identify the row that was wrongly accepted.
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
}

// Help is accepted without the source or output that the command would otherwise need. An empty
// command line counts as a request for general help, and so does `help help`, which leaves the
// command empty.
TEST(CliArgs, HelpAndVersionRequests) {
    struct Case {
        Args args;
        std::string command;
        // The rows below give these flags in this order. The version flag marks the option, not
        // the command: `--version` sets both the command name and the flag, while `version` sets
        // the name alone.
        bool help, json, version;
    };
    const std::vector<Case> cases = {
        {{}, "", true, false, false},
        {{"-h"}, "", true, false, false},
        {{"--json"}, "", true, true, false},
        {{"help", "help"}, "", true, false, false},
        {{"help", "scan"}, "scan", true, false, false},
        {{"scan", "--help"}, "scan", true, false, false},
        {{"scan", "src", "-h"}, "scan", true, false, false},
        {{"help", "scan", "--json"}, "scan", true, true, false},
        {{"--version"}, "version", false, false, true},
        {{"-V", "--json"}, "version", false, true, true},
        {{"version", "--json"}, "version", false, true, false},
    };
    for (const Case& c : cases) {
        const args::Invocation inv = parsed(c.args);
        EXPECT_EQ(inv.command, c.command);
        EXPECT_EQ(inv.help, c.help);
        EXPECT_EQ(inv.json, c.json);
        EXPECT_EQ(inv.version, c.version);
    }
}

TEST(CliArgs, ValuesReachTheirFields) {
    // Covers both ways of giving a value, `--limit=7` and two separate words. A leading plus is
    // allowed in a number, a repeated --type adds to a list instead of being refused, and --search
    // takes `-x` as its text although the word starts with a dash.
    const args::Invocation q = parsed({"query", "s", "--limit=7", "--offset", "+9223372036854775807", "--type", "pdf",
                                       "--type", "docx", "--outcome", "ok", "--search", "-x", "--sort", "pages",
                                       "--scope", "unscannedFolders", "--descending", "--brief", "--duplicate",
                                       R"({"contentSha256":"AB","sizeBytes":7})", "--cancel-after-ms", "1500"});
    // One --limit fills both the query and the detail request, so the two must be kept in step.
    EXPECT_EQ(q.query.limit, 7u);
    EXPECT_EQ(q.detail.limit, 7u);
    EXPECT_EQ(q.query.offset, 9223372036854775807u);
    EXPECT_EQ(q.query.kinds, (std::vector<std::string>{"pdf", "docx"}));
    EXPECT_EQ(q.query.outcomes, (std::vector<std::string>{"ok"}));
    EXPECT_EQ(q.query.search, "-x");
    // The word on the command line is `pages`; the spelling `pdfPages` is refused in the table of
    // refusals above.
    EXPECT_EQ(q.query.sort, saved::Sort::PdfPages);
    EXPECT_EQ(q.query.scope, saved::RecordScope::UnscannedFolders);
    EXPECT_TRUE(q.query.descending);
    // --brief works by switching details off, so the field is the opposite of the option.
    EXPECT_FALSE(q.query.include_details);
    // Shapes are read at parse time; the identity's own checks belong to the query.
    ASSERT_TRUE(q.query.duplicate);
    // The letters keep their case here, unlike file extensions in an extension profile, which are
    // lowercased. The fatal check before this guards the dereference.
    EXPECT_EQ(q.query.duplicate->content_sha256, "AB");
    EXPECT_EQ(q.query.duplicate->size_bytes, 7u);
    // Milliseconds are split into whole seconds and nanoseconds: 1500 becomes 1 s and 500,000,000
    // ns.
    EXPECT_EQ(q.controls.cancel_after, (control::Duration{1, 500000000}));

    const args::Invocation e = parsed({"export", "s", "--output", "r", "--sort-path", "--progress", "--jsonl"});
    // --sort-path has two effects, its own flag and the sort key, which is why it cannot be
    // combined with --sort.
    EXPECT_TRUE(e.path_order);
    EXPECT_EQ(e.query.sort, saved::Sort::Path);
    EXPECT_TRUE(e.controls.progress);

    const args::Invocation d = parsed({"details", "s", "--record-index", "9223372036854775807", "--section",
                                       "diagnostics", "--offset", "3"});
    // The largest index that a positive signed 64-bit integer allows is still accepted.
    EXPECT_EQ(d.detail.record_index, INT64_MAX);
    EXPECT_EQ(d.detail.section, saved::details::DetailSection::Diagnostics);
    EXPECT_EQ(d.detail.offset, 3u);

    // A separator keeps a dash-led word positional; raw bytes stay raw.
    const args::Invocation s = parsed({"scan", "--output", std::string("o\xfe"), "--", "-src"});
    EXPECT_EQ(s.source, "-src");
    EXPECT_EQ(s.output, std::string("o\xfe"));
    // The byte 0xff is not valid UTF-8. It is refused as a command or as search text, but a path
    // must pass through unchanged.
    const args::Invocation raw = parsed({"scan", std::string("\xff"), "--output", "o"});
    EXPECT_EQ(raw.source, std::string("\xff"));

    // A decision of exactly 4 KiB is read as JSON (and refused by the reader).
    std::string decision = R"({"kind":"reviewed"})";
    // Pads the object with trailing spaces, which JSON permits, to 4096 bytes. The limit is
    // inclusive: this length passes, and 4097 is refused in the table above.
    decision.resize(4096, ' ');
    // The remaining options are there because the whole command line has to be accepted. Revision
    // 0 is valid, whereas a record index of 0 is not.
    EXPECT_TRUE(parse({"correct", "s", "--decision", decision, "--output", "o", "--scan-id", "x", "--revision", "0",
                       "--record-index", "1"})
                    .ok());
    // An unclosed object, also 4096 bytes long. The refusal has to come from the JSON reader and
    // not from the size check, so the message must name the option without mentioning 4 KiB.
    auto bad = parse({"correct", "s", "--decision", "{" + std::string(4095, ' ')});
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find("--decision: "), std::string::npos);
    EXPECT_EQ(bad.error().message.find("4 KiB"), std::string::npos);
}

TEST(CliArgs, ScanOptionsAreAppliedAndNormalised) {
    // The memory value is the largest accepted, one below the refused 2^44. One slide per page is
    // given because notes pages are refused with any other layout.
    const args::Invocation inv = parsed(
        {"scan", "s", "--output", "o", "--memory-mib", "17592186044415", "--timeout-ms", "0", "--hash-timeout-ms",
         "1001", "--zip-timeout-ms", "250", "--concurrency", "16", "--duplicates", "--skip-zip",
         "--include-cloud-only", "--include-hidden-slides", "--slides-per-page", "1", "--notes-pages",
         "--text-profile",
         R"({"version":1,"paperWidthPoints":612,"paperHeightPoints":792,"marginPoints":36,"fontSizePoints":12,)"
         R"("lineSpacingPercent":100,"tabWidth":8,"wrap":false})",
         "--image-profile", R"({"version":1,"stillImages":"uncounted"})", "--extension-profile",
         R"({"version":1,"rules":[{"extension":"ZZ","handling":{"kind":"onePage"}},)"
         R"({"extension":"aa","handling":{"kind":"uncounted"}}]})",
         "--control-stdin", "--progress"});
    const scan::ScanOptions& o = inv.scan_options;
    // (2^44 - 1) * 2^20 is 2^64 - 1048576, which just fits; the ull suffix keeps the
    // multiplication in unsigned 64-bit arithmetic.
    EXPECT_EQ(o.memory_budget_bytes, 17592186044415ull * 1048576);
    EXPECT_EQ(o.file_timeout, (control::Duration{0, 0}));
    // 1001 ms gives 1 s and a remainder of 1 ms, or 1,000,000 ns.
    EXPECT_EQ(o.hash_timeout, (control::Duration{1, 1000000}));
    EXPECT_EQ(o.zip_timeout, (control::Duration{0, 250000000}));
    EXPECT_EQ(o.concurrency, 16u);
    EXPECT_TRUE(o.duplicates && o.skip_zip && o.include_cloud_only);
    EXPECT_TRUE(o.presentation_profile.include_hidden && o.presentation_profile.notes_pages);
    EXPECT_EQ(o.text_profile.margin_points, 36u);
    EXPECT_FALSE(o.text_profile.wrap);
    EXPECT_EQ(o.image_profile.still_images, pages::StillImagePolicy::Uncounted);
    ASSERT_EQ(o.extension_profile.rules.size(), 2u);
    // Rules come out lowercased and sorted by extension: ZZ then aa was given, aa then zz is
    // stored. Ignoring case is also why `a` and `A` clash as duplicates.
    EXPECT_EQ(o.extension_profile.rules[0].extension, "aa");
    EXPECT_EQ(o.extension_profile.rules[1].extension, "zz");
    EXPECT_TRUE(inv.controls.control_stdin && inv.controls.progress);
    EXPECT_FALSE(inv.controls.cancel_after);
}

TEST(CliArgs, CommandTable) {
    // Adding or removing a command means updating this count. It is fatal because front() and
    // back() below need a table that is not empty.
    ASSERT_EQ(args::commands().size(), 17u);
    EXPECT_EQ(args::commands().front().name, "scan");
    EXPECT_EQ(args::commands().back().name, "version");
    EXPECT_EQ(args::find_command("retry")->description, "Recount a saved file into a new revision");
    EXPECT_EQ(args::options("scan").size(), 25u);
    // An unknown command name still gets a list of two options, not an empty one.
    EXPECT_EQ(args::options("nothing").size(), 2u);
    EXPECT_EQ(args::value_name("--sort"), "completion|path|name|type|size|outcome|pages|cells|modified");
    EXPECT_EQ(args::value_name("--brief"), std::nullopt);
    // An unknown option gives the same answer as a flag without a value, so nullopt alone does not
    // show that an option exists.
    EXPECT_EQ(args::value_name("--nothing"), std::nullopt);
    EXPECT_FALSE(args::needs_source("schema"));
    EXPECT_TRUE(args::needs_source("anything"));
    // Every option a command lists is one the parser knows.
    for (const args::Command& c : args::commands()) {
        for (std::string_view o : args::options(c.name)) {
            // --help keeps a missing source or output from being the complaint. `=1` is added only
            // where a value is expected, since a flag given one would be refused for that instead.
            auto r = parse({std::string(c.name), "--help", std::string(o) + (args::value_name(o) ? "=1" : "")});
            if (!r.ok()) {
                // Other refusals are tolerated, because 1 is not a valid value everywhere;
                // --sort=1, for example, names no sort. Only an option the parser does not
                // recognise fails the test.
                EXPECT_EQ(r.error().message.find("Unknown option"), std::string::npos) << r.error().message;
            }
        }
    }
}

// The decision falls at the line end. One carriage return before the newline is dropped, a second
// one is not, and case and trailing spaces count. An overlong line never cancels, even when it
// begins with the word, and it must not spoil the line after it.
TEST(CliControlLine, OnlyAnExactCancelLineCancels) {
    struct Case {
        std::string input;
        bool cancels;
    };
    const std::vector<Case> cases = {
        {"cancel\n", true},
        {"cancel\r\n", true},
        {"noise\ncancel\n", true},
        {"cancel", false},  // no line end yet
        {"cancel \n", false},
        {"Cancel\n", false},
        {"cancellation\n", false},
        {"cancel\r\r\n", false},
        {"cancel" + std::string(5000, 'x') + "\n", false},
        {std::string(5000, 'x') + "\ncancel\n", true},
    };
    for (const Case& c : cases) {
        // A new object for each row, so an unfinished line such as `cancel` without its newline
        // cannot run into the next input.
        ControlLine line;
        bool cancelled = false;
        // Bytes go in one at a time, as from a stream. Once a cancel is seen, the short circuit
        // stops feeding, so the result stays true.
        for (char b : c.input) cancelled = cancelled || line.feed(b);
        EXPECT_EQ(cancelled, c.cancels) << c.input.substr(0, 20);
    }
}

}  // namespace
}  // namespace quillmere::cli
