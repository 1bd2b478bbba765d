// A connection of a test's own to the X server of $DISPLAY, for looking at windows as another client sees them (their
// area, frame, stacking, the manager's lists and states, the keyboard's focus) and for asking the manager for a change
// as a pager asks it for the user. Brings Xlib's types: include it after every other header, since Xlib defines macros
// such as None that clash with names elsewhere.
//
// Readers return an empty answer (zeros, -1, an empty list) where the server has none, such as for a window that is
// gone; whether the error such a request draws ends the process is the test's choice (X11_Test_Errors).
#pragma once

#include <string>
#include <vector>

#include "domain/base/types.h"

#include <X11/Xlib.h>

// What becomes of the X errors the test draws. Xlib's error handler is the process's, not the connection's.
enum class X11_Test_Errors {
    Handled,  // by the handler in place (Xlib's own ends the process): no error may pass unseen
    Ignored,  // every one ignored from the open on, by a handler set for the whole process: windows looked at may go
};

struct X11_Test_Display {
    Display* display = nullptr;  // null when the server could not be reached

    explicit X11_Test_Display(X11_Test_Errors errors = X11_Test_Errors::Handled);
    ~X11_Test_Display();
    X11_Test_Display(const X11_Test_Display&) = delete;
    X11_Test_Display& operator=(const X11_Test_Display&) = delete;

    Atom atom(const char* name);

    // The window's own area on the screen (its frame aside); zeros when it is gone or not viewable.
    Rect area(Window window);
    // 0 when the window is gone.
    Window parent(Window window);
    // The child of the root that holds `window`: its manager's frame, or the window itself. Where a window on the way
    // up is gone, that window.
    Window top_level(Window window);
    // The root's children, bottom to top.
    std::vector<Window> stacking();
    // Where the root's child holding `window` lies in the stacking, bottom 0; -1 when it is not there.
    int stacking_index(Window window);
    // Whether the root's child holding `upper` lies above the one holding `lower`; false when either is not there.
    bool stacked_above(Window upper, Window lower);
    Window focus();

    // A 32-bit list property of a window (or of the root) of the given type; empty when it has none.
    std::vector<unsigned long> list_property(Window window, const char* name, Atom type);
    // The windows the manager manages (its _NET_CLIENT_LIST).
    std::vector<Window> client_list();
    // The states the manager keeps for a window (its _NET_WM_STATE), in its order.
    std::vector<Atom> states(Window window);
    // Whether the window is in every one of the states, or (`all` false) in none of them.
    bool in_states(Window window, const std::vector<const char*>& names, bool all = true);
    // The states' names, separated by spaces; "none" when it has none.
    std::string state_names(Window window);

    // A request to the manager as a pager makes it for the user (a client message to the root; the caller gives the
    // source indication 2 where the message has one). Returns once the server has sent it.
    void ask_manager(Window window, const char* message, long l0, long l1 = 0, long l2 = 0, long l3 = 0,
                     long l4 = 0);
    // Adds or removes one or two states of a window as the user does through the manager (`wmctrl -b add,...`).
    void change_states(Window window, bool add, const std::vector<const char*>& names);

    // A window of another program that no manager takes on, in one colour (0xRRGGBB in a 24-bit visual), mapped on top
    // of every other (or, with `lowest`, under every other); the server has it on return.
    Window open_plain(Rect where, unsigned long colour, bool lowest = false);
};

// The requests clients send the window manager (client messages to the root, which every client that watches the
// root's substructure hears as the manager does), on a connection of their own from its making on: what the manager
// is asked, whether or not it acts on it.
struct X11_Root_Requests {
    X11_Test_Display connection;
    X11_Root_Requests();
    // Those about `window` since the last call, taken after a round trip (every one sent before is there), each as
    // "message_type" or, for _NET_WM_STATE, "_NET_WM_STATE action first_state second_state" (0 for no state).
    std::vector<std::string> about(Window window);
};

// Names a window of another program not yet mapped, and says that the user put it at `where` (USPosition and USSize):
// managers keep it there.
void x11_test_window_user_placed(Display* display, Window window, const char* name, Rect where);
