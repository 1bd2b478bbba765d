// SDL's video on the private X server ($DISPLAY) for one UI test, as the program runs it, in a test program whose
// headless tests keep it on its dummy driver: opened on X11 (closed first where a test before left it open) and, as the
// record goes, closed and left as it was found (the dummy driver, open again where it was open).
#pragma once

#include <SDL3/SDL.h>

struct Sdl_On_X11 {
    bool was_open = false;
    bool ok = false;  // SDL's video runs on X11

    Sdl_On_X11() {
        was_open = SDL_WasInit(SDL_INIT_VIDEO) != 0;
        while (SDL_WasInit(SDL_INIT_VIDEO)) SDL_QuitSubSystem(SDL_INIT_VIDEO);
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
        ok = SDL_Init(SDL_INIT_VIDEO);
    }
    ~Sdl_On_X11() {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
        if (was_open) SDL_Init(SDL_INIT_VIDEO);
    }
    Sdl_On_X11(const Sdl_On_X11&) = delete;
    Sdl_On_X11& operator=(const Sdl_On_X11&) = delete;
};
