#!/usr/bin/env python3
"""Checks an Anki package the way an importer reads it, with nothing but zipfile and sqlite3.

Usage: check_apkg.py PACKAGE...
Prints one JSON object on standard output, the summary of each package under its path, and exits 0 when every
check holds; otherwise prints the failed checks on standard error and exits 1.

Checked: the ZIP entries (names and order, stored, UTF-8 flag, 1980-01-01 00:00, CRC-32, local headers equal
to the central records, no data descriptors, end record counts); the media map against the numbered entries
and the [sound:] references of the backs; the collection (schema 11, the col row and its four JSON texts, one
note and one card per exported card, two fields split by U+001F, guid, csum, sfld, ids, due, deck and note
type ids).
"""
import hashlib
import json
import os
import re
import sqlite3
import struct
import sys
import tempfile
import zipfile
import zlib

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def check_zip(path, raw):
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        check(len(names) >= 2 and names[0] == "collection.anki2" and names[1] == "media",
              f"entries start with collection.anki2, media: {names[:3]}")
        media_entries = names[2:]
        check(media_entries == [str(i) for i in range(len(media_entries))],
              f"media entries are numbered 0..n-1 in order: {media_entries[:5]}")
        for info in infos:
            check(info.compress_type == zipfile.ZIP_STORED, f"{info.filename}: stored")
            check(info.flag_bits == 0x0800, f"{info.filename}: flags 0x0800, got {info.flag_bits:#x}")
            check(info.date_time == (1980, 1, 1, 0, 0, 0), f"{info.filename}: date {info.date_time}")
            check(info.compress_size == info.file_size, f"{info.filename}: sizes equal")
            check(info.extra == b"" and info.comment == b"", f"{info.filename}: no extra field or comment")
            # The local header repeats the central record.
            local = raw[info.header_offset:info.header_offset + 30]
            (signature, needed, flags, method, mtime, mdate, crc, csize, usize, name_length,
             extra_length) = struct.unpack("<IHHHHHIIIHH", local)
            check(signature == 0x04034B50, f"{info.filename}: local header signature")
            check((needed, flags, method, mtime, mdate) == (20, 0x0800, 0, 0, 33),
                  f"{info.filename}: local header fields {(needed, flags, method, mtime, mdate)}")
            check((crc, csize, usize) == (info.CRC, info.compress_size, info.file_size),
                  f"{info.filename}: local CRC and sizes match the central record")
            check(name_length == len(info.filename.encode()) and extra_length == 0,
                  f"{info.filename}: local name and extra lengths")
            content = archive.read(info)  # raises on a CRC mismatch
            check(zlib.crc32(content) == info.CRC, f"{info.filename}: CRC-32 of the content")
            check(info.create_version == 20 and info.extract_version == 20,
                  f"{info.filename}: versions made by / needed 20")
        end = raw[-22:]
        (signature, disk, cd_disk, on_disk, total, cd_size, cd_offset, comment_length) = struct.unpack(
            "<IHHHHIIH", end)
        check(signature == 0x06054B50 and comment_length == 0, "end record at the very end, no comment")
        check(on_disk == total == len(infos), f"end record counts {on_disk}/{total} entries of {len(infos)}")
        check(cd_offset + cd_size + 22 == len(raw), "central directory ends where the end record starts")
        media_map_text = archive.read("media").decode("utf-8")
        media_map = json.loads(media_map_text)
        check(sorted(media_map, key=int) == media_entries,
              f"media map members match the numbered entries: {sorted(media_map)[:5]} vs {media_entries[:5]}")
        collection = archive.read("collection.anki2")
        media_data = {media_map[name]: archive.read(name) for name in media_entries if name in media_map}
        return media_map, media_map_text, collection, media_data


