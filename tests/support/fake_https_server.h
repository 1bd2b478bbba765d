// The HTTPS server of the whole-program fakes. Inside tests/support/with-fake-services the outside services'
// host names resolve to 127.0.0.1 and the test certificate and key are handed over (fake_tls_cert(),
// fake_tls_key() in whole_program.h), so one server on 127.0.0.1:443 stands in for every service a test fakes.
//
// A fake registers its handlers on server() before start(). A fake whose handlers use its own members calls
// stop() first in its destructor, so that no handler is still running while those members go; stop() on a
// stopped or never started server does nothing.
#pragma once

#include <httplib.h>

#include <thread>

class Fake_Https_Server {
public:
    Fake_Https_Server(const char* cert, const char* key);
    ~Fake_Https_Server();
    Fake_Https_Server(const Fake_Https_Server&) = delete;
    Fake_Https_Server& operator=(const Fake_Https_Server&) = delete;

    httplib::Server& server() { return server_; }
    // Binds 127.0.0.1:443 and serves on a background thread; false when the port could not be bound (taken,
    // or the test is not root).
    bool start();
    void stop();

private:
    httplib::SSLServer server_;
    std::thread thread_;
};
