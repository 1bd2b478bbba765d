// What the OCR worker accepts on its standard input, shared by both ends of the pipe: the worker program refuses
// anything larger (a header line too long ends it), and the client in src/ocr checks the same limits before it
// writes, so that a request the worker would refuse never reaches the pipe.
//
// This header includes nothing of ours: the worker program compiles it without the rest of src/ocr.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t ocr_header_max_bytes = 65536;       // one header line, "\n" not counted
inline constexpr uint32_t ocr_frame_max_side = 32768;       // width and height, pixels
inline constexpr uint64_t ocr_frame_max_bytes = 536870912;  // width × height × 4, 512 MiB
