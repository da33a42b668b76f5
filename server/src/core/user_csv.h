// A team list for `users import`: one user a line, "name,display name" (the display name may be
// left out, then it is the name), fields in double quotes where they hold a comma or a quote
// ("" inside quotes is one quote). Blank lines are skipped, and a first line "name,display name"
// is taken as a heading. Every line is checked before any is used: the first bad one is named.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

struct CsvUser {
    std::string name;
    std::string display_name;
};

class CsvError : public std::runtime_error {
public:
    CsvError(int line, const std::string& reason)
        : std::runtime_error("line " + std::to_string(line) + ": " + reason), line(line) {}
    int line;
};

// Throws CsvError for a malformed line or a name given twice.
std::vector<CsvUser> parse_user_csv(std::string_view text);

}  // namespace kx
