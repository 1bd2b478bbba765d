/*
 * Gives the Anki tests generated recordings, a card database in a temporary place and a way to
 * have finished packages read by outside tools. Anki_Profile opens its repository on construction,
 * and its methods fill and read it, turning storage errors into test failures. The package checks
 * quote their paths, run one command for all packages and take the last line printed as a JSON
 * summary. When a check fails they record a failure and return a null value, so callers must
 * expect null.
 */
#include "anki_test_support.h"

#include <sys/wait.h>

#include <cstdio>

#include "domain/normalize.h"
#include "storage/card_audio.h"
#include "storage/storage.h"

std::string anki_test_wav(int seed, size_t bytes) {
    auto le32 = [](uint32_t v) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[size_t(i)] = char((v >> (8 * i)) & 0xff);
        return out;
    };
    auto le16 = [](uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    // The data size is rounded down to whole 16-bit samples: 5000 bytes give 4956 of data after
    // the 44-byte header, and so do 5001. Requests of 44 or less still get one sample.
    uint32_t data_bytes = uint32_t(bytes > 44 ? (bytes - 44) & ~size_t(1) : 2);
    // The RIFF size leaves out its own first 8 bytes, hence 36 and not 44. The format is mono
    // 16-bit PCM at 16000 Hz, so 32000 bytes per second.
    std::string wav = "RIFF" + le32(36 + data_bytes) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
                      le32(32000) + le16(2) + le16(16) + "data" + le32(data_bytes);
    wav.reserve(wav.size() + data_bytes);
    uint32_t state = uint32_t(seed) * 2654435761u + 1;
    for (uint32_t i = 0; i < data_bytes / 2; ++i) {
        state = state * 1103515245u + 12345u;
        // Takes the upper half of the state, since the low bits of such a generator repeat
        // quickly. Unsigned overflow wraps, so a seed gives the same bytes everywhere.
        wav += le16(uint16_t(state >> 16));
    }
    return wav;
}

Anki_Profile::Anki_Profile() {
    database_path = temp.file("quenlith.db");
    EXPECT_EQ(repository_open(&repository, database_path), "");
}

Anki_Profile::~Anki_Profile() { repository_close(&repository); }

int64_t Anki_Profile::add_card(const Anki_Test_Card& fields) {
    Card card;
    card.source_text = fields.source_text;
    card.normalized_source = normalize_for_match(fields.source_text);
    card.translation = fields.translation;
    card.definition = fields.definition;
    card.source_language = fields.source_language;
    card.target_language = fields.target_language;
    card.source_context = fields.source_context;
    card.translated_context = fields.translated_context;
    int64_t id = 0;
    int32_t encounters = 0;
    EXPECT_EQ(upsert_card(&repository, card, 1000, &id, &encounters), "");
    return id;
}

std::string Anki_Profile::add_audio(int64_t card_id, const std::string& wav) {
    Card_Audio saved;
    EXPECT_EQ(save_pronunciation_audio(&repository, Saved_Audio_Owner::Vocabulary, card_id, wav, "voice", "ja-JP", 0,
                                       2000, nullptr, nullptr, nullptr, &saved),
              "");
    return saved.relative_path;
}

std::vector<Card> Anki_Profile::cards() {
    std::vector<Card> cards;
    EXPECT_EQ(list_cards(&repository, &cards), "");
    return cards;
}

std::string Anki_Profile::file_path(const std::string& relative_path) const { return temp.file(relative_path); }

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Returns the exit code, or -1 if the pipe could not be opened or the command did not exit
// normally.
int run_command(const std::string& command, std::string* output) {
    output->clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[65536];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, got);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

nlohmann::json run_checker(const std::string& command, const char* what) {
    std::string output;
    int status = run_command(command + " 2>&1", &output);
    if (status != 0) {
        ADD_FAILURE() << what << " refused the package (exit " << status << "):\n" << output.substr(0, 4000);
        return nullptr;
    }
    // The summary is the last line; a tool may print warnings before it.
    std::string last = output;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    size_t line = last.rfind('\n');
    if (line != std::string::npos) last = last.substr(line + 1);
    // Parses without exceptions: bad text gives a discarded value, which is not an object and so
    // fails the test below.
    nlohmann::json summary = nlohmann::json::parse(last, nullptr, false);
    if (!summary.is_object()) {
        ADD_FAILURE() << what << " printed no JSON:\n" << output.substr(0, 4000);
        return nullptr;
    }
    return summary;
}

}  // namespace

nlohmann::json check_packages_with_python(const std::vector<std::string>& package_paths) {
    std::string command = "python3 " + shell_quote(std::string(QUENLITH_SOURCE_DIR) + "/tests/app/anki/check_apkg.py");
    for (const std::string& path : package_paths) command += " " + shell_quote(path);
    return run_checker(command, "check_apkg.py");
}

nlohmann::json read_packages_with_anki_reader(const std::vector<std::string>& package_paths) {
    std::string command = "node " + shell_quote(std::string(QUENLITH_SOURCE_DIR) + "/tests/app/anki/read_apkg.mjs") +
                          " " + shell_quote(std::string(QUENLITH_DEPS_DIR) + "/npm/anki-reader");
    for (const std::string& path : package_paths) command += " " + shell_quote(path);
    return run_checker(command, "anki-reader");
}
