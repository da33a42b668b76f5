/*
 * Maps a request path to one of three fixed names and reads that file whole from the page
 * directory, its content type chosen by the name's ending.
 */
#include "http/static_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kx {

std::string default_ui_dir() {
    // An installed server finds the page in its prefix (bin/../share/kestrix/ui); one run from
    // the build tree has none there and uses the source tree's.
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = (exe.parent_path() / KX_INSTALLED_UI_DIR).lexically_normal();
        // Passing ec keeps a missing or unreadable directory from throwing; it counts as not
        // installed.
        if (fs::is_regular_file(installed / "index.html", ec)) return installed.string();
    }
    return KX_SOURCE_UI_DIR;
}

std::optional<std::string_view> page_file_for(std::string_view path) {
    if (path == "/" || path == "/index.html") return "index.html";
    if (path == "/app.js") return "app.js";
    if (path == "/style.css") return "style.css";
    return std::nullopt;
}

std::optional<StaticFile> read_page_file(const std::string& ui_dir, std::string_view file_name) {
    std::ifstream in(ui_dir + "/" + std::string(file_name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream body;
    // An empty file inserts nothing and sets failbit on body only, so the result is still a file,
    // with an empty body.
    body << in.rdbuf();
    StaticFile file;
    file.body = body.str();
    if (file_name.ends_with(".html")) {
        file.content_type = "text/html; charset=utf-8";
    } else if (file_name.ends_with(".js")) {
        file.content_type = "text/javascript; charset=utf-8";
    } else {
        // Fits only while page_file_for knows no fourth kind of file.
        file.content_type = "text/css; charset=utf-8";
    }
    return file;
}

}  // namespace kx
