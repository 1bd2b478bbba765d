// The sync against a stateful fake AnkiConnect: the request chain and its bodies byte for byte, reruns, old-deck
// moves, duplicates, the error table, an address where nothing listens, and the deck names.
#include <sys/socket.h>

#include "anki_sync_test_support.h"
#include "domain/base/hash.h"

namespace {

using json = nlohmann::json;

// The deck that language "ja" maps to. Deck_Names spells the same string out again, so a change of
// the naming scheme shows up in both places.
const char* const deck_ja = "Quenlith Sync - Japanese (ja)";

// Joins the body as text, with no JSON library, because the test compares bytes: key order and the
// lack of spaces count. The params must already be valid JSON. For example, envelope("version",
// "{}") gives {"action":"version","version":6,"params":{}}.
std::string envelope(const std::string& action, const std::string& params) {
    return "{\"action\":\"" + action + "\",\"version\":6,\"params\":" + params + "}";
}

// Puts the note type straight into the fake, so a run finds it and sends no createModel. The order
// of the fields matters: the identity comes first, and Error_Table shows that a different first
// field is refused. Callers hold the fake's mutex once its server is running.
void prepare_note_type(Fake_Anki& anki) { anki.models["Quenlith Sync v1"] = {"QuenlithKey", "Front", "Back"}; }

TEST(Anki_Sync, Empty_Anki_Gets_The_Note_Type_The_Deck_And_Verified_Notes) {
    Anki_Sync_Fixture fixture;
    // The first word carries a recording large enough that libcurl would have asked for "100-continue".
    Anki_Export export_ = sync_export({sync_card("taberu", "to eat"), sync_card("nomu", "to drink")});
    // 819200 bytes become 1092268 characters in base64, which takes the addNote body above 1 MiB,
    // the size from which libcurl asks first.
    std::string wav = anki_test_wav(5, 800 * 1024);
    export_.media.push_back({"quenlith-abc.wav", "abc", wav});
    export_.cards[0].sound_file = "quenlith-abc.wav";
    // The export text ends with the sound reference, but the addNote body below carries only "to
    // eat" and names Back in its audio part. The fake then appends the reference, so leaving it in
    // the text would give it twice.
    export_.cards[0].back += "<br><br>[sound:quenlith-abc.wav]";
    export_.audio_count = 1;
    // No card in the export stands for these two counts. They only have to come back in the result
    // as incomplete_skipped and audio_unavailable.
    export_.incomplete_count = 2;
    export_.audio_unavailable_count = 1;

    Anki_Sync_Result result = fixture.run(export_);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.added, 2);
    EXPECT_EQ(result.already_present, 0);
    EXPECT_EQ(result.moved, 0);
    EXPECT_EQ(result.incomplete_skipped, 2);
    EXPECT_EQ(result.audio_unavailable, 1);

