/*
 * Cuts the text into lines, each line into fields, and each field list into a checked user. The
 * first problem throws with its line number, so the caller gets either the whole list or nothing.
 * Line ends are found before quotes are looked at, so a quoted field cannot run over to the next
 * line.
 */
#include "core/user_csv.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include "core/accounts.h"

namespace kx {
namespace {

// Splits one line into fields; nothing when a quote is left open or stray text follows one.
std::optional<std::vector<std::string>> split_fields(std::string_view line) {
    // Starts with one empty field and adds one per comma outside quotes: "a," gives two fields,
    // the second empty.
    std::vector<std::string> fields(1);
    bool quoted = false;
    bool was_quoted = false;  // the current field was a quoted one that has closed
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c != '"') {
                fields.back() += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                // Steps over the second quote of the pair, which would otherwise close the field.
                ++i;
            } else {
                quoted = false;
                was_quoted = true;
            }
        } else if (c == ',') {
            fields.emplace_back();
            was_quoted = false;
        } else if (c == '"' && fields.back().empty() && !was_quoted) {
            quoted = true;
        } else if (was_quoted || c == '"') {
            // Covers a quote in the middle of plain text, as in ab"c, and anything but a comma
            // after a closing quote, even a space.
            return std::nullopt;
        } else {
            fields.back() += c;
        }
    }
    if (quoted) return std::nullopt;
    return fields;
}

std::string lowered(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // UTF-8 bytes can be in a plain char.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool is_heading(const std::vector<std::string>& fields) {
    if (fields.size() != 2 || lowered(fields[0]) != "name") return false;
    const std::string second = lowered(fields[1]);
    return second == "display name" || second == "display_name";
}

}  // namespace

std::vector<CsvUser> parse_user_csv(std::string_view text) {
    std::vector<CsvUser> users;
    std::set<std::string, std::less<>> seen;
    int number = 0;
    bool first = true;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank lines are skipped, so an error names the line as an editor shows
        // it.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Left in place, the mark would become part of the first name and hide a heading.
        if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);  // BOM
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        const auto fields = split_fields(line);
        if (!fields) throw CsvError(number, "a double quote is not closed, or text follows one");
        // The flag drops at the first line that is not blank, heading or not; the same words
        // further down are read as a user.
        if (std::exchange(first, false) && is_heading(*fields)) continue;
        if (fields->size() > 2) {
            throw CsvError(number, "expected name,display name but found " +
                                       std::to_string(fields->size()) + " fields");
        }
        // "ann" gets the display name "ann", but "ann," has two fields and goes to the check below
        // with an empty one.
        CsvUser user{(*fields)[0], fields->size() == 2 ? (*fields)[1] : (*fields)[0]};
        if (!valid_user_name(user.name)) {
            throw CsvError(
                number,
                "\"" + user.name + "\" is not a valid user name (1 to 64 of A-Z a-z 0-9 . _ -)");
        }
        if (!valid_display_name(user.display_name)) {
            throw CsvError(number,
                           "the display name must be 1 to 64 characters of UTF-8 text without "
                           "control characters");
        }
        // Compared byte for byte, so "Ann" and "ann" are two names here.
        if (!seen.insert(user.name).second) {
            throw CsvError(number, "\"" + user.name + "\" is listed twice");
        }
        users.push_back(std::move(user));
    }
    return users;
}

}  // namespace kx
