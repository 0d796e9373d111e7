#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/python_fake.hpp"

namespace kestrun_test {

// A loopback HTTP server (tests/support/http_fake.py under /usr/bin/python3) on a port the system
// chose, answering fixed routes and recording every request. Stopped and reaped when destroyed.
class HttpFake {
public:
    enum class Hang {
        None,
        BeforeAnswer, // accepts the request and never answers
        InBody, // sends the headers and half the body, then stalls
        Endless, // sends a body that never ends
    };

    struct Route {
        std::string path;
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        Hang hang = Hang::None;
        std::string basic_auth; // "user:password" required when not empty; others get 401
        std::string location; // sent as the Location header when not empty (redirects)

        [[nodiscard]] static Route answer(std::string path, int status, std::string body)
        {
            Route route;
            route.path = std::move(path);
            route.status = status;
            route.body = std::move(body);
            return route;
        }
        [[nodiscard]] static Route redirect(std::string path, std::string location, int status = 302)
        {
            Route route;
            route.path = std::move(path);
            route.status = status;
            route.location = std::move(location);
            return route;
        }
        [[nodiscard]] static Route stalled(std::string path, Hang hang, std::string body = {})
        {
            Route route;
            route.path = std::move(path);
            route.hang = hang;
            route.body = std::move(body);
            return route;
        }
    };

    struct Recorded {
        std::string method;
        std::string path;
        std::string authorization; // the Authorization header, empty when none
        std::string content_type;
        std::string body;
    };

    // Writes the routes and the log under `work_dir`, starts the server on `host` and waits (at most
    // 10 s) for its port.
    HttpFake(const std::vector<Route>& routes, const std::filesystem::path& work_dir,
        std::string host = "127.0.0.1");
    HttpFake(const HttpFake&) = delete;
    HttpFake& operator=(const HttpFake&) = delete;

    [[nodiscard]] bool started() const { return server_ && server_->port() != 0; }
    [[nodiscard]] std::uint16_t port() const { return server_ ? server_->port() : 0; }
    // "<host>:<port>", normally "127.0.0.1:<port>"
    [[nodiscard]] std::string address() const;
    // "http://<host>:<port>"
    [[nodiscard]] std::string base_url() const;
    // The requests received so far, oldest first.
    [[nodiscard]] std::vector<Recorded> requests() const;

private:
    std::unique_ptr<PythonFake> server_;
    std::filesystem::path log_path_;
    std::string host_;
};

} // namespace kestrun_test