    std::lock_guard lock(fixture.anki.mutex);
    // The full order on an empty Anki. The fields are read back even after createModel, and the
    // empty findNotes reply leaves nothing to look up. Each note is then added and verified before
    // the next one is sent. The fake numbers notes and cards from one sequence: note 1002 has card
    // 1003, note 1004 has card 1005. In the identity every part follows its length, so "taberu" is
    // written 6:taberu.
    std::vector<std::string> expected = {
        envelope("version", "{}"),
        envelope("modelNames", "{}"),
        envelope("createModel",
                 R"({"modelName":"Quenlith Sync v1","inOrderFields":["QuenlithKey","Front","Back"],)"
                 R"("cardTemplates":[{"Name":"Vocabulary","Front":"{{Front}}","Back":"{{FrontSide}}<hr id=answer>{{Back}}"}]})"),
        envelope("modelFieldNames", R"({"modelName":"Quenlith Sync v1"})"),
        envelope("createDeck", R"j({"deck":"Quenlith Sync - Japanese (ja)"})j"),
        envelope("findNotes", R"({"query":"note:\"Quenlith Sync v1\""})"),
        envelope("addNote", R"j({"note":{"deckName":"Quenlith Sync - Japanese (ja)","modelName":"Quenlith Sync v1",)j"
                            R"("fields":{"QuenlithKey":"tw1|2:ja|2:en|6:taberu","Front":"taberu","Back":"to eat"},)"
                            R"("tags":["quenlith","source_ja","target_en"],"audio":[{"filename":"quenlith-abc.wav",)"
                            R"("data":")" + base64_encode(wav) + R"(","fields":["Back"]}]}})"),
        envelope("notesInfo", R"({"notes":[1002]})"),
        envelope("cardsInfo", R"({"cards":[1003]})"),
        envelope("addNote", R"j({"note":{"deckName":"Quenlith Sync - Japanese (ja)","modelName":"Quenlith Sync v1",)j"
                            R"("fields":{"QuenlithKey":"tw1|2:ja|2:en|4:nomu","Front":"nomu","Back":"to drink"},)"
                            R"("tags":["quenlith","source_ja","target_en"]}})"),
        envelope("notesInfo", R"({"notes":[1004]})"),
        envelope("cardsInfo", R"({"cards":[1005]})"),
    };
    // Fatal on a mismatch, because the loop below indexes the recorded calls by the length of the
    // expected list.
    ASSERT_EQ(fixture.anki.calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Fake_Anki_Call& call = fixture.anki.calls[i];
        EXPECT_EQ(call.body, expected[i]) << "request " << i;
        EXPECT_EQ(call.headers.count("Expect"), 0u) << "request " << i;
        auto type = call.headers.find("Content-Type");
        ASSERT_NE(type, call.headers.end());
        EXPECT_EQ(type->second, "application/json");
    }
    EXPECT_TRUE(fixture.anki.forbidden.empty());
    ASSERT_EQ(fixture.anki.notes.size(), 2u);
    // The note of "taberu", the first one added. Its fields keep the order of the note type, so
    // index 2 is Back.
    const Fake_Anki_Note& first = fixture.anki.notes.begin()->second;
    EXPECT_EQ(first.fields[2].second, "to eat[sound:quenlith-abc.wav]");  // Anki adds the reference itself
    EXPECT_EQ(fixture.anki.media["quenlith-abc.wav"], base64_encode(wav));
    for (const auto& [id, card] : fixture.anki.cards) EXPECT_EQ(card.deck, deck_ja);
}

// Four notes are in Anki beforehand, and the export has three words. Each existing note shows one
// reason to move a card or to leave it alone, and the second run shows that the first one left
// nothing to do.
TEST(Anki_Sync, Second_Run_Adds_Nothing_And_Old_Deck_Cards_Move) {
    Anki_Sync_Fixture fixture;
    Anki_Export export_ = sync_export({sync_card("taberu", "to eat"), sync_card("nomu", "to drink"),
                                       sync_card("miru", "to see")});
    {
        // The fixture has already started the server, so its state is changed under the mutex. The
        // block ends before the run, which needs the server to answer.
        std::lock_guard lock(fixture.anki.mutex);
        prepare_note_type(fixture.anki);
        // This language's note under the old deck naming, one the user moved elsewhere, and another language.
        fixture.anki.add_note("Quenlith Sync v1",
                              {{"QuenlithKey", export_.cards[0].sync_identity}, {"Front", "taberu"}, {"Back", "x"}},
                              "Quenlith Sync::ja");
        // The Back text "x" differs from the export's "to drink", and the word still counts as
        // present: notes are matched by identity, not by content. A card in a deck of the user's
        // choice stays there.
        fixture.anki.add_note("Quenlith Sync v1",
                              {{"QuenlithKey", export_.cards[1].sync_identity}, {"Front", "nomu"}, {"Back", "x"}},
                              "My own deck");
        // This note has the same note type, so findNotes returns it too. Its deck follows the old
        // naming, but for "de", and a sync of "ja" leaves it where it is.
        fixture.anki.add_note("Quenlith Sync v1",
                              {{"QuenlithKey", sync_card("Haus", "house", "de").sync_identity}, {"Front", "Haus"},
                               {"Back", "house"}},
                              "Quenlith Sync::de");
        fixture.anki.add_note("Basic", {{"Front", "unrelated"}, {"Back", "unrelated"}}, "Default");
    }
    Anki_Sync_Result result = fixture.run(export_);
    EXPECT_EQ(result.error, "");
    // "taberu" counts twice, as moved and as already present. With "nomu" that makes two present,
    // and only "miru" is added.
    EXPECT_EQ(result.moved, 1);
    EXPECT_EQ(result.already_present, 2);
    EXPECT_EQ(result.added, 1);
    {
        std::lock_guard lock(fixture.anki.mutex);
        std::map<std::string, std::string> deck_of_front;
        for (const auto& [id, note] : fixture.anki.notes) {
            // Index 1 is Front in the sync's notes but Back in the Basic note, which is why that
            // note has "unrelated" in both fields. A note with fewer than two fields would land
            // under the empty key.
            deck_of_front[note.fields.size() > 1 ? note.fields[1].second : ""] = fixture.anki.cards[note.cards[0]].deck;
        }
        EXPECT_EQ(deck_of_front["taberu"], deck_ja);
        EXPECT_EQ(deck_of_front["nomu"], "My own deck");
        EXPECT_EQ(deck_of_front["Haus"], "Quenlith Sync::de");
        EXPECT_EQ(deck_of_front["unrelated"], "Default");
        EXPECT_EQ(deck_of_front["miru"], deck_ja);
        EXPECT_TRUE(fixture.anki.forbidden.empty());
        // Drops the requests of the first run, so that the list compared below belongs to the
        // second run alone.
        fixture.anki.calls.clear();
    }

    Anki_Sync_Result again = fixture.run(export_);
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.added, 0);
    EXPECT_EQ(again.already_present, 3);
    EXPECT_EQ(again.moved, 0);
    // The deck is requested on every run, even when it exists. The four notes of the sync's type
    // fit in one batch, so one notesInfo and one cardsInfo suffice, and no request adds or moves
    // anything.
    EXPECT_EQ(fixture.anki.actions(), (std::vector<std::string>{"version", "modelNames", "modelFieldNames",
                                                                "createDeck", "findNotes", "notesInfo", "cardsInfo"}));
    EXPECT_TRUE(fixture.anki.forbidden.empty());
}

