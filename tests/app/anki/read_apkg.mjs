// Reads Anki packages with the npm package anki-reader and prints what it found as one JSON object, keyed by path.
// Usage: node read_apkg.mjs ANKI_READER_FOLDER PACKAGE... (the folder whose node_modules holds anki-reader).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [readerFolder, ...packagePaths] = process.argv.slice(2);
const reader = await import(pathToFileURL(join(readerFolder, 'node_modules/anki-reader/lib/src/index.js')).href);
const found = {};
for (const packagePath of packagePaths) {
  const extracted = await reader.readAnkiPackage(new Blob([readFileSync(packagePath)]));
  const collection = extracted.collection;
  const out = { version: collection.getVersion(), media: Object.keys(extracted.media).sort(), decks: [] };
  for (const [id, deck] of Object.entries(collection.getDecks())) {
    const cards = Object.values(deck.getCards()).map((card) => ({
      fields: card.getFields(),
      front: card.getFront(),
      back: card.getBack(),
    }));
    out.decks.push({ id, name: deck.getName(), cards });
  }
  found[packagePath] = out;
}
process.stdout.write(JSON.stringify(found));
