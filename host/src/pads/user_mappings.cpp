/*
 * Locates the user's mapping file and turns its text into lines for SDL plus messages about what
 * could not be used. read_user_mappings loads the whole file and hands it to parse_user_mappings,
 * which works on text alone and calls neither SDL nor the file system. A file that cannot be read
 * yields a problem message and no lines, so the caller handles it like a bad line.
 */
#include "pads/user_mappings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pads/mapping_string.h"

namespace {

constexpr const char* kFolder = "kestrix";
constexpr const char* kFile = "gamecontrollerdb.txt";

// Trimming also removes the '\r' that a file with Windows line ends leaves before each '\n'. The
// casts are needed because std::isspace is undefined for negative char values.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// Passing both end iterators makes texts of different length unequal, so a mere prefix does not
// match.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// An unset, empty or relative value counts as no folder at all, which lets the caller try its next
// choice.
std::optional<std::filesystem::path> absolute_from(const EnvLookup& env, const char* name) {
    const char* value = env(name);
    // The base directory specification says to ignore relative paths.
    if (!value || !*value || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> user_mappings_path(const EnvLookup& env) {
    std::optional<std::filesystem::path> config;
#if defined(_WIN32)
    if (const char* appdata = env("APPDATA"); appdata && *appdata) config = appdata;
#elif defined(__APPLE__)
    if (auto home = absolute_from(env, "HOME")) config = *home / "Library/Application Support";
#else
    config = absolute_from(env, "XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is treated as unset. With HOME=/home/me the result is then
    // /home/me/.config/kestrix/gamecontrollerdb.txt.
    if (!config) {
        if (auto home = absolute_from(env, "HOME")) config = *home / ".config";
    }
#endif
    if (!config) return std::nullopt;
    return *config / kFolder / kFile;
}

UserMappings parse_user_mappings(std::string_view text, std::string_view platform,
                                 std::string_view where) {
    UserMappings out;
    // Left in place, these bytes would hide a '#' at the start of the first line.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // A last line without '\n' gives npos: substr has then taken all the rest, and removing
        // the whole text ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before any line is skipped, so the numbers in messages agree with the file's own
        // lines.
        ++number;
        if (line.empty() || line.starts_with('#')) continue;
        const auto line_platform = mapping_platform(line);
        // Tested before the line is checked for problems, so a bad line meant for another platform
        // is not reported.
        if (line_platform && !equal_ignoring_case(*line_platform, platform)) continue;
        if (const auto problem = mapping_string_problem(line)) {
            out.problems.push_back(std::string(where) + ":" + std::to_string(number) + ": " +
                                   *problem);
            continue;
        }
        out.lines.push_back({number, std::string(line)});
    }
    return out;
}

UserMappings read_user_mappings(const std::filesystem::path& file, std::string_view platform) {
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    // The type is tested before `error`, which may be set for a missing file as well.
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (!error && status.type() != std::filesystem::file_type::regular) {
        return {{}, {file.string() + ": not a file"}};
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // An empty file sets the fail bit on `text`, not on `in`, so it passes this test and gives no
    // lines and no problems.
    if (error || !in || in.bad()) {
        // Saved first, because building the message may change errno.
        const int saved = error ? error.value() : errno;
        return {{}, {file.string() + ": cannot be read: " + std::strerror(saved)}};
    }
    return parse_user_mappings(text.str(), platform, file.string());
}

void report_mapping_problems(const std::vector<std::string>& problems) {
    for (const auto& problem : problems)
        std::fprintf(stderr, "gamepad mappings: %s\n", problem.c_str());
}
