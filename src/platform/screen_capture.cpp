// X11 screen capture (see screen_capture.h).
//
// The request is clipped to the root window before the server is asked, because XGetImage of a rectangle that
// leaves the window fails with BadMatch. Protocol errors are caught by a handler installed only around our own
// requests (Xlib's handler is process-wide; the previous one, SDL's for instance, is put back afterwards).
//
// In a Wayland session the program is a client of Xwayland, which runs rootless there and keeps no picture of the
// whole screen: it refuses a plain read of the root window (BadMatch) and answers one through MIT-SHM with black,
// even where X11 windows show (Xwayland 22.1.9); the windows of Wayland programs are not X11 windows at all. Nothing
// can be captured then, and a black frame would pass for a capture: the connection tells such a server once, when
// it is made, and every capture on it fails with a text that names the session as the cause.
#include "platform/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <algorithm>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "domain/base/thread.h"
#include "platform/x11_errors.h"

static constexpr int64_t max_frame_bytes = 536870912;

struct X11_Capture_Connection {
    Display* display = nullptr;
    Window root = 0;
    bool shm_checked = false;  // the server was asked whether it offers MIT-SHM
    bool shm_usable = false;   // it does, and attaching a segment worked
    XShmSegmentInfo shm{};
    XImage* shm_image = nullptr;  // kept for the next capture of the same size
    int shm_width = 0;
    int shm_height = 0;
    bool last_used_shm = false;  // the last capture was served through the shared-memory image
    bool rootless_xwayland = false;  // the server keeps no picture of the screen: nothing is read
};

// ---------------------------------------------------------------------------------------------------------------
// Error trapping
// ---------------------------------------------------------------------------------------------------------------

// Set while a trap is open. Captures run on the UI thread only, so one trap is open at a time. Errors of other
// display connections that arrive meanwhile (SDL's, read on this thread) are not ours: they go on to the handler
// the trap replaced.
static Display* trapped_display = nullptr;
static XErrorHandler handler_outside_trap = nullptr;
static int trapped_error_code = 0;

static int record_x_error(Display* display, XErrorEvent* event) {
    if (display != trapped_display) return handler_outside_trap ? handler_outside_trap(display, event) : 0;
    if (trapped_error_code == 0) trapped_error_code = event->error_code ? event->error_code : -1;
    return 0;
}

struct X_Error_Trap {
    XErrorHandler previous = nullptr;
};

static X_Error_Trap open_error_trap(Display* display) {
    XSync(display, False);  // errors of earlier requests belong to whoever made them
    trapped_error_code = 0;
    trapped_display = display;
    handler_outside_trap = XSetErrorHandler(record_x_error);
    return X_Error_Trap{handler_outside_trap};
}

// Returns the first error code seen since the trap opened (0 when none).
static int close_error_trap(Display* display, X_Error_Trap trap) {
    XSync(display, False);
    int code = trapped_error_code;
    XSetErrorHandler(trap.previous);
    trapped_error_code = 0;
    trapped_display = nullptr;
    handler_outside_trap = nullptr;
    return code;
}

// ---------------------------------------------------------------------------------------------------------------
// Shared memory
// ---------------------------------------------------------------------------------------------------------------

static void release_shm_image(X11_Capture_Connection& connection) {
    if (!connection.shm_image) return;
    X_Error_Trap trap = open_error_trap(connection.display);
    XShmDetach(connection.display, &connection.shm);
    close_error_trap(connection.display, trap);
    XDestroyImage(connection.shm_image);  // frees the XImage record; data points into the segment
    shmdt(connection.shm.shmaddr);
    connection.shm_image = nullptr;
    connection.shm = XShmSegmentInfo{};
    connection.shm_width = 0;
    connection.shm_height = 0;
}

