// Saved vocabulary in the shown text: the matching rules over a term index, and keeping the index up to date
// through the "Vocabulary underlines" job, including a job that cannot read the database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "domain/normalize.h"
#include "reader_fixture.h"
#include "storage/cards.h"
#include "storage/repository.h"
#include "temp_dir.h"

namespace {

// One saved card in short form: its id, the language of its text, and the text as typed. The
// target language is left out because index_of sets "de" for all of them.
struct Term {
    int64_t card;
    const char* source;
    const char* text;
};

Reader_Word_Index index_of(std::initializer_list<Term> terms) {
    std::vector<Reader_Term> listed;
    for (const Term& term : terms) {
        Reader_Term t;
        t.card_id = term.card;
        t.source_language = term.source;
        t.target_language = "de";
        // The index holds normalized terms, made with the same function save_card uses for its
        // cards, so both ways of filling an index follow one folding rule.
        t.term = normalize_for_match(term.text);
        listed.push_back(std::move(t));
    }
    return build_reader_term_index(listed);
}

// A match cut down to what the tests compare. The range is in bytes and excludes its end; the
// defaulted comparison lets whole vectors be checked at once, which also catches extra matches and
// a wrong order.
struct Found {
    int64_t unit, start, end, card;
    bool operator==(const Found&) const = default;
};

// Runs the matcher over a temporary document without translations. The language given here is the
// document's detected one and forms the pair with "de"; the results are copied into Found records
// before the document is freed.
std::vector<Found> matches_in(const Reader_Word_Index& index, std::vector<std::string> units, const char* language) {
    Document document = units_document(units, {}, Text_Segmentation::Sentence, 3);
    document.detected_language = language;
    std::vector<Found> found;
    for (const Reader_Saved_Match& m : indexed_reader_saved_matches(document, index, "de", ""))
        found.push_back(Found{m.unit, m.start, m.end, m.card_id});
    free_document(document);
    return found;
}

}  // namespace

TEST(Reader_Matches, FindTheSavedTermsByTheMatchingRules) {
    // The terms are chosen to compete: "new" is the start of "new york", and "ab cd" shares its
    // second word with "cd ef", so the cases can show which card wins.
    Reader_Word_Index index = index_of({{1, "en", "new york"},
                                        {2, "en", "new"},
                                        {3, "en", "cat"},
                                        {4, "ja", "日本"},
                                        {5, "en", "ab cd"},
                                        {6, "en", "cd ef"}});
    // Offsets count bytes of the original text, not of its normalized form. The seven fullwidth
    // letters take three bytes each and the space one, so that match ends at 22; 日本 follows two
    // three-byte characters and covers 6 to 12. In "ab cd ef" the first match ends at 5, so "cd
    // ef", which would start at 3, is not found.
    struct Case {
        const char* name;
        const char* text;
        const char* language;
        std::vector<Found> want;
    } cases[] = {
        {"a phrase with one space", "I love New York.", "en", {{0, 7, 15, 1}}},
        {"a phrase across several spaces", "New   York", "en", {{0, 0, 10, 1}}},
        {"a phrase across a line break", "New\nYork", "en", {{0, 0, 8, 1}}},
        {"fullwidth letters fold", "ＮＥＷ ＹＯＲＫ", "en", {{0, 0, 22, 1}}},
        {"not written together", "NewYork", "en", {}},
        {"the phrase wins over its first word", "new york new car", "en", {{0, 0, 8, 1}, {0, 9, 12, 2}}},
        {"not inside a longer word", "concatenate cats cat", "en", {{0, 17, 20, 3}}},
        {"any occurrence in Japanese", "私は日本語を話す", "ja", {{0, 6, 12, 4}}},
        {"scanning resumes at the match end", "ab cd ef", "en", {{0, 0, 5, 5}}},
        {"another language pair finds nothing", "new york", "fr", {}},
        {"a space never starts a match", " new", "en", {{0, 1, 4, 2}}},
    };
    // All cases share one index, which is freed only after the last of them.
    for (const Case& c : cases) {
        EXPECT_EQ(matches_in(index, {c.text}, c.language), c.want) << c.name;
    }
    free_reader_word_index(&index);
}

