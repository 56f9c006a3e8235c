/*
 * Pins how words are counted in UTF-8 text, which file names are eligible, and how counts add up
 * to totals. Segmentation is compared with a hand-written table and with the installed Unicode
 * data, both as byte strings. Counting takes a stop test, given here as a counting lambda or
 * through a work control, and a stop replaces the count with a status. The totals tests follow a
 * JSON record from its leaf name through eligibility to the three counters.
 */
#include "words.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control.h"
#include "base/json.h"
#include "support/installed.h"
#include "support/stops.h"

namespace quillmere {
namespace {

std::optional<scan::Status> never_stop() { return std::nullopt; }

// A failed count is recorded without ending the test, and UINT64_MAX then makes the caller's
// comparison fail too, as no table row expects it.
std::uint64_t words_of(std::string_view text) {
    auto r = words::count_with(text, never_stop);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : UINT64_MAX;
}

// Picks the length by range, then puts six bits in each continuation byte: U+00E9 gives 0xc0 | 3
// and 0x80 | 0x29, so c3 a9. Surrogates and values past U+10FFFF are not checked, so the caller
// must pass scalar values.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

TEST(WordsCount, WhatIsAWord) {
    struct Case {
        const char* text;
        std::uint64_t words;
    };
    const Case cases[] = {
        {"", 0},
        {"  ,.;!? -- ", 0},
        {"can't", 1},
        {"e-mail", 2},
        {"3.14", 1},
        {"1,000", 1},
        {"hello_world", 1},
        {"--", 0},
        {"___", 0},
        {"Hello, world!", 2},
        {"U.S.A. is 1 word, 1.5.2 too", 6},
        {"a:b a::b", 3},
        {"tab\tseparated\r\nlines\x0bhere", 4},
        {"\xc3\xa9t\xc3\xa9 na\xc3\xafve", 2},                 // été naïve
        {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80", 2},  // Привет мир
        // Han and Hiragana: one word per character; Katakana joins.
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88", 5},
        // Emoji, with a skin-tone modifier and a ZWJ sequence, are not words.
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb ok", 1},
        {"\xe2\x85\xa0 \xc2\xbd", 2},  // Roman numeral one (Nl), one half (No)
        {"ab\xff" "cd \xc3", 2},       // invalid bytes separate words
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \"\xd7\x90\"\xd7\x91", 2},  // Hebrew with a gershayim-like quote
    };
    for (const Case& c : cases) EXPECT_EQ(words_of(c.text), c.words) << '"' << c.text << '"';
}

// The Unicode word-break conformance data (Debian's unicode-data package).
// It must be of the Unicode version whose properties ICU gives: on Debian 12
// both are 15.0 (unicode-data 15.0.0, ICU 72). Any other pairing fails, as the
// comparison would prove nothing there.
TEST(WordsBoundaries, UnicodeConformance) {
    const char* path = "/usr/share/unicode/auxiliary/WordBreakTest.txt";
    ASSERT_TRUE(testing::data_file(path, "unicode-data"));
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string line;
    std::getline(in, line);
    // "# WordBreakTest-15.0.0.txt"
    const std::string want = std::string("WordBreakTest-") + U_UNICODE_VERSION;
    // The added dot ends the version number, so a wanted 15.1 cannot match a file of 15.10.
    ASSERT_NE(line.find(want + "."), std::string::npos)
        << "conformance data '" << line << "' is not of ICU's Unicode " << U_UNICODE_VERSION
        << " (Debian 12 pairs unicode-data 15.0.0 with ICU 72)";
    int cases = 0;
    while (std::getline(in, line)) {
        // Without a '#', find gives npos and the whole line is kept; a line that is all comment
        // leaves no tokens and is skipped below.
        const std::string body = line.substr(0, line.find('#'));
        std::istringstream tokens(body);
        std::string token, text;
        std::vector<std::size_t> expected;
        bool any = false;
        while (tokens >> token) {
            any = true;
            // A division sign marks a break at the current byte offset, a multiplication sign
            // marks none, and other tokens are hex code points. So "÷ 0061 × 0062 ÷" builds "ab"
            // and expects {0, 2}, both ends included.
            if (token == "\xc3\xb7") {
                expected.push_back(text.size());  // ÷
            } else if (token != "\xc3\x97") {     // ×
                append_utf8(text, static_cast<char32_t>(std::stoul(token, nullptr, 16)));
            }
        }
        if (!any) continue;
        ++cases;
        EXPECT_EQ(words::boundaries(text), expected) << line;
    }
    // Keeps a truncated or misread data file from passing with hardly any comparisons made.
    EXPECT_GT(cases, 1000);
}

// Text with content has a boundary at offset 0, but empty text does not get even that one.
TEST(WordsBoundaries, EmptyTextHasNone) { EXPECT_TRUE(words::boundaries("").empty()); }

// The stop test runs at the 1st, 4097th, ... word and after the last segment.
TEST(WordsCount, PollsAtEvery4096thWordAndAtTheEnd) {
    auto text_of = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "w ";
        return s;
    };
    struct Case {
        int words;
        int checks;
    };
    // The expected checks are the words divided by 4096, rounded up, plus one for the end: 4097
    // words give 2 + 1 = 3.
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{4096, 2}, Case{4097, 3}, Case{8193, 4}}) {
        int checks = 0;
        auto r = words::count_with(text_of(c.words), [&] {
            ++checks;
            return std::optional<scan::Status>();
        });
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, static_cast<std::uint64_t>(c.words));
        EXPECT_EQ(checks, c.checks) << c.words << " words";
    }
    // A stop at the second test (the 4097th word) gives the status, no count.
    int checks = 0;
    auto r = words::count_with(text_of(5000), [&]() -> std::optional<scan::Status> {
        return ++checks == 2 ? std::optional(scan::Status::Timeout) : std::nullopt;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), scan::Status::Timeout);
    // An unstopped run over 5000 words would check three times, so 2 shows that nothing is polled
    // after the stop, not even at the end.
    EXPECT_EQ(checks, 2);
}

