// The three page files, served from one directory. Only these fixed names are ever opened;
// nothing from the request becomes part of a file path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kx {

struct StaticFile {
    std::string content_type;
    std::string body;
};

// Where the page files are when --ui names none: share/kestrix/ui of the installation the
// executable belongs to, else the source tree's ui/ (a server run from the build tree).
std::string default_ui_dir();

// Maps "/" and "/index.html", "/app.js", "/style.css" to their file name; nothing otherwise.
std::optional<std::string_view> page_file_for(std::string_view path);

// Reads one page file; nothing when it cannot be read.
std::optional<StaticFile> read_page_file(const std::string& ui_dir, std::string_view file_name);

}  // namespace kx
