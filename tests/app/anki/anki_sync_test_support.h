// A sync against the fake AnkiConnect through the real libcurl transport.
#pragma once

#include "anki_test_support.h"
#include "fake_ankiconnect.h"

struct Anki_Sync_Fixture {
    Fake_Anki anki;
    Curl_Transport curl;
    Http_Transport transport;

    explicit Anki_Sync_Fixture(int32_t request_timeout_ms = 15000, bool start = true) {
        curl_transport_init(&curl, 2000, request_timeout_ms);
        transport = curl_transport_table(&curl);
        if (start) {
            EXPECT_TRUE(anki.start());
        }
    }
    ~Anki_Sync_Fixture() {
        // The transport first: its pooled keep-alive connections would hold the server's workers.
        curl_transport_destroy(&curl);
        anki.stop();
    }

    // One run on the calling thread; the task's done word is checked.
    Anki_Sync_Result run(const Anki_Export& export_, std::string url = "") {
        Anki_Sync_Task task;
        task.transport = transport;
        task.url = url.empty() ? anki.url() : url;
        task.export_ = export_;
        sync_anki_vocabulary(&task);
        EXPECT_EQ(task.done.load(), 1);
        return task.result;
    }
};

// An export card of language `source` as the export record builds it.
inline Anki_Export_Card sync_card(const std::string& word, const std::string& translation,
                                  const std::string& source = "ja", const std::string& target = "en") {
    Anki_Export_Card card;
    card.front = word;
    card.back = translation;
    card.tags = "quenlith source_" + source + " target_" + target;
    card.note_key = "1:" + source + ":" + target + ":" + word;
    card.sync_identity = "tw1|" + std::to_string(source.size()) + ":" + source + "|" + std::to_string(target.size()) +
                         ":" + target + "|" + std::to_string(word.size()) + ":" + word;
    return card;
}

inline Anki_Export sync_export(std::vector<Anki_Export_Card> cards, const std::string& language = "ja") {
    Anki_Export export_;
    export_.language = language;
    export_.cards = std::move(cards);
    export_.card_count = int64_t(export_.cards.size());
    return export_;
}
