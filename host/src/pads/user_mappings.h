#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user's own gamepad mappings: a file of SDL mapping strings (mapping_string.h) in the
// user's configuration folder, read before any gamepad is opened.

using EnvLookup = std::function<const char*(const char*)>;

// kestrix/gamecontrollerdb.txt under $XDG_CONFIG_HOME, else ~/.config (on macOS under
// ~/Library/Application Support, on Windows under %APPDATA%). Nothing when no such folder is
// known.
std::optional<std::filesystem::path> user_mappings_path(const EnvLookup& env);

struct MappingLine {
    int number;  // 1 for the file's first line
    std::string text;
};

struct UserMappings {
    std::vector<MappingLine> lines;     // for SDL, in file order
    std::vector<std::string> problems;  // one message per bad line, or why the file is unreadable
};

// Blank lines and '#' comments are skipped, and so are lines for another platform; a line
// without a platform field counts everywhere. Problems read "<where>:<line>: <what>".
UserMappings parse_user_mappings(std::string_view text, std::string_view platform,
                                 std::string_view where);

// The same over a file. A missing file is not a problem: most users have none.
UserMappings read_user_mappings(const std::filesystem::path& file, std::string_view platform);

// One standard-error line per problem. Bad mappings are not fatal: the rest still apply.
void report_mapping_problems(const std::vector<std::string>& problems);
