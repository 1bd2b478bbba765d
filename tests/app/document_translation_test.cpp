/*
 * Exercises translate_document against a scratch SQLite database and a fake provider, then checks
 * the text helpers that reflow, prepare and join translations. Each fixture test opens its own
 * repository and builds a Document from plain strings. It then compares three views of the
 * outcome: the requests the fake recorded, the Document's units and the rows in the cache table.
 * Replacing the fake inside a test resets its counters, but the database lives until the test
 * ends, so rows stored by an earlier step still count in a later one.
 */
#include "app/document_translation.h"

#include <gtest/gtest.h>

#include <thread>

#include "domain/base/thread.h"
#include "storage/repository.h"
#include "temp_dir.h"
#include "translation_fakes.h"

namespace {

// Makes one unit per string, with no segmenter involved, so a test decides exactly what the units
// are. The Document text joins the strings with line feeds: {"a", "b"} gives "a\nb" and two units.
Document document_of(const std::vector<std::string>& texts,
                     Text_Segmentation segmentation = Text_Segmentation::Sentence) {
    Document document;
    document.id = 5;
    document.input_source = Input_Source::Text;
    document.segmentation = segmentation;
    for (const std::string& text : texts) {
        if (!document.text.empty()) document.text += "\n";
        document.text += text;
        Translation_Unit unit;
        unit.source_text = text;
        document.units.push_back(unit);
    }
    return document;
}

// Leaves the language mode at its default, which the tests below see reach the provider as the
// source language "auto". Pass the same segmentation here as to document_of when a test depends on
// it.
Scan_Settings settings_for(Text_Segmentation segmentation = Text_Segmentation::Sentence) {
    Scan_Settings settings;
    settings.target_language = "en";
    settings.text_segmentation = segmentation;
    return settings;
}

// Records copies of what a streamed translation previews.
struct Recording_Sink {
    std::vector<std::vector<std::string>> published;  // unit translations of each published document
    struct Row {
        std::vector<int64_t> units;
        std::string text;
        std::string language;
    };
    // Kept in arrival order, so tests can index a particular preview. The unit numbers are
    // positions in Document::units.
    std::vector<Row> rows;

    // The returned sink points back at this recorder, so the recorder must stay in place and
    // outlive the translate call. Passing false leaves queue_rows unset, which stands for a caller
    // that can take whole documents but not single rows.
    Translation_Preview_Sink sink(bool with_rows = true) {
        Translation_Preview_Sink s;
        s.ctx = this;
        s.publish_document = [](void* ctx, const Document& document) {
            // Copying the strings freezes the state at this moment. The whole-text check compares
            // two successive states of the same unit, which a kept reference could not show.
            std::vector<std::string> translations;
            for (const Translation_Unit& unit : document.units) translations.push_back(unit.translation);
            static_cast<Recording_Sink*>(ctx)->published.push_back(std::move(translations));
        };
        if (with_rows) {
            s.queue_rows = [](void* ctx, std::span<const int64_t> units, std::string_view text,
                              std::string_view language) {
                // The span and the string views own nothing, so their contents are copied into the
                // row before the callback returns.
                static_cast<Recording_Sink*>(ctx)->rows.push_back(
                    {std::vector<int64_t>(units.begin(), units.end()), std::string(text), std::string(language)});
            };
        }
        return s;
    }
};

struct Document_Translation : ::testing::Test {
    Temp_Dir dir;
    Repository repository;
    Fake_Translation_Table fake;

    // These repository calls report failure as a non-empty message. A failed assertion here makes
    // the test framework skip the test body, so no test runs on an unopened database.
    void SetUp() override { ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), ""); }
    void TearDown() override { repository_close(&repository); }

    int64_t cache_rows() {
        // Starting at -1 means that a query that fails without writing a result cannot pass for an
        // empty table.
        int64_t rows = -1;
        EXPECT_EQ(query_int64(&repository, "SELECT COUNT(*) FROM translation_cache;", &rows), "");
        return rows;
    }
    // A null repo means the fixture's own repository here, not "no cache". Tests that need a null
    // repository therefore call translate_document directly.
    Provider_Error translate(Document& document, const Scan_Settings& settings,
                             const Translation_Preview_Sink& sink = {}, const std::atomic<int32_t>* cancel = nullptr,
                             Repository* repo = nullptr) {
        return translate_document(repo != nullptr ? repo : &repository, fake.table(), document, settings, cancel,
                                  nullptr, sink);
    }
};

