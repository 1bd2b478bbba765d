#include <chrono>
#include "fake_http_server.h"

Fake_Http_Server::Fake_Http_Server() {
    // Recorded before the response is written, so a client that has its answer always finds its request here.
    server_.set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        Recorded_Request recorded;
        recorded.method = request.method;
        recorded.path = request.path;
        size_t question = request.target.find('?');
        if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
        recorded.body = request.body;
        recorded.headers = request.headers;
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(recorded));
    });
}

Fake_Http_Server::~Fake_Http_Server() { stop(); }

bool Fake_Http_Server::start() { return start_on_port(0); }

bool Fake_Http_Server::start_on_port(int port) {
    if (port > 0) {
        port_ = server_.bind_to_port("127.0.0.1", port) ? port : 0;
    } else {
        port_ = server_.bind_to_any_port("127.0.0.1");
    }
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // This httplib has no readiness wait; the socket is already bound and listening, so connections queue.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void Fake_Http_Server::stop() {
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

std::string Fake_Http_Server::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<Recorded_Request> Fake_Http_Server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t Fake_Http_Server::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}