TEST(Reader_Matches, AUnitWithItsOwnLanguageUsesItsOwnPair) {
    Reader_Word_Index index = index_of({{1, "en", "cat"}, {2, "fr", "chat"}});
    Document document = units_document({"the cat", "le chat", "le chat"}, {}, Text_Segmentation::Sentence, 3);
    document.detected_language = "en";
    // Only the second unit gets a language of its own. The third has the same text but falls back
    // to the document's "en", where "chat" is not a saved term, so two matches are expected and
    // not three.
    document.units[1].detected_language = "fr";
    std::vector<Reader_Saved_Match> matches = indexed_reader_saved_matches(document, index, "de", "");
    // This has to stop the test on failure, because the lines below index into the vector.
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].unit, 0);
    EXPECT_EQ(matches[0].card_id, 1);
    EXPECT_EQ(matches[1].unit, 1);
    EXPECT_EQ(matches[1].card_id, 2);
    free_document(document);
    free_reader_word_index(&index);
}

// ---- Keeping the index up to date -----------------------------------------------------------------

namespace {

// Time in milliseconds that moves only when a test adds to it, so the retry delay can be checked
// to the millisecond without real waiting.
struct Fake_Clock {
    uint64_t now = 5000;
};

// A Reader with a real database in a temporary directory, one saved card and a document that
// contains it once, at bytes 7 to 15 of the first unit.
struct Matching_Reader : Reader_Fixture {
    Temp_Dir dir;
    Repository repository;
    Fake_Clock clock;
    std::string path;

