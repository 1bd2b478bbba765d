// A loopback HTTP server for tests of outside services. It listens on 127.0.0.1 on a port the system picks,
// answers with the handlers a test registers, and records every request it saw.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Recorded_Request {
    std::string method;
    std::string path;           // without the query
    std::string query;          // raw query string, "" when none
    std::string body;
    httplib::Headers headers;   // names as received
};

class Fake_Http_Server {
public:
    Fake_Http_Server();
    ~Fake_Http_Server();
    Fake_Http_Server(const Fake_Http_Server&) = delete;
    Fake_Http_Server& operator=(const Fake_Http_Server&) = delete;

    // Register handlers before start(); httplib's own pattern syntax.
    httplib::Server& server() { return server_; }
    // Binds and starts serving on a background thread; false when it could not bind.
    bool start();
    // The same on a chosen port (a run against an address where nothing listened before).
    bool start_on_port(int port);
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    std::vector<Recorded_Request> requests() const;
    size_t request_count() const;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Recorded_Request> requests_;
};