// Both passes use the same database and the same two sentences. The second pass must still make
// one call of its own, which shows that rows stored under one provider identity do not serve
// another.
TEST_F(Document_Translation, AllHitsMakeNoCallWriteNoRowPublishNothingAndSetTheNamespace) {
    for (const char* identity : {"", "openai-test-v1"}) {
        fake = Fake_Translation_Table{};
        fake.identity = identity;
        Document first = document_of({"猫です。", "犬です。"});
        ASSERT_TRUE(translate(first, settings_for()).ok());
        ASSERT_EQ(fake.calls, 1);

        // The sentences come back in reverse order, so a hit has to be found by text and not by
        // position.
        Document again = document_of({"犬です。", "猫です。"});
        Recording_Sink recording;
        // SQLite's counter covers inserts, updates and deletes on this connection, so it would
        // also reveal a hit that merely refreshed an existing row, which a row count would miss.
        int changes_before = sqlite3_total_changes(repository.db);
        Provider_Error error = translate(again, settings_for(), recording.sink());
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_EQ(fake.calls, 1) << identity;
        EXPECT_EQ(sqlite3_total_changes(repository.db), changes_before);
        EXPECT_TRUE(recording.published.empty());
        EXPECT_TRUE(recording.rows.empty());
        EXPECT_EQ(again.units[0].translation, "T(犬です。)");
        EXPECT_EQ(again.units[1].translation, "T(猫です。)");
        EXPECT_EQ(again.units[0].detected_language, "ja");
        EXPECT_EQ(again.detected_language, "ja");
        EXPECT_FLOAT_EQ(again.detection_confidence, 1.0f);  // a hit scores 1.0
        // The language is filled in from the cached rows, yet the flag stays false because nothing
        // was detected in this run.
        EXPECT_FALSE(again.detected);
        ASSERT_TRUE(again.translation_cache_namespace.has_value());
        EXPECT_EQ(*again.translation_cache_namespace, identity);
    }
}

// Units 0 and 2 share a text, so three units lead to two texts sent and two rows stored, and the
// one answer is copied to both units.
TEST_F(Document_Translation, IdenticalTextsGoOutOnceAndMakeOneRow) {
    Document document = document_of({"Hallo.", "Welt.", "Hallo."});
    ASSERT_TRUE(translate(document, settings_for()).ok());
    EXPECT_EQ(fake.texts, (std::vector<std::string>{"Hallo.", "Welt."}));
    EXPECT_EQ(document.units[0].translation, "T(Hallo.)");
    EXPECT_EQ(document.units[2].translation, "T(Hallo.)");
    EXPECT_EQ(cache_rows(), 2);
}

TEST_F(Document_Translation, BatchesHoldAtMostAThousandTexts) {
    std::vector<std::string> texts;
    // Every text must differ, since duplicates would be merged before batching. Joined with line
    // feeds they come to 4,895 characters, which stays under the 8,000 limit on the Document text.
    for (int i = 0; i < 1001; ++i) texts.push_back("s" + std::to_string(i));
    Document document = document_of(texts);
    ASSERT_TRUE(translate(document, settings_for()).ok());
    EXPECT_EQ(fake.batch_sizes, (std::vector<size_t>{1000, 1}));
    EXPECT_EQ(document.units[1000].translation, "T(s1000)");
    EXPECT_EQ(cache_rows(), 1001);
}

