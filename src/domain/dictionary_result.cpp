// Dictionary entry helpers: emptiness test, clone and free.
#include "domain/dictionary_result.h"

// Leans on the record being a plain value type: copying and freeing use its own copy and default
// assignment, while emptiness looks only at displayable content.
bool dictionary_result_is_empty(const Dictionary_Result& result) {
    return result.senses.empty() && result.lemma.empty() && result.reading.empty() && result.grammar_note.empty();
}

Dictionary_Result clone_dictionary_result(const Dictionary_Result& result) {
    return result;
}

void free_dictionary_result(Dictionary_Result* result) {
    if (result == nullptr) {
        return;
    }
    *result = Dictionary_Result{};
}
