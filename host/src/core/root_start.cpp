#include "core/root_start.h"

#include <sstream>
#include <string_view>

namespace {

// Chromium reads a switch with one or two dashes, and with or without a value.
bool names_no_sandbox(std::string_view word) {
    if (word.starts_with("--"))
        word.remove_prefix(2);
    else if (word.starts_with("-"))
        word.remove_prefix(1);
    else
        return false;
    return word == "no-sandbox" || word.starts_with("no-sandbox=");
}

bool sandbox_off(const char* disable_sandbox, const char* chromium_flags) {
    if (disable_sandbox) return true;  // Qt looks only at whether it is set
    std::istringstream words(chromium_flags ? chromium_flags : "");
    for (std::string word; words >> word;)
        if (names_no_sandbox(word)) return true;
    return false;
}

}  // namespace

std::optional<std::string> refuse_root_start(bool root, const char* disable_sandbox,
                                             const char* chromium_flags) {
    if (!root || sandbox_off(disable_sandbox, chromium_flags)) return std::nullopt;
    return "it cannot run as root, because its web engine does not allow that; run it as a "
           "normal user (not with sudo)";
}