    Matching_Reader() {
        path = dir.file("quenlith.db");
        EXPECT_EQ(repository_open(&repository, path), "");
        app.repository = &repository;
        // The service callback is a plain function pointer and its lambda can capture nothing, so
        // the clock reaches it through the data pointer.
        views.services.data = &clock;
        views.services.now_ms = [](void* data) { return static_cast<Fake_Clock*>(data)->now; };
        save_card("new york", "en");
        set_document({"I love New York.", "Nothing here."}, {"Ich liebe New York.", "Nichts."});
        app.document.detected_language = "en";
        // Replaces the "en" set by the base constructor; the target must equal the saved card's
        // "de" for the language pair to match.
        app.settings.target_language = "de";
    }
    ~Matching_Reader() {
        // The clock and the repository belong to this derived type and are already destroyed when
        // the base destructor runs. The views point at the clock, so they are released here first;
        // the base destructor then makes the same call a second time.
        release_view_state(ui(), &views);
        repository_close(&repository);
    }
    void save_card(const char* text, const char* language) {
        Card card;
        card.source_text = text;
        card.normalized_source = normalize_for_match(text);
        card.translation = "x";
        card.source_language = language;
        card.target_language = "de";
        int64_t id = 0;
        int32_t count = 0;
        EXPECT_EQ(upsert_card(&repository, card, 1, &id, &count), "");
    }
    // Runs frames until the job has finished (or the time is up); the next frame takes it over.
    bool wait_for_job() {
        // Polls at most 2000 times with 5 ms between, about ten seconds of real time. Having no
        // job counts as finished. The result stays in the job until the next ensure_reader_cache
        // call, so callers need that call before they look at matches.
        for (int i = 0; i < 2000; i++) {
            Reader_Index_Job* job = views.reader_matches.reader_index_job;
            if (!job || job->done.load() == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

}  // namespace

TEST(Reader_Matches, UnderlinesAppearOnceTheJobHasFinished) {
    Matching_Reader reader;
    // The first call only starts the job, so there are no matches yet; the second call, after the
    // wait, takes the result over and clears the job pointer.
    ensure_reader_cache(reader.ui());
    ASSERT_NE(reader.views.reader_matches.reader_index_job, nullptr);
    EXPECT_TRUE(reader.views.reader_matches.saved_matches.empty());
    ASSERT_TRUE(reader.wait_for_job());
    ensure_reader_cache(reader.ui());
    ASSERT_EQ(reader.views.reader_matches.saved_matches.size(), 1u);
    EXPECT_EQ(reader.views.reader_matches.saved_matches[0].start, 7);
    EXPECT_EQ(reader.views.reader_matches.saved_matches[0].end, 15);
    EXPECT_EQ(reader.views.reader_matches.reader_index_job, nullptr);
}

TEST(Reader_Matches, AFailingJobKeepsTheSelectionAndRetriesOnceASecond) {
    Matching_Reader reader;
    UI_State* ui = reader.ui();
    ensure_reader_cache(ui);  // first frame of the document: its identity is stored
    ASSERT_TRUE(reader.wait_for_job());
    // The first job's result is thrown away before a frame can take it over, so no index from it
    // exists when the failures begin. The job is freed only once it is done, and the pointer is
    // cleared so that the next frame does not find a freed job.
    free_reader_index_job(reader.views.reader_matches.reader_index_job);
    reader.views.reader_matches.reader_index_job = nullptr;

    // The database file goes away: the job's own read-only connection cannot open it.
    std::string moved = reader.path + ".away";
    ASSERT_EQ(std::rename(reader.path.c_str(), moved.c_str()), 0);
    reader.save_card("ab", "en");  // a new key, so a new job starts (the shared connection still writes)

    // A selection and an open popup of the shown document.
    reader.views.reader_selection.document_id = reader.app.document.id;
    reader.views.reader_selection.anchor = Reader_Position{true, 0, 0, 7, 15};
    reader.views.reader_selection.focus = reader.views.reader_selection.anchor;
    reader.views.reader.popup.open = true;
    reader.views.reader.popup.definition.document_id = reader.app.document.id;

    int errors = 0;
    std::string last_status;
    for (int frame = 0; frame < 60; frame++) {
        // The status is reset before each frame, so an error is counted only in the frame that
        // raises it.
        reader.app.status = App_Status::Idle;
        reader.app.status_message.clear();
        ensure_reader_cache(ui);
        if (reader.app.status == App_Status::Error) {
            errors++;
            last_status = reader.app.status_message;
        }
        // Let a started job finish before the next frame, and move the clock 100 ms per frame.
        ASSERT_TRUE(reader.wait_for_job());
        reader.clock.now += 100;
    }
    // Six seconds: one failing attempt per second, each reported once.
    EXPECT_GE(errors, 5);
    EXPECT_LE(errors, 7);
    EXPECT_FALSE(last_status.empty());
    EXPECT_TRUE(reader.views.reader.popup.open) << "the popup survives the failures";
    EXPECT_TRUE(reader.views.reader_selection.anchor.valid) << "the selection survives the failures";
    EXPECT_TRUE(reader.views.reader_matches.saved_matches.empty());

    // The file is back: the next attempt builds the index and the underlines appear.
    ASSERT_EQ(std::rename(moved.c_str(), reader.path.c_str()), 0);
    // Forty frames give four seconds of fake time, well over the one-second retry delay, and the
    // loop ends as soon as a match appears.
    for (int frame = 0; frame < 40 && reader.views.reader_matches.saved_matches.empty(); frame++) {
        ensure_reader_cache(ui);
        ASSERT_TRUE(reader.wait_for_job());
        reader.clock.now += 100;
    }
    ASSERT_EQ(reader.views.reader_matches.saved_matches.size(), 1u);
    EXPECT_EQ(reader.views.reader_matches.saved_matches[0].start, 7);
    EXPECT_TRUE(reader.views.reader.popup.open);
}

TEST(Reader_Matches, AJobThatCannotStartIsRetriedASecondLater) {
    Matching_Reader reader;
    // The counter is static because a lambda used as a function pointer cannot capture a local. It
    // is set again below so that a repeated run in the same process starts from zero.
    static int starts = 0;
    starts = 0;
    reader.views.services.start_index_job = [](void*, Repository*, uint64_t, uint64_t) -> Reader_Index_Job* {
        starts++;
        return nullptr;
    };
    ensure_reader_cache(reader.ui());
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(reader.app.status, App_Status::Error);
    EXPECT_EQ(reader.app.status_message, "Could not start vocabulary matching");
    // 999 ms after the failure is still too early; the one added further down completes the 1000
    // ms and allows the second start.
    reader.clock.now += 999;
    ensure_reader_cache(reader.ui());
    EXPECT_EQ(starts, 1);
    reader.clock.now += 1;
    ensure_reader_cache(reader.ui());
    EXPECT_EQ(starts, 2);
}

TEST(Reader_Matches, ANewDocumentClosesThePopupAndClearsTheSelection) {
    Matching_Reader reader;
    ensure_reader_cache(reader.ui());
    ASSERT_TRUE(reader.wait_for_job());
    ensure_reader_cache(reader.ui());
    reader.views.reader.popup.open = true;
    reader.views.reader_selection.document_id = reader.app.document.id;
    reader.views.reader_selection.anchor.valid = true;
    ensure_reader_cache(reader.ui());
    EXPECT_TRUE(reader.views.reader.popup.open) << "same identity: nothing closes";
    // The document stays the same here. Raising the revision alone is enough to give the shown
    // text a new identity, and that closes the popup and clears the selection.
    reader.app.vocabulary_marks_revision++;
    ensure_reader_cache(reader.ui());
    EXPECT_FALSE(reader.views.reader.popup.open);
    EXPECT_FALSE(reader.views.reader_selection.anchor.valid);
}
