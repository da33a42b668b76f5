/*
 * Finds a request header by scanning the list in order without regard to case; the returned view
 * points into the request and lasts only while its headers stay unchanged.
 */
#include "http/http_message.h"

#include <algorithm>
#include <cctype>

namespace kx {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string_view HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) return v;
    }
    return {};
}

}  // namespace kx