TEST(Anki_Sync, Reads_In_Batches_Of_100) {
    Anki_Sync_Fixture fixture;
    std::vector<Anki_Export_Card> cards;
    {
        std::lock_guard lock(fixture.anki.mutex);
        prepare_note_type(fixture.anki);
        for (int i = 0; i < 250; ++i) {
            Anki_Export_Card card = sync_card("w" + std::to_string(i), "m");
            // The notes have no Back field and already sit in the language deck, so the run only
            // reads: nothing is added or moved, and the batch sizes below come from the lookup
            // alone.
            fixture.anki.add_note("Quenlith Sync v1", {{"QuenlithKey", card.sync_identity}, {"Front", card.front}},
                                  deck_ja);
            cards.push_back(card);
        }
    }
    Anki_Sync_Result result = fixture.run(sync_export(cards));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.already_present, 250);
    std::lock_guard lock(fixture.anki.mutex);
    std::vector<size_t> notes_batches;
    std::vector<size_t> cards_batches;
    for (const Fake_Anki_Call& call : fixture.anki.calls) {
        if (call.action == "notesInfo") notes_batches.push_back(call.params["notes"].size());
        if (call.action == "cardsInfo") cards_batches.push_back(call.params["cards"].size());
    }
    // 250 notes with one card each are read as 100 + 100 + 50, for notes and cards alike. The
    // remainder goes out as a smaller batch, so no id is dropped.
    EXPECT_EQ(notes_batches, (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(cards_batches, (std::vector<size_t>{100, 100, 50}));
}

// A duplicate has a different outcome depending on where it turns up: within the export it counts
// as present, among Anki's notes it stops the run before anything is added, and when Anki refuses
// a note the run ends at that word.
TEST(Anki_Sync, Duplicates) {
    {
        SCOPED_TRACE("one identity twice in the export");
        Anki_Sync_Fixture fixture;
        // The translations differ, but sync_card builds the identity from the languages and the
        // word alone. The second card therefore matches the note that the first one has just
        // created.
        Anki_Sync_Result result = fixture.run(sync_export({sync_card("taberu", "to eat"), sync_card("taberu", "eat")}));
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(result.added, 1);
        EXPECT_EQ(result.already_present, 1);
    }
    {
        SCOPED_TRACE("one identity twice in Anki");
        Anki_Sync_Fixture fixture;
        Anki_Export_Card card = sync_card("taberu", "to eat");
        {
            std::lock_guard lock(fixture.anki.mutex);
            prepare_note_type(fixture.anki);
            // Of another language: the identity test covers every language.
            std::string other = sync_card("Haus", "house", "de").sync_identity;
            // Two notes share the identity of "Haus", while the export holds only "taberu". The
            // run still fails, and the loop over the actions confirms that no addNote was sent
            // before the error.
            fixture.anki.add_note("Quenlith Sync v1", {{"QuenlithKey", other}}, "Quenlith Sync::de");
            fixture.anki.add_note("Quenlith Sync v1", {{"QuenlithKey", other}}, "Default");
        }
        Anki_Sync_Result result = fixture.run(sync_export({card}));
        EXPECT_EQ(result.error, "Anki has duplicate Quenlith sync identities");
        EXPECT_EQ(result.added, 0);
        for (const std::string& action : fixture.anki.actions()) EXPECT_NE(action, "addNote");
    }
    {
        SCOPED_TRACE("Anki refuses a duplicate");
        Anki_Sync_Fixture fixture;
        fixture.anki.intercept = [](const Fake_Anki_Call& call, int nth, int*, std::string* body) {
            // The second addNote is the one for "nomu". Returning false leaves the reply to the
            // fake, so "taberu" is stored as usual. The refusal ends the run before "miru" is
            // sent, which leaves one note.
            if (call.action != "addNote" || nth != 2) return false;
            *body = R"({"result":null,"error":"cannot create note because it is a duplicate"})";
            return true;
        };
        Anki_Sync_Result result = fixture.run(
            sync_export({sync_card("taberu", "to eat"), sync_card("nomu", "to drink"), sync_card("miru", "to see")}));
        EXPECT_EQ(result.error, "AnkiConnect: cannot create note because it is a duplicate");
        EXPECT_EQ(result.added, 1);
        std::lock_guard lock(fixture.anki.mutex);
        EXPECT_EQ(fixture.anki.notes.size(), 1u);
    }
}

// Replaces the reply of the nth request of `action`.
std::function<bool(const Fake_Anki_Call&, int, int*, std::string*)> reply_with(std::string action, int nth, int status,
                                                                                std::string body) {
    // Captures by value, because the closure is kept in the fake long after the arguments are
    // gone.
    return [=](const Fake_Anki_Call& call, int n, int* out_status, std::string* out_body) {
        if (call.action != action || n != nth) return false;
        *out_status = status;
        *out_body = body;
        return true;
    };
}

// Edits the result of the nth request of `action`.
std::function<void(const Fake_Anki_Call&, json*)> rewrite_result(std::string action, int nth,
                                                                 std::function<void(json*)> edit) {
    // The count sits behind a shared pointer because the lambda's call operator is const and
    // std::function may be copied: every copy then advances the same count.
    auto seen = std::make_shared<int>(0);
    return [=](const Fake_Anki_Call& call, json* result) {
        // The action is tested first, so requests of other actions do not advance the count. With
        // nth 1 the first matching reply is edited and later ones pass unchanged.
        if (call.action == action && ++*seen == nth) edit(result);
    };
}

// Each case bends one reply or one piece of the fake's state, then syncs "taberu" and "nomu" and
// compares the exact error text and the number of notes added. An empty error marks a case the
// sync must get through.
TEST(Anki_Sync, Error_Table) {
    Anki_Export_Card taberu = sync_card("taberu", "to eat");
    Anki_Export_Card nomu = sync_card("nomu", "to drink");
    // Puts the note of "taberu" in Anki beforehand, so that the first notesInfo and cardsInfo are
    // the lookup of existing notes. Without it, the first ones check the note just added, and the
    // same edit leads to a different error.
    auto existing = [&](Fake_Anki& anki) {
        prepare_note_type(anki);
        anki.add_note("Quenlith Sync v1", {{"QuenlithKey", taberu.sync_identity}}, deck_ja);
    };
    struct Case {
        const char* name;
        std::function<void(Fake_Anki&)> prepare;
        const char* error;
        // A word counts only after its note and card have been verified. A failure at "taberu"
        // therefore gives 0 even though Anki already holds the new note, and a failure at "nomu"
        // gives 1.
        int64_t added;
    } cases[] = {
        {"HTTP 403", [](Fake_Anki& a) { a.intercept = reply_with("version", 1, 403, "Forbidden"); },
         "AnkiConnect returned HTTP 403", 0},
        {"invalid JSON", [](Fake_Anki& a) { a.intercept = reply_with("modelNames", 1, 200, "{\"result\": [}"); },
         "AnkiConnect returned an invalid response during modelNames", 0},
        {"not an object", [](Fake_Anki& a) { a.intercept = reply_with("version", 1, 200, "[\"result\"]"); },
         "AnkiConnect returned an invalid response during version", 0},
        {"error without result", [](Fake_Anki& a) { a.intercept = reply_with("version", 1, 200, R"({"error":"boom"})"); },
         "AnkiConnect returned an invalid response during version", 0},
        {"error with result",
         [](Fake_Anki& a) { a.intercept = reply_with("createDeck", 1, 200, R"({"result":null,"error":"boom"})"); },
         "AnkiConnect: boom", 0},
        {"error of the wrong type",
         [](Fake_Anki& a) { a.intercept = reply_with("version", 1, 200, R"({"result":6,"error":7})"); },
         "AnkiConnect returned an invalid response during version", 0},
        {"result and error null",
         [](Fake_Anki& a) { a.rewrite = rewrite_result("createDeck", 1, [](json* r) { *r = nullptr; }); }, "", 2},
        {"version 5", [](Fake_Anki& a) { a.version = 5; }, "AnkiConnect API version 6 or newer is required", 0},
        {"version as text",
         [](Fake_Anki& a) { a.intercept = reply_with("version", 1, 200, R"({"result":"6","error":null})"); },
         "AnkiConnect API version 6 or newer is required", 0},
        {"note types not a list",
         [](Fake_Anki& a) { a.intercept = reply_with("modelNames", 1, 200, R"({"result":{},"error":null})"); },
         "Anki returned invalid note types", 0},
        {"renamed first field", [](Fake_Anki& a) { a.models["Quenlith Sync v1"] = {"Key", "Front", "Back"}; },
         "The Quenlith Sync v1 note type has incompatible fields", 0},
        {"two fields only", [](Fake_Anki& a) { a.models["Quenlith Sync v1"] = {"QuenlithKey", "Front"}; },
         "The Quenlith Sync v1 note type has incompatible fields", 0},
        {"note ids not integers",
         [](Fake_Anki& a) { a.intercept = reply_with("findNotes", 1, 200, R"({"result":["1"],"error":null})"); },
         "Anki returned invalid note IDs", 0},
        {"short note list",
         [&](Fake_Anki& a) {
             existing(a);
             a.rewrite = rewrite_result("notesInfo", 1, [](json* r) { r->clear(); });
         },
         "Anki returned incomplete note details", 0},
        {"{} for a known note",
         [&](Fake_Anki& a) {
             // The list still has one entry for the one id, so its length is right; the run stops
             // because that entry has no identity field.
             existing(a);
             a.rewrite = rewrite_result("notesInfo", 1, [](json* r) { (*r)[0] = json::object(); });
         },
         "Anki has a Quenlith note with a missing identity", 0},
        {"note without a card",
         [&](Fake_Anki& a) {
             existing(a);
             a.rewrite = rewrite_result("notesInfo", 1, [](json* r) { (*r)[0]["cards"] = json::array(); });
         },
         "Anki has a Quenlith note without a card; check it in Browse", 0},
        {"short card list",
         [&](Fake_Anki& a) {
             existing(a);
             a.rewrite = rewrite_result("cardsInfo", 1, [](json* r) { r->clear(); });
         },
         "Anki returned incomplete card details", 0},
        {"{} for a known card",
         [&](Fake_Anki& a) {
             // One entry for one card, so the list is not short, but it lacks the ids that tie it
             // to the card asked for.
             existing(a);
             a.rewrite = rewrite_result("cardsInfo", 1, [](json* r) { (*r)[0] = json::object(); });
         },
         "Anki returned inconsistent existing card details", 0},
        {"card details not decodable",
         [&](Fake_Anki& a) {
             // The ids are intact and only the deck name has the wrong type, which is reported as
             // invalid rather than inconsistent.
             existing(a);
             a.rewrite = rewrite_result("cardsInfo", 1, [](json* r) { (*r)[0]["deckName"] = 5; });
         },
         "Anki returned invalid card details", 0},
        {"old card not moved",
         [&](Fake_Anki& a) {
             // The card starts in the old deck and stays there despite the move. An accepted
             // request is not enough: the card must really be in the language deck.
             prepare_note_type(a);
             a.add_note("Quenlith Sync v1", {{"QuenlithKey", taberu.sync_identity}}, "Quenlith Sync::ja");
             a.change_deck_ignored = true;
         },
         "Anki did not move an old Quenlith card to the language deck", 0},
        {"addNote without an id",
         [](Fake_Anki& a) { a.intercept = reply_with("addNote", 2, 200, R"({"result":null,"error":null})"); },
         "Anki did not confirm adding a note; run sync again to reconcile", 1},
        {"new note unknown", [](Fake_Anki& a) {
             // No note exists beforehand, so this first notesInfo is the check of the new "taberu"
             // note. The error sends the user to Browse because the note may already be there.
             a.rewrite = rewrite_result("notesInfo", 1, [](json* r) { (*r)[0] = json::object(); });
         },
         "Anki created a note but its card could not be verified; check Browse before retrying", 0},
        {"new note of another identity", [](Fake_Anki& a) {
             a.rewrite = rewrite_result("notesInfo", 1,
                                        [](json* r) { (*r)[0]["fields"]["QuenlithKey"]["value"] = "tw1|other"; });
         },
         "Anki created a note but its card could not be verified; check Browse before retrying", 0},
        {"new card details short", [](Fake_Anki& a) {
             a.rewrite = rewrite_result("cardsInfo", 1, [](json* r) { r->clear(); });
         },
         "Anki created a note but returned incomplete card details", 0},
        {"new card of another note", [](Fake_Anki& a) {
             // The fake's ids here are far above 1, so the card claims to belong to a note other
             // than the one just added.
             a.rewrite = rewrite_result("cardsInfo", 1, [](json* r) { (*r)[0]["note"] = 1; });
         },
         "Anki returned inconsistent card details", 0},
        {"new card with a wrong id", [](Fake_Anki& a) {
             // The second cardsInfo belongs to "nomu", since "taberu" needed just one. That is why
             // one note counts as added.
             a.rewrite = rewrite_result("cardsInfo", 2, [](json* r) { (*r)[0]["cardId"] = 77; });
         },
         "Anki returned inconsistent card details", 1},
        {"new card placed elsewhere, then moved", [](Fake_Anki& a) { a.new_card_deck = "Default"; }, "", 2},
        {"new card left in another deck",
         [](Fake_Anki& a) {
             a.new_card_deck = "Default";
             a.change_deck_ignored = true;
         },
         "Anki placed the new card outside its language deck", 0},
        {"move of the new card unconfirmed",
         [](Fake_Anki& a) {
             // Here the second cardsInfo still belongs to "taberu": the first finds its card in
             // Default, the sync moves it, and the second is to confirm the new deck. The count
             // therefore stays at 0.
             a.new_card_deck = "Default";
             a.rewrite = rewrite_result("cardsInfo", 2, [](json* r) { r->clear(); });
         },
         "Anki did not confirm the new card's deck", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created without starting the server, so that prepare can change the fake's state without
        // the mutex. The server starts only once the case is set up.
        Anki_Sync_Fixture fixture(15000, false);
        c.prepare(fixture.anki);
        ASSERT_TRUE(fixture.anki.start());
        Anki_Sync_Result result = fixture.run(sync_export({taberu, nomu}));
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.added, c.added);
        std::lock_guard lock(fixture.anki.mutex);
        EXPECT_TRUE(fixture.anki.forbidden.empty());
    }
}

// Covers runs that end before the first request, and two whose bad card is noticed only when its
// note is due, after Anki has been contacted. The total at the end tells the two kinds apart.
TEST(Anki_Sync, Preconditions_Send_Nothing) {
    Anki_Sync_Fixture fixture;
    Anki_Export no_language = sync_export({sync_card("taberu", "to eat")}, "");
    no_language.incomplete_count = 3;
    Anki_Sync_Result result = fixture.run(no_language);
    EXPECT_EQ(result.error, "No vocabulary language was selected");
    // The missing language is noticed before the export's counts are copied, so the 3 does not
    // reach the result.
    EXPECT_EQ(result.incomplete_skipped, 0);

    Anki_Export empty = sync_export({});
    empty.incomplete_count = 3;
    empty.audio_unavailable_count = 1;
    // An export without cards is a success, not an error: its counts are reported, and Anki is not
    // contacted at all.
    result = fixture.run(empty);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.incomplete_skipped, 3);
    EXPECT_EQ(result.audio_unavailable, 1);
    EXPECT_EQ(result.added + result.already_present + result.moved, 0);

    // Built by hand because the fixture's run sets a transport each time. Even this early failure
    // must set the done word, since whoever waits for the task polls it.
    Anki_Sync_Task task;
    task.url = fixture.anki.url();
    task.export_ = sync_export({sync_card("taberu", "to eat")});
    sync_anki_vocabulary(&task);
    EXPECT_EQ(task.result.error, "Anki connection is unavailable");
    EXPECT_EQ(task.done.load(), 1);

    Anki_Export bad_identity = sync_export({sync_card("taberu", "to eat")});
    bad_identity.cards[0].sync_identity.clear();
    EXPECT_EQ(fixture.run(bad_identity).error, "A vocabulary word has no sync identity");
    Anki_Export bad_text = sync_export({sync_card("taberu", "to eat")});
    // The byte 0xFF cannot occur in valid UTF-8, so the note cannot be written as JSON.
    bad_text.cards[0].front = "\xFF";
    EXPECT_EQ(fixture.run(bad_text).error, "Could not prepare the Anki note");

    // The bad identity run sends six: version, modelNames, createModel, modelFieldNames,
    // createDeck and findNotes. The bad text run finds the note type in place and sends five.
    // Neither gets as far as addNote.
    EXPECT_EQ(fixture.anki.actions().size(), 11u);  // only the two runs that reached Anki
}

