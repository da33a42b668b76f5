#include "http/static_files.h"

#include <fstream>
#include <sstream>

namespace kx {

std::string default_ui_dir() { return KX_DEFAULT_UI_DIR; }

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
    body << in.rdbuf();
    StaticFile file;
    file.body = body.str();
    if (file_name.ends_with(".html")) {
        file.content_type = "text/html; charset=utf-8";
    } else if (file_name.ends_with(".js")) {
        file.content_type = "text/javascript; charset=utf-8";
    } else {
        file.content_type = "text/css; charset=utf-8";
    }
    return file;
}

}  // namespace kx
