#include "fake_https_server.h"

#include <chrono>

Fake_Https_Server::Fake_Https_Server(const char* cert, const char* key) : server_(cert, key) {}

Fake_Https_Server::~Fake_Https_Server() { stop(); }

bool Fake_Https_Server::start() {
    if (!server_.bind_to_port("127.0.0.1", 443)) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket already listens, so connections queue; the wait is for stop(), which does nothing to a server
    // that has not begun its loop (the loop would then never end and the join would hang).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void Fake_Https_Server::stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
}
