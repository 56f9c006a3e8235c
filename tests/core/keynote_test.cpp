// Keynote packages here are synthetic: built by tests/support/iwa_writer.
#include "keynote.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "presentation.h"
#include "presentation_outcome.h"
#include "support/iwa_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::presentation::keynote {
namespace {

using scan::Status;
using testing::key_component;
using testing::key_document;
using testing::key_metadata;
using testing::key_node;
using testing::key_reference;
using testing::key_show;
using testing::key_slide;
using testing::KeynoteDeck;
using testing::KeynotePackage;
using testing::KeyObject;
using testing::Proto;

// Keys of the parts map that the helpers below edit. The document cases change objects under the
// first and the package listing cases change object 2 under the second.
constexpr std::string_view kDocument = "Index/Document.iwa";
constexpr std::string_view kMetadata = "Index/Metadata.iwa";

// The package goes through a real file, because the reader takes a path. The temporary directory
// lives until the return value has been built, so the whole read has to happen inside this call
// and the result must not depend on the file afterwards.
xlsx::Result<pages::PageCount> read_package(const std::string& bytes, const pages::PresentationProfile& profile = {}) {
    // Declared before the read so that it is destroyed after it.
    testing::TempDir dir;
    return presentation::read(dir.write("deck.key", bytes), free_work(), profile);
}

// Folds a read into one comparable value. A failure keeps its status and message with the counts
// left empty, and a success keeps an empty message with the two counts, so one equality check
// covers all three.
Outcome run(const KeynotePackage& package) {
    // Reads with the default profile, which the cases do not vary. Page counts are therefore not
    // compared here, just slides and hidden slides.
    auto count = read_package(package.build());
    // The error branch must come first, since the lines after it dereference the result and both
    // supporting values without checking them.
    if (!count) return {count.error().status, count.error().message, {}};
    return {
        Status::Ok, "", {*count->supporting.get("slides")->as_u64(), *count->supporting.get("hiddenSlides")->as_u64()}};
}

// Expected outcomes in the same shape that run() returns. The first number is the total with
// hidden slides included, so ok(3, 1) means three slides of which one is hidden.
Outcome ok(std::uint64_t slides, std::uint64_t hidden = 0) { return {Status::Ok, "", {slides, hidden}}; }
// The failing forms leave the counts empty, as run() does for an error, so a case that
// unexpectedly yields counts cannot compare equal.
Outcome damaged(std::string_view message) { return {Status::Damaged, std::string(message), {}}; }
Outcome unsupported(std::string_view message) { return {Status::Unsupported, std::string(message), {}}; }
Outcome limited(std::string_view message) { return {Status::ResourceLimit, std::string(message), {}}; }

// The object of a part with that identifier.
KeyObject& object(KeynotePackage& package, std::string_view part, std::uint64_t identifier) {
    // Indexing the map creates an empty part when the name is new, so a caller can start a part by
    // asking for an object in it. The search is linear and returns the first match.
    for (KeyObject& o : package.parts[std::string(part)])
        if (o.identifier == identifier) return o;
    package.parts[std::string(part)].push_back({identifier, 0, "", {1}});
    // The new object has type 0 and an empty payload until the caller fills it in. The reference
    // points into the part's vector, so use it before anything else is appended to that part,
    // which may move the elements.
    return package.parts[std::string(part)].back();
}

// Replaces the whole payload of object 2, so the message passed in has to carry all the metadata a
// case needs, including the component list.
void set_metadata(KeynotePackage& package, const Proto& metadata) {
    object(package, kMetadata, 2).payload = metadata.str();
}

// A show whose tree is `nodes` (id, slide, children, hidden) under `roots`,
// each slide a valid one.
KeynotePackage tree(
    const std::vector<std::uint64_t>& roots,
    const std::vector<std::tuple<std::uint64_t, std::optional<std::uint64_t>, std::vector<std::uint64_t>, bool>>&
        nodes) {
    // Starts from a complete package so that the metadata and the document stay valid, then
    // redirects the show to the roots given.
    KeynotePackage package = KeynoteDeck{}.package();
    // The roots name nodes by identifier and those nodes are appended further down. The order does
    // not matter, because nothing is read until the package is built.
    object(package, kDocument, testing::kKeyShow).payload = key_show(roots).str();
    // Nodes are appended without looking for an existing one, while slides are looked up first.
    // Two nodes that name one slide therefore share a single slide object, which is what the
    // duplicate slide case relies on.
    for (const auto& [id, slide, children, hidden] : nodes) {
        package.parts[std::string(kDocument)].push_back({id, 4, key_node(slide, children, hidden).str(), {1}});
        // A node without a slide is a pure group, so no slide object is made for it.
        if (slide) {
            // The reference is used up before the next node is appended to the same part, which
            // could otherwise leave it dangling.
            KeyObject& s = object(package, kDocument, *slide);
            s.type = 5;
            s.payload = key_slide().str();
        }
    }
    return package;
}

// Follows one successful read through every field of the result that matters to callers: pages,
// supporting values, limitations, profile and the result's own validation.
TEST(KeynoteReader, CountsLiveSlidesWithTheirVersions) {
    KeynoteDeck deck;
    // Five slides with the second and fifth hidden, which gives slides 5, hiddenSlides 2 and
    // includedSlides 3 in the JSON below.
    deck.slides = {{}, {.hidden = true}, {}, {}, {.hidden = true}};
    KeynotePackage package = deck.package();
    // Gives three objects version lists of their own while the others keep theirs. The result must
    // hold each distinct list once, in lexicographic order: [1], [1,2], [1,2,0], [2]. A list sorts
    // before a longer one that it begins.
    object(package, kDocument, testing::kKeyFirstNode).versions = {1, 2, 0};
    object(package, kDocument, testing::kKeyFirstSlide).versions = {2};
    object(package, kDocument, testing::kKeyShow).versions = {1, 2};
    pages::PresentationProfile profile;
    // Three included slides at two per page round up to 2 pages. Counting the hidden ones as well
    // would give 3.
    profile.slides_per_page = 2;
    auto count = read_package(package.build(), profile);
    // A fatal assertion, because the lines below dereference the count.
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(count->pages, 2u);
    // Compared as text, so the key order and the exact set of keys are part of what is checked.
    // Adding a supporting value means changing this string.
    EXPECT_EQ(json::to_string(count->supporting),
              R"({"archiveVersions":[[1],[1,2],[1,2,0],[2]],"fileFormatVersion":[12,1],"format":"key",)"
              R"("hiddenSlides":2,"includedSlides":3,"parserVersion":"quillmere-keynote/1",)"
              R"("schemaVersion":"keynote-parser/12.1","slides":5})");
    // The general presentation limitation comes first and the Keynote one second, and the vector
    // comparison fixes that order.
    EXPECT_EQ(count->limitations,
              (std::vector<std::string>{std::string(kLimitation), std::string(kKeynoteLimitation)}));
    // The profile that was applied is returned in full, with the defaults for the fields the test
    // did not set.
    EXPECT_EQ(json::to_string(count->profile),
              R"({"includeHidden":false,"kind":"presentation","notesPages":false,"slidesPerPage":2,"version":1})");
    // validate() returns a value when something is wrong, so an empty return is the success here.
    EXPECT_FALSE(count->validate().has_value());
}

// Covers what must hold before the slides matter: which parts exist, how the metadata lists
// components and where their objects live. Each case makes its change to a fresh one-slide deck,
// so ok(1) means the change was accepted.
TEST(KeynoteReader, PackageRootsAndComponents) {
    // Builds a new deck on each call, so no case sees the edits of another.
    auto with = [](const std::function<void(KeynotePackage&)>& change) {
        KeynotePackage package = KeynoteDeck{.slides = {{}}}.package();
        change(package);
        return package;
    };
    // Swaps in a metadata payload that lists exactly these components and leaves the parts
    // themselves alone. This lets a case declare something that the package does not contain.
    auto metadata = [&](std::vector<Proto> components) {
        return with([=](KeynotePackage& p) { set_metadata(p, key_metadata(components)); });
    };
    // The valid entry for the document, with component identifier 1. Cases that add a field copy
    // it first, so this one stays unchanged for the rest of the table.
    const Proto document = key_component(1, "Document");
    struct Case {
        const char* name;
        KeynotePackage package;
        Outcome expected;
    };
    // Neighbouring cases often differ in one detail that decides the outcome. Field 10 set to 1 is
    // unsupported but set to 0 is accepted, and field 14 is accepted when present but empty. Keep
    // such pairs together when changing a rule.
    const Case cases[] = {
        {"metadata listing itself", metadata({key_component(2, "Metadata"), document}), ok(1)},
        {"metadata under another locator", metadata({key_component(2, "Meta"), document}), damaged(kLocatorMismatch)},
        {"no document, a legacy index", with([](KeynotePackage& p) {
             // Removes the whole part. With the legacy index beside it the result is unsupported,
             // while the same removal without that entry, in the case named "no document", is
             // damaged.
             p.parts.erase(std::string(kDocument));
             p.other_entries["index.apxl"] = "<key/>";
         }),
         unsupported(kLegacy)},
        {"no metadata, a nested index", with([](KeynotePackage& p) {
             // The metadata part is gone instead of the document, and a nested archive takes the
             // place of the legacy index. The outcome is the same unsupported status and message.
             p.parts.erase(std::string(kMetadata));
             p.other_entries["Index.zip"] = "PK";
         }),
         unsupported(kLegacy)},
        {"no document", with([](KeynotePackage& p) { p.parts.erase(std::string(kDocument)); }), damaged(kRootsMissing)},
        {"one locator, two identifiers", metadata({document, key_component(3, "Document")}),
         damaged(kDuplicateComponent)},
        {"one identifier twice", metadata({document, key_component(1, "Other")}), damaged(kDuplicateComponent)},
        {"declared compression 0", metadata({Proto(document).varint(16, 0)}), unsupported(kExternalStorage)},
        {"external storage", metadata({Proto(document).varint(10, 1)}), unsupported(kExternalStorage)},
        {"required package", metadata({Proto(document).varint(21, 4)}), unsupported(kExternalStorage)},
        {"external storage off", metadata({Proto(document).varint(10, 0)}), ok(1)},
        {"nested locator", metadata({key_component(1, "Data/Document")}), unsupported(kNestedLocator)},
        {"empty locator", metadata({key_component(1, "")}), damaged(kInvalidLocator)},
        {"empty piece", metadata({key_component(1, "a//b")}), damaged(kInvalidLocator)},
        {"dot-dot piece", metadata({key_component(1, "../Document")}), damaged(kInvalidLocator)},
        {"question mark", metadata({key_component(1, "Doc?ument")}), damaged(kInvalidLocator)},
        {"control character", metadata({key_component(1, "Doc\tument")}), damaged(kInvalidLocator)},
        {"locator of 513 bytes", metadata({key_component(1, std::string(513, 'a'))}), damaged(kInvalidLocator)},
        {"locator not UTF-8", metadata({key_component(1, "Doc\xFF")}),
         damaged("invalid utf-8 sequence of 1 bytes from index 3")},
        {"locator overrides the preferred one", metadata({key_component(1, "Elsewhere").bytes(3, "Document")}), ok(1)},
        {"no preferred locator", metadata({Proto().varint(1, 1).bytes(3, "Document")}), damaged(kPreferredMissing)},
        {"no component identifier", metadata({Proto().bytes(2, "Document")}), damaged(kIdentifierMissing)},
        {"component features", metadata({Proto(document).varint(13, 1)}), unsupported(kFeatures)},
        {"versioned ownership", metadata({Proto(document).bytes(18, "")}), unsupported(kVersionedOwnership)},
        {"required read versions", metadata({Proto(document).varint(4, 1)}), unsupported(kRequiredRead)},
        {"empty required read versions", metadata({Proto(document).bytes(14, "")}), ok(1)},
        {"reference to an unlisted component", metadata({key_component(1, "Document", {{7, 20}})}),
         damaged(kReferenceComponentMissing)},
        {"reference object 0", metadata({key_component(1, "Document", {{1, 0}})}), damaged(kInvalidObjectReference)},
        {"reference without owner", metadata({Proto(document).message(6, Proto().varint(2, 5))}),
         damaged(kReferenceOwnerMissing)},
        {"references naming owned objects", metadata({key_component(1, "Document", {{1, 10}, {1, std::nullopt}})}),
         ok(1)},
        {"object assigned to another component", with([](KeynotePackage& p) {
             // Component 3 claims object 10, which the document part already holds. The Other part
             // gets its own root object 3, so that the case fails on the ownership clash and not
             // on an absent part or root.
             set_metadata(p, key_metadata({key_component(1, "Document"), key_component(3, "Other", {{3, 10}})}));
             p.parts["Index/Other.iwa"] = {{3, 7, "", {1}}};
         }),
         damaged(kAmbiguousOwner)},
        {"one archive in two parts", with([](KeynotePackage& p) {
             // Component 3 owns node 60, and its part also holds a second archive with the show's
             // identifier. Object 3 is there as the part's root.
             set_metadata(p, key_metadata({key_component(1, "Document"), key_component(3, "Other", {{3, 60}})}));
             p.parts["Index/Other.iwa"] = {
                 {3, 7, "", {1}},
                 {testing::kKeyShow, 2, "", {1}},
                 {60, 4, key_node(testing::kKeyFirstSlide, {}, false).str(), {1}},
             };
             // Makes the show point at node 60, which leads the reader into the Other part where
             // it meets the repeated identifier. Without this link the part might not be opened at
             // all: a listed part that nothing needs, as in the case with object 99, is accepted
             // even when absent.
             object(p, kDocument, testing::kKeyShow).payload = key_show({60}).str();
         }),
         damaged(kDuplicateArchive)},
        {"part without its root object", with([](KeynotePackage& p) {
             // Drops the first object but keeps the part, so the part is found and the failure is
             // about its root.
             p.parts[std::string(kDocument)].erase(p.parts[std::string(kDocument)].begin());
         }),
         damaged(kRootObjectMissing)},
        {"listed part never needed", metadata({document, key_component(3, "Other", {{3, 99}})}), ok(1)},
        {"metadata of another type", with([](KeynotePackage& p) { object(p, kMetadata, 2).type = 11007; }),
         damaged(kTypeMismatch)},
        {"document of another type", with([](KeynotePackage& p) { object(p, kDocument, 1).type = 2; }),
         damaged(kTypeMismatch)},
        {"versioned components",
         with([&](KeynotePackage& p) { set_metadata(p, key_metadata({document}).varint(11, 0)); }),
         unsupported(kVersionedComponents)},
        {"encrypted data entry", with([&](KeynotePackage& p) {
             // Field 11 is present with no bytes in it, and its presence alone makes the entry
             // count as encrypted. The plain entry in the next case differs just by leaving it
             // out.
             set_metadata(p, key_metadata({document}).message(4, Proto().varint(1, 1).bytes(11, "")));
         }),
         unsupported(kEncrypted)},
        {"plain data entry",
         with([&](KeynotePackage& p) { set_metadata(p, key_metadata({document}).message(4, Proto().varint(1, 1))); }),
         ok(1)},
        {"required read on the package",
         with([&](KeynotePackage& p) { set_metadata(p, key_metadata({document}).packed(5, {1})); }),
         unsupported(kRequiredRead)},
        {"package type 3", with([&](KeynotePackage& p) { set_metadata(p, key_metadata({document}).varint(9, 3)); }),
         damaged(kInvalidMetadata)},
        {"no last object identifier",
         with([](KeynotePackage& p) { set_metadata(p, Proto().message(3, key_component(1, "Document"))); }),
         damaged(kInvalidMetadata)},
        {"no components", with([](KeynotePackage& p) { set_metadata(p, key_metadata({})); }),
         damaged(kComponentsMissing)},
        {"document not declared",
         with([](KeynotePackage& p) { set_metadata(p, key_metadata({key_component(3, "Other")})); }),
         damaged(kUndeclared)},
        {"declared part absent",
         with([](KeynotePackage& p) { set_metadata(p, key_metadata({key_component(1, "Gone")})); }),
         damaged(kPartMissing)},
        {"part not compressed as chunks",
         with([](KeynotePackage& p) { p.raw_parts[std::string(kDocument)] = "\x01xyz"; }), unsupported(iwa::kEnvelope)},
    };
    // Non-fatal checks, so one failing case does not hide the rest, and the name tells which row
    // failed.
    for (const Case& c : cases) EXPECT_EQ(run(c.package), c.expected) << c.name;
}

// Covers the walk from the document to the show, its tree of nodes and their slides. The cases
// change one object's payload or build a tree of their own, and leave the metadata as the deck
// wrote it.
TEST(KeynoteReader, ShowSlidesAndVisibility) {
    using Nodes =
        std::vector<std::tuple<std::uint64_t, std::optional<std::uint64_t>, std::vector<std::uint64_t>, bool>>;
    // Gives n slides with default settings, which also serves the limit cases: 4,096 slides are
    // counted and 4,097 are refused.
    auto deck = [](std::size_t n) {
        KeynoteDeck d;
        d.slides.resize(n);
        return d.package();
    };
    // Takes the package by value and replaces one payload in the document part. The object keeps
    // its identifier, type and versions, so what a case tests is the message content.
    auto with = [](KeynotePackage package, std::uint64_t id, Proto payload) {
        object(package, kDocument, id).payload = payload.str();
        return package;
    };
    // Further nodes and slides are numbered upwards from these, so node + 1 is the second node of
    // a tree.
    const std::uint64_t show = testing::kKeyShow, node = testing::kKeyFirstNode, slide = testing::kKeyFirstSlide;
    // Field 2 of the tree holds current roots and field 1 a legacy root, as in the legacy message
    // below.
    const Proto tree_of_one = Proto().message(2, key_reference(node));
    auto show_with = [&](std::function<void(Proto&)> more, bool theme = true, bool size = true, bool sheet = true,
                         std::optional<Proto> tree = std::nullopt) {
        // Fields are left out by flag and the extra ones are appended last. A case that supplies
        // its own size must switch the standard one off, or field 4 would appear twice and the
        // case would test repetition instead.
        Proto p;
        if (theme) p.message(2, key_reference(20));
        p.message(3, tree ? *tree : tree_of_one);
        if (size) p.message(4, Proto().fixed32(1, 1).fixed32(2, 1));
        if (sheet) p.message(5, key_reference(21));
        more(p);
        return p;
    };
    // For cases that leave fields out or replace the tree and add nothing.
    const auto none = [](Proto&) {};
    // Keeps the theme, size and stylesheet valid, so a failure comes from the tree message.
    auto tree_with = [&](const Proto& tree) { return show_with(none, true, true, true, tree); };
    // Cases join this to another tree by appending its raw bytes. Serialized fields placed one
    // after another read as one message, so the result has both kinds of root, or the legacy root
    // twice.
    const Proto legacy = Proto().message(1, key_reference(node));
    const Proto size = Proto().fixed32(1, 1).fixed32(2, 1);
    // A node naming the slide with the given flags (none: the field left out).
    auto node_with = [&](std::optional<std::uint64_t> visibility, std::optional<std::uint64_t> builds,
                         std::optional<std::uint64_t> transition) {
        // An empty optional leaves the field out, while 0 writes it with a false value. The reader
        // must tell these apart: a node with no visibility is damaged, not visible by default.
        Proto p;
        p.message(2, key_reference(slide));
        if (visibility) p.varint(4, *visibility);
        if (builds) p.varint(6, *builds);
        if (transition) p.varint(7, *transition);
        return p;
    };
    // A transition whose attributes field is present but empty, which is enough for a valid slide.
    // The failing case has field 1 instead.
    const Proto attributes = Proto().message(2, Proto());
    // Writes the style, transition and membership separately so that each can be withheld.
    // Membership given as 0 is refused with the same message as membership left out.
    auto slide_with = [&](bool style, const Proto& transition, std::optional<std::uint64_t> membership) {
        Proto p;
        if (style) p.message(1, key_reference(22));
        p.message(4, transition);
        if (membership) p.varint(19, *membership);
        return p;
    };
    // The test adds no objects 30 or 31, yet a slide that refers to them as template and note is
    // still accepted. Adding field 17 once more turns the same slide into a duplicate template.
    const Proto with_template = Proto(key_slide()).message(17, key_reference(30));
    // Two straight chains of nodes with one slide at the bottom, one level apart, to sit on either
    // side of the depth limit.
    Nodes chain64, chain65;
    for (std::uint64_t depth = 1; depth <= 65; ++depth) {
        // The link to the next level. At depth 64 it is set, but just chain65 uses it, and at
        // depth 65 it is empty because the chain ends there.
        std::vector<std::uint64_t> child;
        if (depth < 65) child.push_back(node + depth);
        // Depths 1 to 63 are groups with one child and depth 64 is the leaf with the slide, so the
        // chain has 64 levels. At depth 65 neither condition holds and chain64 stays as it is.
        if (depth < 64) chain64.push_back({node + depth - 1, std::nullopt, child, false});
        if (depth == 64) chain64.push_back({node + depth - 1, slide, {}, false});
        chain65.push_back(
            {node + depth - 1, depth == 65 ? std::optional<std::uint64_t>(slide) : std::nullopt, child, false});
    }
    struct Case {
        const char* name;
        KeynotePackage package;
        Outcome expected;
    };
    // Hidden leaves are counted in both totals, so a single hidden slide is ok(1, 1), but a hidden
    // node with children is unsupported. Group nodes add nothing to the count. Reaching a node
    // twice gives the cyclic message even when it is a shared child and no true loop.
    const Case cases[] = {
        {"no roots", with(deck(0), show, key_show({})), ok(0)},
        {"legacy root only", with(deck(1), show, tree_with(legacy)), ok(1)},
        {"legacy and current roots", with(deck(1), show, tree_with(Proto(tree_of_one).raw(legacy.str()))),
         unsupported(kCombinedRoots)},
        {"two legacy roots", with(deck(1), show, tree_with(Proto(legacy).raw(legacy.str()))),
         damaged("Duplicate Keynote legacy slide root")},
        {"hidden leaf", tree({node}, {{node, slide, {}, true}}), ok(1, 1)},
        {"hidden parent", tree({node}, {{node, slide, {node + 1}, true}, {node + 1, slide + 1, {}, false}}),
         unsupported(kHiddenParent)},
        {"group of three", tree({node}, {{node, std::nullopt, {node + 1, node + 2, node + 3}, false},
                                         {node + 1, slide + 1, {}, false},
                                         {node + 2, slide + 2, {}, true},
                                         {node + 3, slide + 3, {}, false}}),
         ok(3, 1)},
        {"two nodes, one slide", tree({node, node + 1}, {{node, slide, {}, false}, {node + 1, slide, {}, false}}),
         damaged(kDuplicateLiveSlide)},
        {"a child of two parents", tree({node, node + 1}, {{node, std::nullopt, {node + 2}, false},
                                                          {node + 1, std::nullopt, {node + 2}, false},
                                                          {node + 2, slide, {}, false}}),
         damaged(kCyclicNode)},
        {"its own child", tree({node}, {{node, std::nullopt, {node}, false}}), damaged(kCyclicNode)},
        {"64 levels", tree({node}, chain64), ok(1)},
        {"65 levels", tree({node}, chain65), limited(kGraphDepth)},
        {"4,096 slides", deck(4096), ok(4096)},
        {"4,097 slides", deck(4097), limited(kSlideLimitText)},
        {"node of another type", [&] {
             // Gives the node the type used for slides while its payload stays a valid node, so
             // the declared type alone causes the failure.
             KeynotePackage p = deck(1);
             object(p, kDocument, node).type = 5;
             return p;
         }(), damaged(kTypeMismatch)},
        {"node not in any part", with(deck(1), show, key_show({77})), damaged(kUndeclared)},
        // The document.
        {"document without its base", with(deck(1), 1, Proto().message(2, key_reference(show))),
         damaged(kDocumentBaseMissing)},
        {"document without a show", with(deck(1), 1, Proto().message(3, Proto().message(1, Proto()))),
         damaged(kDocumentShowMissing)},
        {"document base without its super", with(deck(1), 1, Proto().message(2, key_reference(show)).message(3, {})),
         damaged("Keynote document base super missing")},
        {"document base super twice",
         with(deck(1), 1, Proto().message(2, key_reference(show)).message(3, Proto().message(1, {}).message(1, {}))),
         damaged("Duplicate Keynote document base super")},
        {"document show as a varint", with(deck(1), 1, Proto().varint(2, 10)), damaged(iwa::kMessageMismatch)},
        // The show.
        {"alternative slide list", with(deck(1), show, show_with([](Proto& p) { p.varint(19, 0); })),
         unsupported(kAlternativeLists)},
        {"no theme", with(deck(1), show, show_with(none, false)), damaged(kShowFieldsMissing)},
        {"no size", with(deck(1), show, show_with(none, true, false)), damaged(kShowFieldsMissing)},
        {"no stylesheet", with(deck(1), show, show_with(none, true, true, false)), damaged(kShowFieldsMissing)},
        {"no slide tree",
         with(deck(1), show, Proto().message(2, key_reference(20)).message(4, size).message(5, key_reference(21))),
         damaged(kSlideTreeMissing)},
        {"size without height",
         with(deck(1), show, show_with([](Proto& p) { p.message(4, Proto().fixed32(1, 1)); }, true, false)),
         damaged(kDimensionsMissing)},
        {"width as a varint",
         with(deck(1), show, show_with([](Proto& p) { p.message(4, Proto().varint(1, 1).fixed32(2, 1)); }, true,
                                       false)),
         damaged(iwa::kFixed32Mismatch)},
        {"external reference", with(deck(1), show, tree_with(Proto().message(2, key_reference(node).varint(3, 1)))),
         unsupported(kExternalReference)},
        {"reference without identifier", with(deck(1), show, tree_with(Proto().message(2, Proto().varint(2, 1)))),
         damaged(kReferenceMissing)},
        // Nodes and slides.
        {"node without builds", with(deck(1), node, node_with(0, std::nullopt, 0)), damaged(kNodeFieldsMissing)},
        {"node without transition", with(deck(1), node, node_with(0, 0, std::nullopt)), damaged(kNodeFieldsMissing)},
        {"node without visibility", with(deck(1), node, node_with(std::nullopt, 0, 0)), damaged(kVisibilityMissing)},
        {"visibility 2", with(deck(1), node, node_with(2, 0, 0)), damaged(iwa::kInvalidBoolean)},
        {"membership false", with(deck(1), slide, slide_with(true, attributes, 0)), damaged(kSlideFieldsMissing)},
        {"no membership", with(deck(1), slide, slide_with(true, attributes, std::nullopt)),
         damaged(kSlideFieldsMissing)},
        {"no style", with(deck(1), slide, slide_with(false, attributes, 1)), damaged(kSlideFieldsMissing)},
        {"transition without attributes", with(deck(1), slide, slide_with(true, Proto().varint(1, 1), 1)),
         damaged("Keynote transition attributes missing")},
        {"template and note referenced", with(deck(1), slide, Proto(with_template).message(27, key_reference(31))),
         ok(1)},
        {"two templates", with(deck(1), slide, Proto(with_template).message(17, key_reference(30))),
         damaged("Duplicate Keynote slide template")},
    };
    // Packages were built when the table was initialized, so this loop does the reading, one
    // package after another.
    for (const Case& c : cases) EXPECT_EQ(run(c.package), c.expected) << c.name;
}

// A stopped read must surface as the stop's own status and not as damage or a partial count, both
// from the Keynote reader directly and from the controlled entry point.
TEST(KeynoteReader, StopsAreReportedWithTheirStatus) {
    // Large enough that the read must still be running after 3,000 stop checks, the latest stop
    // tried below. A much smaller deck could finish first and make that round fail.
    const std::string bytes = KeynoteDeck{.slides = std::vector<testing::KeySlide>(50)}.build();
    testing::TempDir dir;
    const auto path = dir.write("deck.key", bytes);
    {
        // Has its own scan, since a cancelled one cannot serve the later rounds.
        control::ScanControl scan("stop");
        auto work = testing::without_deadline(scan);
        auto package = xlsx::package::Package::open_controlled(path, work, xlsx::package::NameRule::Exact);
        ASSERT_TRUE(package);
        // Cancelled after the package is open, so the stop is met inside counts() and the message
        // names Keynote processing.
        scan.cancel();
        auto result = counts(*package, work);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, Status::Cancelled);
        EXPECT_EQ(result.error().message, "Keynote processing stopped: Cancelled");
    }
    // Wherever the stop comes (package reads included), the reader's
    // outcome carries the stop status.
    for (std::uint64_t after : {0u, 30u, 300u, 3000u}) {
        // A new scan for each round, so that the number of checks starts afresh and an earlier
        // stop does not carry over.
        control::ScanControl scan("stop");
        testing::stop_after_checks(scan, after, Status::Timeout);
        // Starts from the path, so opening the package is under control too. Here the message
        // speaks of presentation processing, whichever step the stop reached.
        auto outcome = count_controlled(path, testing::without_deadline(scan), {});
        EXPECT_EQ(outcome.status, Status::Timeout) << after;
        EXPECT_EQ(outcome.messages, std::vector<std::string>{"Presentation processing stopped: Timeout"}) << after;
        // No page count may accompany a stop, however far the read had got.
        EXPECT_FALSE(outcome.page_count) << after;
    }
}

}  // namespace
}  // namespace quillmere::presentation::keynote