// An attached shared-memory image of the given size, or null when shared memory cannot serve.
static XImage* shm_image_for(X11_Capture_Connection& connection, int width, int height) {
    if (!connection.shm_checked) {
        connection.shm_checked = true;
        connection.shm_usable = XShmQueryExtension(connection.display) == True;
    }
    if (!connection.shm_usable) return nullptr;
    if (connection.shm_image && connection.shm_width == width && connection.shm_height == height)
        return connection.shm_image;
    release_shm_image(connection);

    Display* display = connection.display;
    int screen = DefaultScreen(display);
    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                    ZPixmap, nullptr, &shm, unsigned(width), unsigned(height));
    if (!image) {
        connection.shm_usable = false;
        return nullptr;
    }
    size_t bytes = size_t(image->bytes_per_line) * size_t(height);
    shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
        XDestroyImage(image);
        connection.shm_usable = false;
        return nullptr;
    }
    shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
        shmctl(shm.shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        connection.shm_usable = false;
        return nullptr;
    }
    image->data = shm.shmaddr;
    shm.readOnly = False;
    X_Error_Trap trap = open_error_trap(display);
    Bool attached = XShmAttach(display, &shm);
    int error = close_error_trap(display, trap);
    // Marked for removal now: the segment goes away with the last detach, even if we crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached || error != 0) {
        // Typical for a server on another machine: it cannot see our segment.
        XDestroyImage(image);
        shmdt(shm.shmaddr);
        connection.shm_usable = false;
        return nullptr;
    }
    // The image keeps a pointer to its segment record and XShmGetImage reads the segment id through it: point it
    // at the connection's copy, never at this procedure's stack.
    connection.shm = shm;
    image->obdata = reinterpret_cast<char*>(&connection.shm);
    connection.shm_image = image;
    connection.shm_width = width;
    connection.shm_height = height;
    return image;
}

// ---------------------------------------------------------------------------------------------------------------
// Pixel copy
// ---------------------------------------------------------------------------------------------------------------

static int mask_shift(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        shift += 1;
    }
    return shift;
}

static uint8_t channel_value(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    unsigned long value = (pixel & mask) >> mask_shift(mask);
    unsigned long maximum = mask >> mask_shift(mask);
    return uint8_t(value * 255 / maximum);
}

// Copies `image` (the clipped rectangle) into the frame at column `left`, row `top`.
static void copy_image_into(const XImage* image, Capture_Frame& frame, int left, int top) {
    int width = image->width;
    int height = image->height;
    bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                  image->green_mask == 0xff00 && image->blue_mask == 0xff;
    for (int y = 0; y < height; ++y) {
        uint8_t* out = frame.pixels.data() + size_t(top + y) * size_t(frame.stride) + size_t(left) * 4;
        if (direct) {
            // In memory a 32-bit little-endian 0x00RRGGBB pixel is already blue, green, red, pad.
            std::memcpy(out, image->data + size_t(y) * size_t(image->bytes_per_line), size_t(width) * 4);
            continue;
        }
        for (int x = 0; x < width; ++x) {
            unsigned long pixel = XGetPixel(const_cast<XImage*>(image), x, y);
            out[x * 4 + 0] = channel_value(pixel, image->blue_mask);
            out[x * 4 + 1] = channel_value(pixel, image->green_mask);
            out[x * 4 + 2] = channel_value(pixel, image->red_mask);
            out[x * 4 + 3] = 255;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Xwayland
// ---------------------------------------------------------------------------------------------------------------

// Whether the server is Xwayland, by what it reports: from 23.1 on it offers the XWAYLAND extension; before that
// (22.1.9, Debian 12's) it is told by its RandR outputs, which it names XWAYLAND0, XWAYLAND1, ... after no real
// connector. Its vendor string is the X.Org Foundation's, as a plain X server's.
static bool server_is_xwayland(Display* display) {
    int opcode = 0, event_base = 0, error_base = 0;
    if (XQueryExtension(display, "XWAYLAND", &opcode, &event_base, &error_base)) return true;
    int major = 0, minor = 0;
    // XRRGetScreenResourcesCurrent came with RandR 1.3.
    if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
        major * 100 + minor < 103)
        return false;
    bool xwayland = false;
    X_Error_Trap trap = open_error_trap(display);
    if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display))) {
        for (int i = 0; i < resources->noutput && !xwayland; ++i) {
            XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
            if (!output) continue;
            xwayland = output->name && std::strncmp(output->name, "XWAYLAND", 8) == 0;
            XRRFreeOutputInfo(output);
        }
        XRRFreeScreenResources(resources);
    }
    close_error_trap(display, trap);
    return xwayland;
}

// Whether the server is Xwayland running rootless: one pixel of the root read plainly, which a server that keeps a
// picture of the screen gives (a single round trip on a plain X server), and what the server reports.
static bool rootless_xwayland(Display* display, Window root) {
    X_Error_Trap trap = open_error_trap(display);
    XImage* pixel = XGetImage(display, root, 0, 0, 1, 1, AllPlanes, ZPixmap);
    int error = close_error_trap(display, trap);
    if (pixel) XDestroyImage(pixel);
    return (!pixel || error != 0) && server_is_xwayland(display);
}

// ---------------------------------------------------------------------------------------------------------------
// Capture
// ---------------------------------------------------------------------------------------------------------------