// A port on which nothing listens: bound once by the system, then released.
int free_port() {
    Fake_Anki probe;
    EXPECT_TRUE(probe.start());
    int port = probe.port();
    // Stopped before the number is returned, so that the caller finds the port closed and can
    // later start its own server on it.
    probe.stop();
    return port;
}

// Runs one export against one address twice, first with no server and then with one. The bytes of
// the profile's database are compared after both runs, to show that neither a failed nor a
// successful sync writes to it.
TEST(Anki_Sync, Nothing_Listening_Then_Anki_Started) {
    Anki_Profile profile;
    profile.add_card({"taberu", "to eat"});
    profile.add_card({"nomu", "to drink"});
    std::vector<Card> cards = profile.cards();
    Anki_Export export_;
    ASSERT_EQ(build_anki_vocabulary_export(cards, "ja", &profile.repository, &export_), "");
    // Closed before the file is read, so that anything written on closing is already part of the
    // bytes kept for comparison.
    repository_close(&profile.repository);
    std::string database = read_file_bytes(profile.database_path);

    Anki_Sync_Fixture fixture(15000, false);
    int port = free_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    Anki_Sync_Result result = fixture.run(export_, url);
    EXPECT_EQ(result.error, "AnkiConnect failed during version (Couldn't connect to server). Open Anki and check "
                            "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(result.added + result.already_present + result.moved, 0);
    EXPECT_EQ(read_file_bytes(profile.database_path), database);

    // The same port as in the failed run. The fixture copies the export into each task, so the
    // second run still has both cards.
    ASSERT_TRUE(fixture.anki.start_on(port));
    result = fixture.run(export_, url);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.added, 2);
    EXPECT_EQ(read_file_bytes(profile.database_path), database);
}

