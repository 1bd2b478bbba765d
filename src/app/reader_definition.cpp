/*
 * Copies and releases the word entry, handing its nested dictionary entry to that type's own clone
 * and free functions.
 */
#include "app/reader_definition.h"

Reader_Definition clone_reader_definition(const Reader_Definition& definition) {
    Reader_Definition copy = definition;
    copy.dictionary = clone_dictionary_result(definition.dictionary);
    return copy;
}

void free_reader_definition(Reader_Definition* definition) {
    if (!definition) return;
    free_dictionary_result(&definition->dictionary);
    *definition = Reader_Definition{};
}