void x11_capture_close(X11_Capture& capture) {
    X11_Capture_Connection* connection = capture.connection;
    if (!connection) return;
    release_shm_image(*connection);
    XCloseDisplay(connection->display);
    delete connection;
    capture.connection = nullptr;
}

static Provider_Error capture_failure(Provider_Error_Kind kind, const char* message, Capture_Frame& frame) {
    free_capture_frame(frame);
    return provider_error(kind, message);
}

Provider_Error x11_capture_region(X11_Capture& capture, Rect region, Capture_Frame& frame) {
    free_capture_frame(frame);
    if (region.width <= 0 || region.height <= 0)
        return capture_failure(Provider_Error_Kind::Configuration, "capture region is empty", frame);
    int64_t bytes = int64_t(region.width) * region.height * 4;
    if (bytes > max_frame_bytes)
        return capture_failure(Provider_Error_Kind::Internal, "could not allocate capture pixels", frame);

    if (!capture.connection) {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return capture_failure(Provider_Error_Kind::Internal, "Could not open the X display", frame);
        x11_display_loss_survived(display);
        capture.connection = new X11_Capture_Connection{};
        capture.connection->display = display;
        capture.connection->root = DefaultRootWindow(display);
        capture.connection->rootless_xwayland = rootless_xwayland(display, capture.connection->root);
    }
    X11_Capture_Connection& connection = *capture.connection;
    Display* display = connection.display;
    if (connection.rootless_xwayland)
        return capture_failure(Provider_Error_Kind::Configuration,
                               "Screen capture needs an X11 session; this desktop runs on Wayland", frame);

    Window root_return = 0;
    int root_x = 0, root_y = 0;
    unsigned root_width = 0, root_height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, connection.root, &root_return, &root_x, &root_y, &root_width, &root_height, &border,
                      &depth))
        return capture_failure(Provider_Error_Kind::Internal, "XGetImage failed", frame);

    frame.pixels.assign(size_t(bytes), 0);
    frame.width = region.width;
    frame.height = region.height;
    frame.stride = region.width * 4;
    frame.region = region;

    // The part of the region on the screen; the rest stays zero.
    int64_t left = std::max<int64_t>(region.x, 0);
    int64_t top = std::max<int64_t>(region.y, 0);
    int64_t right = std::min<int64_t>(int64_t(region.x) + region.width, root_width);
    int64_t bottom = std::min<int64_t>(int64_t(region.y) + region.height, root_height);
    if (left < right && top < bottom) {
        int width = int(right - left);
        int height = int(bottom - top);
        bool copied = false;
        connection.last_used_shm = false;
        XImage* shm_image = capture.use_shared_memory ? shm_image_for(connection, width, height) : nullptr;
        if (shm_image) {
            X_Error_Trap trap = open_error_trap(display);
            Bool got = XShmGetImage(display, connection.root, shm_image, int(left), int(top), AllPlanes);
            int error = close_error_trap(display, trap);
            if (got && error == 0) {
                copy_image_into(shm_image, frame, int(left - region.x), int(top - region.y));
                copied = true;
                connection.last_used_shm = true;
            } else {
                release_shm_image(connection);
            }
        }
        if (!copied) {
            X_Error_Trap trap = open_error_trap(display);
            XImage* image = XGetImage(display, connection.root, int(left), int(top), unsigned(width),
                                      unsigned(height), AllPlanes, ZPixmap);
            int error = close_error_trap(display, trap);
            if (!image || error != 0) {
                if (image) XDestroyImage(image);
                return capture_failure(Provider_Error_Kind::Internal, "XGetImage failed", frame);
            }
            copy_image_into(image, frame, int(left - region.x), int(top - region.y));
            XDestroyImage(image);
        }
    }
    capture.counter += 1;
    frame.sequence = capture.counter;
    frame.captured_at = unix_time_ms();
    return Provider_Error{};
}

bool x11_capture_used_shared_memory(const X11_Capture& capture) {
    return capture.connection && capture.connection->last_used_shm;
}

static Provider_Error x11_capture_slot(void* data, Rect region, Capture_Frame& frame) {
    return x11_capture_region(*static_cast<X11_Capture*>(data), region, frame);
}

static bool x11_select_slot(void* data, X11_Key_Watch* escape_watch, Rect& region, Provider_Error* failure) {
    return x11_select_region(*static_cast<X11_Capture*>(data), escape_watch, region, failure);
}

Screen_Capture x11_screen_capture(X11_Capture* capture) {
    Screen_Capture table;
    table.data = capture;
    table.capture = x11_capture_slot;
    table.select_region = x11_select_slot;
    return table;
}