TEST(Anki_Sync, Time_Out) {
    // Each request gets 300 ms. The version request is answered normally and modelNames is held,
    // so the error has to name the second step and advise on open dialogs instead of the address.
    Anki_Sync_Fixture fixture(300);
    fixture.anki.hold_action("modelNames");
    Anki_Sync_Result result = fixture.run(sync_export({sync_card("taberu", "to eat")}));
    // Lets the held request go before the fixture's destructor stops the server, which could
    // otherwise wait for it.
    fixture.anki.release();
    EXPECT_EQ(result.error,
              "AnkiConnect timed out during modelNames. Finish any open Anki dialogs or restart Anki, then retry");
}

// A known code gives its language name with the code in brackets, an unknown one only the code.
// The lookup is case-sensitive: "zh-Hans" is known, "zh-hans" is not. A space at the end becomes
// an underscore, and an empty code leaves just the prefix.
TEST(Anki_Sync, Deck_Names) {
    struct Case {
        const char* code;
        const char* deck;
    } cases[] = {
        {"ja", "Quenlith Sync - Japanese (ja)"},
        {"zh-Hans", "Quenlith Sync - Chinese Simplified (zh-Hans)"},
        {"sr-Latn", "Quenlith Sync - Serbian (Latin) (sr-Latn)"},
        {"zh-hans", "Quenlith Sync - zh-hans"},
        {"x-custom", "Quenlith Sync - x-custom"},
        {"ja ", "Quenlith Sync - ja_"},
        {"", "Quenlith Sync - "},
    };
    for (const Case& c : cases) EXPECT_EQ(anki_sync_deck_name(c.code), c.deck) << c.code;
}

}  // namespace
