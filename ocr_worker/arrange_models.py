#!/usr/bin/env python3
"""Arranges the PP-OCR model files of the set-up cache into the worker's model-folder layout.

usage: arrange_models.py <source-folder> <models-folder> [<korean-japanese-folder>]

The detector folder and the general (Chinese/English) recognizer folder get the real PP-OCRv4 models. The
Korean folder gets the PP-OCRv3 Korean recognizer and the extra Japanese folder the PP-OCRv3 Japanese one,
each with its own dictionary, when the third folder holds them. The other recognizer folders cannot be
filled with their real models on this machine; each gets the general model as a stand-in whose dictionary
has one entry replaced by the folder's probe character, so that the worker starts and routing can be
exercised. Those stand-ins read Latin and Chinese text, not their own scripts, until the real models are
installed in their folders. The folder names stay those the worker looks for, whatever weights they hold.
"""
import os
import shutil
import sys

DETECTOR = "PP-OCRv6_small_det_onnx_infer"
RECOGNIZERS = [
    ("PP-OCRv6_small_rec_onnx_infer", "日"),
    ("cyrillic_PP-OCRv5_mobile_rec_onnx_infer", "ї"),
    ("latin_PP-OCRv5_mobile_rec_onnx_infer", "é"),
    ("korean_PP-OCRv5_mobile_rec_onnx_infer", "한"),
    ("arabic_PP-OCRv5_mobile_rec_onnx_infer", "ش"),
    ("devanagari_PP-OCRv5_mobile_rec_onnx_infer", "अ"),
    ("th_PP-OCRv5_mobile_rec_onnx_infer", "ก"),
    ("el_PP-OCRv5_mobile_rec_onnx_infer", "Ω"),
    ("ta_PP-OCRv5_mobile_rec_onnx_infer", "அ"),
    ("te_PP-OCRv5_mobile_rec_onnx_infer", "అ"),
]
# Real recognizers from the third folder: model folder -> (model file, dictionary file).
REAL_RECOGNIZERS = {
    "korean_PP-OCRv5_mobile_rec_onnx_infer": ("rec_korean_PP-OCRv3_infer.onnx", "dict_korean.txt"),
}
JAPANESE = "japan_PP-OCRv3_rec_onnx_infer"
JAPANESE_FILES = ("rec_japan_PP-OCRv3_infer.onnx", "dict_japan.txt")


def link(target, path):
    if os.path.lexists(path):
        os.remove(path)
    os.symlink(os.path.abspath(target), path)


def quoted(entry):
    # Single-quoted YAML scalars read back exactly: only the quote itself needs doubling.
    return "'" + entry.replace("'", "''") + "'"


def write_dictionary(path, entries):
    text = "character_dict:\n" + "".join("  - " + quoted(e) + "\n" for e in entries)
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(temporary, path)


def read_keys(path):
    """One dictionary entry per line; a final line feed ends the last entry (a line of one space is an entry)."""
    with open(path, encoding="utf-8") as f:
        keys = [line.rstrip("\r\n") for line in f.read().split("\n")]
    if keys and keys[-1] == "":
        keys.pop()
    if not keys:
        sys.exit(os.path.basename(path) + " is empty")
    return keys


def has_files(folder, names):
    return folder is not None and all(os.path.isfile(os.path.join(folder, name)) for name in names)


def arrange_real(folder, model, dictionary):
    os.makedirs(folder, exist_ok=True)
    link(model, os.path.join(folder, "inference.onnx"))
    write_dictionary(os.path.join(folder, "inference.yml"), read_keys(dictionary))


def main():
    source, models = sys.argv[1], sys.argv[2]
    extra = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
    keys = read_keys(os.path.join(source, "ppocr_keys_v1.txt"))

    os.makedirs(os.path.join(models, DETECTOR), exist_ok=True)
    link(os.path.join(source, "ch_PP-OCRv4_det_infer.onnx"), os.path.join(models, DETECTOR, "inference.onnx"))
    for position, (directory, probe) in enumerate(RECOGNIZERS):
        folder = os.path.join(models, directory)
        real = REAL_RECOGNIZERS.get(directory)
        if real and has_files(extra, real):
            arrange_real(folder, os.path.join(extra, real[0]), os.path.join(extra, real[1]))
            continue
        os.makedirs(folder, exist_ok=True)
        link(os.path.join(source, "ch_PP-OCRv4_rec_infer.onnx"), os.path.join(folder, "inference.onnx"))
        entries = list(keys)
        if position > 0 and probe not in entries:
            # Replace the last entry that is neither ASCII nor a probe, keeping the class count equal to
            # the model's output width.
            probes = {p for _, p in RECOGNIZERS}
            for i in range(len(entries) - 1, -1, -1):
                if not entries[i].isascii() and entries[i] not in probes:
                    entries[i] = probe
                    break
        write_dictionary(os.path.join(folder, "inference.yml"), entries)

    # The worker reads Japanese with this folder's model when it is there, and starts without it.
    japanese = os.path.join(models, JAPANESE)
    if has_files(extra, JAPANESE_FILES):
        arrange_real(japanese, os.path.join(extra, JAPANESE_FILES[0]), os.path.join(extra, JAPANESE_FILES[1]))
    elif os.path.isdir(japanese):
        shutil.rmtree(japanese)


if __name__ == "__main__":
    main()
