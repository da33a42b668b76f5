// A request and its answer as the routes see them: no HTTP library's types, so the routes can
// be read (and the library replaced) without the other.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx {

struct HttpRequest {
    std::string method;                                        // as sent ("GET", "POST", ...)
    std::string path;                                          // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers;  // in the order they came
    std::string body;
    std::string client;  // the client's address (behind a trusted proxy, the forwarded one)

    // The first value of a header (names compared without case), or "".
    std::string_view header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides type and length
    bool close = false;  // end the connection after this answer

    void set_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

}  // namespace kx