TEST_F(Document_Translation, BatchesHoldAtMostFiftyThousandCodePoints) {
    // 2,000 texts of 30 code points and the whole Document under 8,000 code points is not possible, so the
    // limits are checked on fewer, longer texts without the Document limit: 3 texts of 20,000 code points.
    std::string long_text(20000, 'x');
    // The last letter keeps the three texts distinct. Each has 20,001 code points: two make 40,002
    // and fit, while a third would make 60,003 and pass 50,000, hence batches of 2 and 1.
    Document document = document_of({long_text + "a", long_text + "b", long_text + "c"});
    // The joined text would have 60,005 characters and be refused by the Document limit before any
    // batch was formed.
    document.text = "short";  // only the units matter for the batches
    ASSERT_TRUE(translate(document, settings_for()).ok());
    EXPECT_EQ(fake.batch_sizes, (std::vector<size_t>{2, 1}));

    // A single text over the limit stops the call when the batching reaches it.
    fake = Fake_Translation_Table{};
    Document too_long = document_of({"first", std::string(50001, 'y')});
    too_long.text = "short";
    Provider_Error error = translate(too_long, settings_for(), {}, nullptr);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(error.message, "A translation segment exceeds the provider request limit");
    // The short text had already gone out as its own batch when the oversized one was reached, so
    // this error can arrive after a successful request.
    EXPECT_EQ(fake.batch_sizes, (std::vector<size_t>{1}));
}

TEST_F(Document_Translation, CountMismatchInTheSecondBatchKeepsTheFirstAndWritesNothing) {
    std::vector<std::string> texts;
    // 1,002 texts split into batches of 1,000 and 2, and the fake is set to answer the second one
    // short.
    for (int i = 0; i < 1002; ++i) texts.push_back("s" + std::to_string(i));
    Document document = document_of(texts);
    fake.short_call = 2;
    Provider_Error error = translate(document, settings_for());
    EXPECT_EQ(error.kind, Provider_Error_Kind::Invalid_Response);
    EXPECT_EQ(error.message, "Translation response count did not match the source segments");
    EXPECT_EQ(document.units[999].translation, "T(s999)");
    EXPECT_EQ(document.units[1000].translation, "");
    // The first batch succeeded and its translations stay in the Document, but no row was stored
    // for it: a failure in a later batch leaves the cache as it was. The namespace also stays
    // unset.
    EXPECT_EQ(cache_rows(), 0);
    EXPECT_FALSE(document.translation_cache_namespace.has_value());
}

