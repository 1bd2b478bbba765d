// Holds a UTF-8 text on the X clipboard (the CLIPBOARD selection) for a program under test to paste: typing
// with xdotool loses characters it has no key for (Chinese, Japanese) on a loaded machine, a paste does not.
// The owner answers the program's requests from its own thread and connection until it is destroyed.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class Clipboard_Owner {
public:
    explicit Clipboard_Owner(std::string text);
    ~Clipboard_Owner();
    Clipboard_Owner(const Clipboard_Owner&) = delete;
    Clipboard_Owner& operator=(const Clipboard_Owner&) = delete;
    // The selection was taken; false without an X server.
    bool ok() const { return owned_; }
    // Requests for the text answered so far.
    int answered() const { return answered_.load(); }
    // Presses Ctrl+V (in the window that has the keyboard) until the program asks for the text: a press made
    // before its window took the keyboard is lost. False when no request came within `timeout_ms`.
    bool paste(int timeout_ms = 30000);

private:
    void serve();
    std::string text_;
    void* display_ = nullptr;
    unsigned long window_ = 0;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};