def check_collection(collection_bytes, media_map):
    handle, db_path = tempfile.mkstemp(suffix=".anki2")
    os.write(handle, collection_bytes)
    os.close(handle)
    try:
        db = sqlite3.connect(db_path)
        db.text_factory = bytes
        summary = {}
        check(db.execute("PRAGMA user_version").fetchone()[0] == 11, "user_version 11")
        check(db.execute("PRAGMA journal_mode").fetchone()[0] != b"wal", "not in WAL mode")
        check(db.execute("PRAGMA integrity_check").fetchone()[0] == b"ok", "integrity check")
        tables = {row[0].decode() for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        check(tables == {"col", "notes", "cards", "revlog", "graves"}, f"tables {sorted(tables)}")
        indexes = {row[0].decode() for row in db.execute("SELECT name FROM sqlite_master WHERE type='index'")}
        check({"ix_notes_usn", "ix_cards_usn", "ix_revlog_usn", "ix_cards_nid", "ix_cards_sched", "ix_revlog_cid",
               "ix_notes_csum"} <= indexes, f"indexes {sorted(indexes)}")
        cols = db.execute("SELECT id, crt, mod, scm, ver, dty, usn, ls, conf, models, decks, dconf, tags FROM col")
        rows = cols.fetchall()
        check(len(rows) == 1, "one col row")
        (cid, crt, mod, scm, ver, dty, usn, ls, conf, models, decks, dconf, tags) = rows[0]
        check((cid, ver, dty, usn, ls, tags) == (1, 11, 0, -1, 0, b"{}"), "col constants")
        check(mod == scm and crt % 86400 == 0 and crt <= mod // 1000 < crt + 86400, "col times")
        for name, text in (("conf", conf), ("models", models), ("decks", decks), ("dconf", dconf)):
            compact = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False).encode()
            check(compact == text, f"{name}: no white space between tokens")
        conf, models, decks, dconf = (json.loads(t) for t in (conf, models, decks, dconf))
        check(len(models) == 1, "one note type")
        model_id = int(next(iter(models)))
        model = models[str(model_id)]
        check(model["id"] == model_id and model["name"] == "Quenlith" and model["type"] == 0, "note type")
        check([f["name"] for f in model["flds"]] == ["Front", "Back"], "note type fields Front, Back")
        check(model["tmpls"][0]["qfmt"] == "{{Front}}" and
              model["tmpls"][0]["afmt"] == "{{FrontSide}}<hr id=answer>{{Back}}", "template")
        deck_id = model["did"]
        check(set(decks) == {"1", str(deck_id)}, f"decks Default and the export deck: {sorted(decks)}")
        deck = decks[str(deck_id)]
        check(deck["id"] == deck_id and deck["usn"] == -1 and deck["conf"] == 1, "export deck")
        check(conf["curDeck"] == deck_id and conf["activeDecks"] == [deck_id] and conf["curModel"] == model_id,
              "collection configuration names the deck and note type")
        check(dconf["1"]["new"]["perDay"] == 20 and dconf["1"]["rev"]["ease4"] == 1.3, "deck configuration")
        summary.update(deck_name=deck["name"], deck_id=deck_id, model_id=model_id, crt=crt, mod=mod)

        notes = db.execute("SELECT id, guid, mid, mod, usn, tags, flds, sfld, csum, flags, data FROM notes "
                           "ORDER BY id").fetchall()
        cards = db.execute("SELECT id, nid, did, ord, mod, usn, type, queue, due, ivl, factor, reps, lapses, left, "
                           "odue, odid, flags, data FROM cards ORDER BY id").fetchall()
        n = len(notes)
        check(len(cards) == n, f"one card per note: {len(cards)} cards, {n} notes")
        check(db.execute("SELECT COUNT(*) FROM revlog").fetchone()[0] == 0, "no review log")
        check(db.execute("SELECT COUNT(*) FROM graves").fetchone()[0] == 0, "no graves")
        fronts, backs, note_tags, guids, sounds = [], [], [], [], []
        for i, (nid, guid, mid, nmod, nusn, ntags, flds, sfld, csum, flags, data) in enumerate(notes):
            check(nid == mod + i, f"note {i}: id {nid} is ms + i")
            check(mid == model_id and nmod == mod // 1000 and nusn == -1 and flags == 0 and data == b"",
                  f"note {i}: columns")
            parts = flds.split(b"\x1f")
            if not check(len(parts) == 2, f"note {i}: two fields split by U+001F, got {len(parts)}"):
                continue
            front, back = (p.decode("utf-8") for p in parts)
            check(re.fullmatch(r"tw[0-9a-f]{16}", guid.decode()) is not None, f"note {i}: guid {guid!r}")
            check(guid.decode()[10:] == f"{zlib.crc32(parts[0]):08x}", f"note {i}: guid ends in the front's CRC-32")
            check(csum == int(hashlib.sha1(parts[0]).hexdigest()[:8], 16), f"note {i}: csum")
            check((sfld if isinstance(sfld, bytes) else str(sfld).encode()) == parts[0], f"note {i}: sfld")
            check(ntags.startswith(b" ") and ntags.endswith(b" "), f"note {i}: tags wrapped in blanks")
            fronts.append(front)
            backs.append(back)
            note_tags.append(ntags.decode().strip())
            guids.append(guid.decode())
            sounds += re.findall(r"\[sound:([^\]]+)\]", back)
        for i, (card_id, nid, did, ord_, cmod, cusn, ctype, queue, due, ivl, factor, reps, lapses, left, odue, odid,
                cflags, cdata) in enumerate(cards):
            check(card_id == mod + 1 + n + i, f"card {i}: id is ms + 1 + n + i")
            check(i < n and nid == notes[i][0], f"card {i}: belongs to note {i}")
            check(did == deck_id and ord_ == 0 and due == i + 1, f"card {i}: deck, ord, due {due}")
            check((cusn, ctype, queue, ivl, factor, reps, lapses, left, odue, odid, cflags, cdata) ==
                  (-1, 0, 0, 0, 2500, 0, 0, 0, 0, 0, 0, b""), f"card {i}: new-card columns")
        named = set(media_map.values())
        check(set(sounds) == named, f"[sound:] references {sorted(set(sounds))[:3]} match the media map "
                                    f"{sorted(named)[:3]}")
        summary.update(notes=n, cards=len(cards), fronts=fronts, backs=backs, tags=note_tags, guids=guids)
        db.close()
        return summary
    finally:
        os.unlink(db_path)


def check_package(path):
    with open(path, "rb") as f:
        raw = f.read()
    media_map, media_map_text, collection, media_data = check_zip(path, raw)
    summary = check_collection(collection, media_map)
    summary.update(media=[media_map[str(i)] for i in range(len(media_map))], media_map=media_map_text,
                   media_sizes=[len(media_data[name]) for name in media_map.values()],
                   media_riff=all(data[:4] == b"RIFF" for data in media_data.values()))
    return summary


def main():
    summaries = {}
    for path in sys.argv[1:]:
        before = len(failures)
        summaries[path] = check_package(path)
        failures[before:] = [f"{path}: {failure}" for failure in failures[before:]]
    if failures:
        sys.stderr.write("\n".join(failures[:40]) + "\n")
        return 1
    json.dump(summaries, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