TEST_F(Document_Translation, StreamedPreviewsReachTheSinkAndRowsLandInTheCache) {
    fake.kind = Fake_Translation_Table::Kind::Streaming;
    fake.identity = "openai-test-v1";
    // Segmented text: the document is published once with the cached translations, then rows follow.
    Document cached = document_of({"A."});
    ASSERT_TRUE(translate(cached, settings_for()).ok());
    // "A." is already cached, and "B." appears at positions 1 and 3. That leaves two texts to
    // request, and each preview of "B." has to name both of its units.
    Document document = document_of({"A.", "B.", "C.", "B."});
    Recording_Sink recording;
    ASSERT_TRUE(translate(document, settings_for(), recording.sink()).ok());
    ASSERT_EQ(recording.published.size(), 1u);
    EXPECT_EQ(recording.published[0], (std::vector<std::string>{"T(A.)", "", "", ""}));
    // Four rows arrive for two texts. Rows 1 and 3 carry the last preview of "B." and "C."; the
    // earlier ones are not checked in detail.
    ASSERT_EQ(recording.rows.size(), 4u);
    EXPECT_EQ(recording.rows[1].units, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(recording.rows[1].text, "T(B.)");
    EXPECT_EQ(recording.rows[3].units, (std::vector<int64_t>{2}));
    EXPECT_EQ(cache_rows(), 3);
    EXPECT_EQ(fake.batch_sizes, (std::vector<size_t>{1, 2}));  // the earlier call, then one stream

    // Whole text: the previews are whole documents, every one a copy taken while the stream runs.
    Document whole = document_of({"line one\nline two"}, Text_Segmentation::Whole_Text);
    Recording_Sink whole_recording;
    ASSERT_TRUE(translate(whole, settings_for(Text_Segmentation::Whole_Text), whole_recording.sink(false)).ok());
    ASSERT_EQ(whole_recording.published.size(), 2u);
    EXPECT_EQ(whole_recording.published[0][0], "T(line one");
    EXPECT_EQ(whole_recording.published[1][0], "T(line one line two)");
    EXPECT_EQ(cache_rows(), 4);

    // Without rows a segmented stream gets no preview procedure at all.
    Document no_rows = document_of({"D."});
    Recording_Sink publish_only;
    ASSERT_TRUE(translate(no_rows, settings_for(), publish_only.sink(false)).ok());
    EXPECT_EQ(publish_only.published.size(), 1u);  // the one before the request
    EXPECT_TRUE(publish_only.rows.empty());
}

// With two texts, the single-segment kind would need two requests and the batch kind one.
// Expecting one call in both cases shows that no further segment goes out after the flag is set,
// and that the answer already in flight is not stored.
TEST_F(Document_Translation, CancelDuringABlockedRequestStoresNothing) {
    for (auto kind : {Fake_Translation_Table::Kind::Single, Fake_Translation_Table::Kind::Batch}) {
        fake = Fake_Translation_Table{};
        fake.kind = kind;
        Call_Gate gate;
        fake.during_call = [&] { gate.block(); };
        std::atomic<int32_t> cancel{0};
        Document document = document_of({"eins.", "zwei."});
        Provider_Error error;
        std::thread worker([&] { error = translate(document, settings_for(), {}, &cancel); });
        // Waiting until the worker is inside the provider call fixes the order. If the flag were
        // set earlier, the translation could stop before any request and the call count would be
        // 0.
        ASSERT_TRUE(gate.wait_entered());
        cancel.store(1);
        gate.release();
        // The worker writes `error`, so it has to be joined before the checks read it.
        worker.join();
        EXPECT_EQ(error.kind, Provider_Error_Kind::Cancelled);
        EXPECT_EQ(error.message, "Translation cancelled");
        EXPECT_EQ(fake.calls, 1);
        EXPECT_EQ(cache_rows(), 0);
    }
    // A flag already set before the call.
    std::atomic<int32_t> cancel{1};
    Document document = document_of({"drei."});
    EXPECT_EQ(translate(document, settings_for(), {}, &cancel).message, "Translation cancelled");
}

TEST_F(Document_Translation, PerSegmentModeCarriesTheFirstDetectedLanguage) {
    fake.kind = Fake_Translation_Table::Kind::Single;
    fake.detected = "de";
    Document document = document_of({"Eins.", "Zwei.", "Drei."});
    ASSERT_TRUE(translate(document, settings_for()).ok());
    // The first request asks for detection, and its answer "de" becomes the source language of the
    // two that follow.
    EXPECT_EQ(fake.sources, (std::vector<std::string>{"auto", "de", "de"}));
    EXPECT_EQ(document.detected_language, "de");
    // A fresh detection keeps its own confidence and sets the flag, unlike a run made up of cache
    // hits, which reports 1.0 and leaves the flag false.
    EXPECT_FLOAT_EQ(document.detection_confidence, 0.75f);
    EXPECT_TRUE(document.detected);
    EXPECT_EQ(cache_rows(), 3);

    // Manual mode sends the manual language every time and never takes a detected one as the Document's.
    fake = Fake_Translation_Table{};
    fake.kind = Fake_Translation_Table::Kind::Single;
    Scan_Settings manual = settings_for();
    manual.language_mode = Language_Mode::Manual;
    manual.manual_source_language = "fr";
    Document french = document_of({"Un.", "Deux."});
    ASSERT_TRUE(translate(french, manual).ok());
    EXPECT_EQ(fake.sources, (std::vector<std::string>{"fr", "fr"}));
    EXPECT_EQ(french.detected_language, "fr");
    EXPECT_FLOAT_EQ(french.detection_confidence, 1.0f);
}

// The same text is sent twice because nothing remembers the first answer. The fixture's open
// database must stay empty as well.
TEST_F(Document_Translation, NullRepositoryNeverTouchesTheCache) {
    Document first = document_of({"Hallo."});
    ASSERT_TRUE(translate_document(nullptr, fake.table(), first, settings_for(), nullptr, nullptr, {}).ok());
    Document second = document_of({"Hallo."});
    ASSERT_TRUE(translate_document(nullptr, fake.table(), second, settings_for(), nullptr, nullptr, {}).ok());
    EXPECT_EQ(fake.calls, 2);
    EXPECT_EQ(second.units[0].translation, "T(Hallo.)");
    EXPECT_EQ(cache_rows(), 0);
}

TEST_F(Document_Translation, RefusalsBeforeAnyRequest) {
    // Left unopened on purpose; the cache-read case points the call at it to make the lookup fail.
    Repository closed;
    struct Case {
        const char* name;
        // Each case spoils one input of an otherwise valid call. The repository is passed as a
        // reference to the pointer so that a case can redirect it.
        std::function<void(Document&, Scan_Settings&, Translation_Provider&, Repository*&)> change;
        Provider_Error_Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"too long", [](Document& d, Scan_Settings&, Translation_Provider&, Repository*&) { d.text = std::string(8001, 'a'); },
         Provider_Error_Kind::Configuration, "Text input cannot exceed 8,000 characters"},
        {"no slot", [](Document&, Scan_Settings&, Translation_Provider& t, Repository*&) { t.translate_batch = nullptr; },
         Provider_Error_Kind::Configuration, "Translation is not configured"},
        {"manual without language",
         [](Document&, Scan_Settings& s, Translation_Provider&, Repository*&) { s.language_mode = Language_Mode::Manual; },
         Provider_Error_Kind::Configuration, "Manual source language is not configured"},
        {"cache read", [&](Document&, Scan_Settings&, Translation_Provider&, Repository*& r) { r = &closed; },
         Provider_Error_Kind::Internal, "Could not read the translation cache: database is not open"},
    };
    for (const Case& c : cases) {
        fake = Fake_Translation_Table{};
        Document document = document_of({"Hallo."});
        Scan_Settings settings = settings_for();
        // A separate copy of the table lets a case clear a slot without altering the fake that
        // counts the calls.
        Translation_Provider table = fake.table();
        Repository* repo = &repository;
        c.change(document, settings, table, repo);
        Provider_Error error = translate_document(repo, table, document, settings, nullptr, nullptr, {});
        EXPECT_EQ(error.kind, c.kind) << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
        EXPECT_EQ(fake.calls, 0) << c.name;
    }
    // 8,000 code points (multi-byte) are accepted; an empty Document succeeds without a call.
    Document limit = document_of({"x"});
    limit.text.clear();
    // This character takes three bytes in UTF-8, so the text is 24,000 bytes long. Its acceptance
    // shows that the limit counts code points, not bytes.
    for (int i = 0; i < 8000; ++i) limit.text += "語";
    EXPECT_TRUE(translate(limit, settings_for()).ok());
    Document empty;
    EXPECT_TRUE(translate(empty, settings_for()).ok());
    EXPECT_FALSE(empty.translation_cache_namespace.has_value());
}

