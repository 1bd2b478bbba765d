// The export record: card fronts and backs as HTML, tags, note keys, sync identities and the distinct
// recordings the cards refer to. Pure data preparation on the calling thread; the repository is read only to
// load saved recordings.
#include <unordered_map>

#include "app/anki/anki.h"
#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"
#include "storage/card_audio.h"

namespace {

// A field of nothing but white space counts as missing: it earns no section on the back and does
// not make a card complete.
bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// The length is in bytes, not characters: "de" becomes "2:de". With the length in front, a '|' or
// ':' inside a value cannot be mistaken for a separator, so different field lists never join to
// the same text.
void append_length_prefixed(std::string* out, std::string_view text) {
    *out += std::to_string(text.size());
    *out += ':';
    *out += text;
}

// The part of a stored relative path after its last '/' or '\'.
std::string_view path_file_name(std::string_view path) {
    // "audio/a.wav" gives "a.wav", and a path without a separator is returned whole. A path that
    // ends in a separator gives an empty name, which resolve_sound rejects.
    size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// The dictionary section's body; nothing when the entry is empty.
void write_dictionary_section(std::string* back, const Dictionary_Result& entry, bool* has_content) {
    if (entry.senses.empty() && entry.lemma.empty() && entry.reading.empty() && entry.grammar_note.empty()) return;
    write_anki_section_start(back, "Dictionary", has_content);
    // True once the section body holds a line, so that "<br>" goes between lines and not straight
    // after the title, which already ends in one.
    bool written = false;
    if (!entry.lemma.empty()) {
        *back += "Lemma: ";
        write_anki_html_text(back, entry.lemma);
        if (!entry.reading.empty()) {
            *back += "<br>Reading: ";
            write_anki_html_text(back, entry.reading);
        }
        written = true;
    } else if (!entry.reading.empty()) {
        *back += "Reading: ";
        write_anki_html_text(back, entry.reading);
        written = true;
    }
    if (!entry.grammar_note.empty()) {
        *back += written ? "<br>Usage: " : "Usage: ";
        write_anki_html_text(back, entry.grammar_note);
        written = true;
    }
    // Senses are numbered from 1. A lemma "gehen" with one sense "go" marked "verb" gives "Lemma:
    // gehen<br>1. go (verb)".
    for (size_t i = 0; i < entry.senses.size(); ++i) {
        if (written) *back += "<br>";
        written = true;
        *back += std::to_string(i + 1);
        *back += ". ";
        write_anki_html_text(back, entry.senses[i].meaning);
        if (!entry.senses[i].part_of_speech.empty()) {
            *back += " (";
            write_anki_html_text(back, entry.senses[i].part_of_speech);
            *back += ')';
        }
    }
}

std::string card_back(const Card& card, std::string_view sound_file) {
    std::string back;
    // Carried through every section: it decides whether the next one needs a blank line before it.
    bool has_content = false;
    // The translation opens the back without a title, so has_content is set by hand here; the
    // titled sections leave that to write_anki_section_start.
    if (!blank(card.translation)) {
        write_anki_html_text(&back, card.translation);
        has_content = true;
    }
    if (!blank(card.definition)) {
        write_anki_section_start(&back, "Definition", &has_content);
        write_anki_html_text(&back, card.definition);
    }
    write_dictionary_section(&back, card.dictionary, &has_content);
    bool source_context = !blank(card.source_context);
    bool translated_context = !blank(card.translated_context);
    // Both contexts share one section. The "<br>" between them is written only when both are
    // present.
    if (source_context || translated_context) {
        write_anki_section_start(&back, "Context", &has_content);
        if (source_context) write_anki_html_text(&back, card.source_context);
        if (translated_context) {
            if (source_context) back += "<br>";
            back += "<em>";
            write_anki_html_text(&back, card.translated_context);
            back += "</em>";
        }
    }
    if (!card.aliases.empty()) {
        write_anki_section_start(&back, "Aliases", &has_content);
        for (size_t i = 0; i < card.aliases.size(); ++i) {
            if (i > 0) back += ", ";
            write_anki_html_text(&back, card.aliases[i]);
        }
    }
    if (!sound_file.empty()) {
        if (has_content) back += "<br><br>";
        back += "[sound:";
        back += sound_file;
        back += ']';
    }
    return back;
}

// State for one export run. The map holds indexes instead of pointers because out->media grows
// while cards are resolved, and a reallocation would leave pointers dangling.
struct Sound_Resolver {
    Repository* repository = nullptr;
    Anki_Export* out = nullptr;
    std::unordered_map<std::string, size_t> media_by_key;  // cache key -> index in out->media
};

// The card's sound file name, or empty. Counts audio and unavailable audio; a load error fails the export.
std::string resolve_sound(Sound_Resolver* resolver, const Card& card, std::string* sound_file) {
    sound_file->clear();
    // A card without saved audio is not a failure: it changes neither audio counter.
    if (!resolver->repository || card.audio.relative_path.empty()) return "";
    Card_Audio audio;
    std::string wav;
    bool found = false;
    std::string error = load_card_audio(resolver->repository, card.id, &audio, &wav, &found);
    if (!error.empty()) return "Could not load saved pronunciation audio for the Anki export";
    Anki_Export* out = resolver->out;
    if (!found) {
        ++out->audio_unavailable_count;
        return "";
    }
    // Cards with the same cache key share one media entry, and the bytes just loaded are dropped.
    // audio_count counts cards, not files: three cards over two recordings give an audio_count of
    // 3 and two media entries.
    auto existing = resolver->media_by_key.find(audio.cache_key);
    if (existing != resolver->media_by_key.end()) {
        *sound_file = out->media[existing->second].file_name;
        ++out->audio_count;
        return "";
    }
    std::string_view name = path_file_name(audio.relative_path);
    if (name.empty() || name == "." || name == "..") {
        ++out->audio_unavailable_count;
        return "";
    }
    // The size before the push is the index the new entry will get, so this line must stay ahead
    // of the push_back.
    resolver->media_by_key.emplace(audio.cache_key, out->media.size());
    out->media.push_back(Anki_Export_Media{std::string(name), audio.cache_key, std::move(wav)});
    *sound_file = std::string(name);
    ++out->audio_count;
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Text rules
// ---------------------------------------------------------------------------------------------------------

void write_anki_html_text(std::string* builder, std::string_view text) {
    // Works by code point and advances by the decoded length. No raw U+001F reaches the output,
    // and insert_notes_and_cards relies on that when it joins front and back with that character.
    for (size_t offset = 0; offset < text.size();) {
        char32_t cp = 0;
        size_t length = utf8_decode(text, offset, &cp);
        switch (cp) {
            case U'&': *builder += "&amp;"; break;
            case U'<': *builder += "&lt;"; break;
            case U'>': *builder += "&gt;"; break;
            case U'"': *builder += "&quot;"; break;
            case U'\'': *builder += "&#39;"; break;
            case U'\t': *builder += "&#9;"; break;
            case U'\r':
                *builder += "<br>";
                // A CR LF pair is one line break: "a\r\nb" gives "a<br>b". Widening length skips
                // the LF, which would otherwise add a second "<br>".
                if (offset + 1 < text.size() && text[offset + 1] == '\n') ++length;
                break;
            case U'\n': *builder += "<br>"; break;
            default:
                if (cp < 0x20 || cp == 0x7F) break;  // Anki strips these; U+001F would split the fields
                utf8_append(*builder, cp);
                break;
        }
        offset += length;
    }
}

// The first section on a back gets no leading blank line. The flag is then set, even if the caller
// writes no body.
void write_anki_section_start(std::string* builder, std::string_view title, bool* has_content) {
    if (*has_content) *builder += "<br><br>";
    *builder += "<b>";
    write_anki_html_text(builder, title);
    *builder += "</b><br>";
    *has_content = true;
}

namespace {

// ASCII only. Each byte of a multi-byte UTF-8 character fails the test, so append_identifier
// treats such a character as several unwanted bytes.
bool identifier_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

// Kept bytes as they are (lower-cased when asked); others '_' once the output has begun.
void append_identifier(std::string* out, std::string_view text, bool lower) {
    // Unwanted bytes before the first kept one are dropped; later ones become one '_' each. "(zh
    // Hans)" gives "zh_Hans_", or "zh_hans_" when lower-cased.
    bool started = false;
    for (unsigned char c : text) {
        if (identifier_byte(c)) {
            if (lower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            *out += static_cast<char>(c);
            started = true;
        } else if (started) {
            *out += '_';
        }
    }
}

}  // namespace

// The caller's prefix brings the space that separates tags: " source_" and "zh-TW" append "
// source_zh-tw". Spaces inside a language become '_', so one language stays one tag.
void write_anki_language_tag(std::string* builder, std::string_view prefix, std::string_view language) {
    if (blank(language)) return;
    *builder += prefix;
    append_identifier(builder, language, true);
}

// Keeps the case, unlike the tags. The result is empty when the name has no ASCII letter, digit,
// '_' or '-'; anki_collection_ids handles that case.
std::string anki_safe_identifier(std::string_view name) {
    std::string out;
    append_identifier(&out, name, false);
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Building the export
// ---------------------------------------------------------------------------------------------------------

std::string build_anki_vocabulary_export(std::span<const Card> cards, std::string_view source_language,
                                         Repository* repository, Anki_Export* out) {
    // The output is emptied first and filled only at the end from a local result, so a failed
    // export leaves it empty instead of half built. out must not be null.
    free_anki_export(out);
    Anki_Export result;
    result.language = std::string(source_language);
    Sound_Resolver resolver{repository, &result, {}};
    for (const Card& card : cards) {
        // An exact byte comparison. Cards of other languages are skipped without being counted as
        // incomplete.
        if (card.source_language != source_language) continue;
        if (blank(card.translation) && blank(card.definition)) {
            ++result.incomplete_count;
            continue;
        }
        Anki_Export_Card exported;
        std::string error = resolve_sound(&resolver, card, &exported.sound_file);
        // One load error gives up the whole export, including the cards already prepared.
        if (!error.empty()) {
            free_anki_export(&result);
            return error;
        }
        write_anki_html_text(&exported.front, card.source_text);
        // The back embeds the sound file name, so resolve_sound has to run before this.
        exported.back = card_back(card, exported.sound_file);
        exported.tags = "quenlith";
        write_anki_language_tag(&exported.tags, " source_", card.source_language);
        write_anki_language_tag(&exported.tags, " target_", card.target_language);
        // note_guid hashes this text, so a change to its format gives every exported note a new
        // guid.
        exported.note_key = std::to_string(card.id) + ":" + card.source_language + ":" + card.target_language + ":" +
                            card.normalized_source;
        // For a card from "en" to "de" with the normalized source "house" this builds
        // "tw1|2:en|2:de|5:house".
        exported.sync_identity = "tw1|";
        append_length_prefixed(&exported.sync_identity, card.source_language);
        exported.sync_identity += '|';
        append_length_prefixed(&exported.sync_identity, card.target_language);
        exported.sync_identity += '|';
        append_length_prefixed(&exported.sync_identity, card.normalized_source);
        result.cards.push_back(std::move(exported));
        ++result.card_count;
    }
    *out = std::move(result);
    return "";
}

// Assigning a fresh value releases the contents and zeroes the counters, so the record can be used
// again. Null is accepted.
void free_anki_export(Anki_Export* export_) {
    if (!export_) return;
    *export_ = Anki_Export{};
}
