// Embeds a file from the source tree (or the system, at build time) into the program's read-only data.
#pragma once

// INCBIN(symbol, "path") defines `symbol` and `symbol_end` around the file's bytes.
#define QUENLITH_INCBIN(symbol, path)                                                               \
    __asm__(".section .rodata\n.global " #symbol "\n.balign 16\n" #symbol ":\n.incbin \"" path "\"\n" \
            ".global " #symbol "_end\n" #symbol "_end:\n.byte 0\n.previous\n");                    \
    extern "C" const unsigned char symbol[];                                                        \
    extern "C" const unsigned char symbol##_end[]