TEST_F(Document_Translation, ProviderErrorsComeBackUnchangedAndTheRouterSelectionIsUsed) {
    fake.fail_call = 1;
    fake.failure = provider_error(Provider_Error_Kind::Rate_Limited, "slow down", 0);
    Document document = document_of({"Hallo."});
    Provider_Error error = translate(document, settings_for());
    EXPECT_EQ(error.kind, Provider_Error_Kind::Rate_Limited);
    EXPECT_EQ(error.message, "slow down");

    // A router table hands over its selected table.
    static Fake_Translation_Table* selected = nullptr;
    Fake_Translation_Table inner;
    selected = &inner;
    // Only the selection slot is filled in, so success depends on the table it returns. The null
    // repository rules out an answer from the cache.
    Translation_Provider router;
    router.selected_provider = [](void*) { return selected->table(); };
    Document routed = document_of({"Welt."});
    ASSERT_TRUE(translate_document(nullptr, router, routed, settings_for(), nullptr, nullptr, {}).ok());
    EXPECT_EQ(inner.calls, 1);
    EXPECT_EQ(routed.units[0].translation, "T(Welt.)");
}

TEST_F(Document_Translation, TimingAddsToTheCallersCounters) {
    // The provider call takes at least 30 ms; what the call adds to the two counters is its own wall time,
    // split into the provider's part and the rest.
    fake.during_call = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    // Non-zero starting values tell adding from overwriting: the checks subtract 100 and 200 again
    // to get this call's share.
    Translation_Timing timing{100.0, 200.0};
    Document document = document_of({"Hallo."});
    int64_t started = monotonic_ns();
    ASSERT_TRUE(translate_document(&repository, fake.table(), document, settings_for(), nullptr, &timing, {}).ok());
    // Measured around the whole call, so it is an upper bound for both parts together. With 33 ms
    // in all and 31 ms in the provider, the rest may be at most 2 ms.
    double wall_ms = double(monotonic_ns() - started) / 1e6;
    double provider = timing.provider_ms - 100.0, other = timing.other_ms - 200.0;
    // The small allowance absorbs rounding from adding to the counter and subtracting again.
    EXPECT_GE(provider, 30.0 - 0.001);
    EXPECT_LE(provider, wall_ms);
    EXPECT_GE(other, 0.0);
    EXPECT_LE(other, wall_ms - provider);
}