TEST(WordsCount, StopsOfTheWorkControl) {
    {
        control::ScanControl scan("words-cancel");
        scan.cancel();
        // Even empty text reaches the check at the end, so the cancellation is still seen.
        auto r = words::count("", testing::without_deadline(scan));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), scan::Status::Cancelled);
    }
    {
        control::ScanControl scan("words-timeout");
        // The deadline equals the start time, so it has already passed at the first check.
        auto r = words::count("some words", control::WorkControl::with_deadline(scan, scan.started()));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), scan::Status::Timeout);
    }
    {
        control::ScanControl scan("words-resource");
        scan.cancel();
        // The memory failure comes after the cancel, yet it decides the status reported.
        scan.memory_failure("Memory budget exceeded");
        auto r = words::count("some words", testing::without_deadline(scan));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), scan::Status::ResourceLimit);
    }
    control::ScanControl scan("words-run");
    auto r = words::count("some words", testing::without_deadline(scan));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 2u);
}

TEST(WordsEligible, ByExtension) {
    for (const char* yes : {"NOTES.TXT", "a.Text", "report.DocX", "dir.zip/inner/readme.txt", "..txt"}) {
        EXPECT_TRUE(words::eligible(yes)) << yes;
    }
    // Only the last path component counts, and it needs something before the extension: ".txt"
    // fails while "..txt" passes. The extension must match in full, in any ASCII case.
    for (const char* no : {".txt", "notes.txt.bak", "notes.", "notes.doc", "notes", "txt", "a.txt/b", "a.t\xc3\xa9xt", ""}) {
        EXPECT_FALSE(words::eligible(no)) << no;
    }
}

TEST(WordTotals, ObserveCountsEligibleFilesOnly) {
    words::WordTotals t;
    EXPECT_EQ(t.observe("a.txt", std::nullopt), std::nullopt);
    // An ineligible file changes no counter even when it brings a count, and that is not an error.
    // An eligible file without a count raises only eligibleFiles.
    EXPECT_EQ(t.observe("b.pdf", 40), std::nullopt);
    EXPECT_EQ(t.observe("c.docx", 12), std::nullopt);
    EXPECT_EQ(t, (words::WordTotals{12, 1, 2}));
    EXPECT_EQ(t.to_json_text(), R"({"words":12,"countedFiles":1,"eligibleFiles":2})");
}

TEST(WordTotals, OverflowKeepsFileCountersAndOldWords) {
    // The first added word lands exactly on UINT64_MAX, which is still valid. The next would wrap,
    // so the error text is returned and words stays put, while both file counters go on to 3.
    words::WordTotals t{UINT64_MAX - 1, 1, 1};
    EXPECT_EQ(t.observe("a.txt", 1), std::nullopt);
    EXPECT_EQ(t.words, UINT64_MAX);
    EXPECT_EQ(t.observe("b.txt", 1), std::optional<std::string>("Word total overflow"));
    EXPECT_EQ(t, (words::WordTotals{UINT64_MAX, 3, 3}));
}

json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

// The last archive entry names the leaf, not the outer zip. An empty entries list, or one holding
// a number, falls back to relativePath; if that is no string either, the leaf is empty.
TEST(WordsLeaf, ArchiveEntryElseRelativePath) {
    struct Case {
        const char* record;
        const char* leaf;
    };
    const Case cases[] = {
        {R"({"relativePath":"a/b.zip","archive":{"path":"a/b.zip","entries":["x.zip","inner/readme.txt"]}})",
         "inner/readme.txt"},
        {R"({"relativePath":"notes.txt","archive":null})", "notes.txt"},
        {R"({"relativePath":"notes.txt","archive":{"entries":[]}})", "notes.txt"},
        {R"({"relativePath":"notes.txt","archive":{"entries":["a.txt",7]}})", "notes.txt"},
        {R"({"relativePath":42})", ""},
        {R"([1,2])", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(words::leaf(parsed(c.record)), c.leaf) << c.record;
}

TEST(WordTotals, RecordReadsWordCountOnlyAsAnInteger) {
    words::WordTotals t;
    const char* records[] = {
        R"({"relativePath":"a.zip","archive":{"entries":["inner/readme.txt"]},"wordCount":5})",
        R"({"relativePath":"b.txt"})",
        R"({"relativePath":"c.txt","wordCount":12.0})",
        R"({"relativePath":"d.txt","wordCount":"12"})",
        R"({"relativePath":"e.txt","wordCount":-1})",
        R"({"relativePath":"f.pdf","wordCount":100})",
        R"({"relativePath":"g.DOCX","wordCount":18446744073709551610})",
    };
    for (const char* r : records) ASSERT_TRUE(t.record(parsed(r)).ok()) << r;
    // Only a.zip and g.DOCX count: 5 + 18446744073709551610 is exactly UINT64_MAX. The missing,
    // fractional, string and negative counts leave their files eligible but uncounted, and f.pdf
    // is ignored, which makes six eligible.
    EXPECT_EQ(t, (words::WordTotals{UINT64_MAX, 2, 6}));
    auto overflow = t.record(parsed(R"({"relativePath":"h.txt","wordCount":1})"));
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error(), "Word total overflow");
    // The rejected h.txt still raised both file counters. The keys come out in another order here
    // than from to_json_text.
    EXPECT_EQ(json::to_string(t.to_json()),
              R"({"countedFiles":3,"eligibleFiles":7,"words":18446744073709551615})");
}

}  // namespace
}  // namespace quillmere