// A single break becomes a space unless a blank already stands before it, so "c  \nd" keeps its
// two spaces and gains no third. Two or more breaks, even with blanks between them, become one
// empty line. CRLF, CR and LF give the same result.
TEST(Whole_Text_Reflow, LinesJoinParagraphsStayAndTrailingBreaksGo) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a\r\nb\r\n\r\nc  \r\nd\r\n", "a b\n\nc  d"},
        {"a\nb\n\nc  \nd\n", "a b\n\nc  d"},
        {"a\rb", "a b"},
        {"a\n  \n  b", "a\n\n  b"},      // blanks between breaks vanish, the paragraph's own stay
        {"a\n\n", "a\n\n"},              // ends in a blank line
        {"a\n\n  ", "a\n\n  "},
        {"a\n", "a"},                    // a single trailing break
        {"a\n   ", "a"},                 // ... followed only by blanks
        {"\nb", " b"},                   // a break at the very start writes a space
        {"a\n   b", "a b"},              // the blanks after a single break are skipped
        {"a\t\nb", "a\tb"},
        {"", ""},
    };
    // PrintToString escapes the control characters, so a failing case can be recognised by its
    // breaks and tabs.
    for (const Case& c : cases) EXPECT_EQ(reflow_whole_text(c.in), c.out) << testing::PrintToString(c.in);

    Translation_Unit unit;
    unit.source_text = "x\ny";
    Scan_Settings settings = settings_for();
    // The settings still say Sentence here, so it is the separate segmentation argument that
    // decides whether the text is reflowed.
    EXPECT_EQ(whole_text_translation_input(unit, settings, Text_Segmentation::Whole_Text, "id").text, "x y");
    Translation_Input input = whole_text_translation_input(unit, settings, Text_Segmentation::Sentence, "id");
    EXPECT_EQ(input.text, "x\ny");
    EXPECT_EQ(input.source_language, "auto");
    EXPECT_EQ(input.target_language, "en");
    EXPECT_EQ(input.cache_identity, "id");
}

TEST(Join_Translations, OneLineFeedBetweenUnitsAlsoAroundEmptyOnes) {
    Document document = document_of({"a", "b", "c"});
    document.units[0].translation = "A";
    document.units[2].translation = "C";
    // The middle unit has no translation but keeps its place: n units always give n - 1
    // separators, so the two line feeds here surround an empty string.
    EXPECT_EQ(join_translations(document.units), "A\n\nC");
    EXPECT_EQ(join_translations({}), "");
    EXPECT_EQ(join_translations(std::span<const Translation_Unit>(document.units.data(), 1)), "A");
}

}  // namespace
