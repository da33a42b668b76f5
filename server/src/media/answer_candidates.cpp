/*
 * Rewrites the ICE candidates of an SDP text: host addresses give way to the public ones, UDP
 * comes before TCP, and duplicates go. answer_candidates walks the lines and gathers each
 * section's candidates through parse, which drops those it cannot use. At the next m= line or the
 * end, rewrite orders them and they return to where the section's first candidate line stood.
 * Other lines keep their order, empty ones are dropped, and each ends in CRLF.
 */
#include "media/answer_candidates.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <tuple>

namespace kx::media {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// a=candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
struct Candidate {
    // At least eight entries once parse has accepted the line; address() and host() index without
    // a check. Anything after the type passes through text() unchanged.
    std::vector<std::string> fields;  // after "a=candidate:"
    bool udp = false;
    // The agent's own value, used only for sorting; rewrite puts a new one into fields[3].
    unsigned long priority = 0;
    unsigned component = 1;
    std::size_t order = 0;  // as the agent listed it

    const std::string& address() const { return fields[4]; }
    bool host() const { return lower(fields[7]) == "host"; }
    bool ipv6() const { return address().find(':') != std::string::npos; }
    std::string text() const {
        std::string out = "a=candidate:";
        for (std::size_t i = 0; i < fields.size(); ++i) out.append(i ? " " : "").append(fields[i]);
        return out;
    }
};

std::optional<Candidate> parse(std::string_view line) {
    // The caller has checked for the prefix; removing more than the line holds would be undefined.
    line.remove_prefix(std::string_view("a=candidate:").size());
    Candidate c;
    while (!line.empty()) {
        const auto space = line.find(' ');
        if (space != 0) c.fields.emplace_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    if (c.fields.size() < 8 || lower(c.fields[6]) != "typ") return std::nullopt;
    // The whole field must be a number that fits: "12x", "-1" and an empty string fail.
    const auto number = [](const std::string& s, auto& out) {
        const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
        return r.ec == std::errc{} && r.ptr == s.data() + s.size();
    };
    if (!number(c.fields[1], c.component) || !number(c.fields[3], c.priority) || c.component < 1 ||
        c.component > 256)
        return std::nullopt;
    const std::string transport = lower(c.fields[2]);
    c.udp = transport == "udp";
    if (!c.udp) {
        if (transport != "tcp") return std::nullopt;
        // A TCP candidate is kept only if it is passive, one that waits for the peer to connect.
        const auto t = std::find(c.fields.begin() + 8, c.fields.end(), "tcptype");
        if (t == c.fields.end() || t + 1 == c.fields.end() || lower(*(t + 1)) != "passive")
            return std::nullopt;
    }
    return c;
}

// One section's candidates, rewritten and ordered.
std::vector<std::string> rewrite(std::vector<Candidate> found,
                                 const std::vector<std::string>& public_addresses) {
    std::vector<Candidate> out;
    for (const Candidate& c : found) {
        std::vector<std::string> to;
        // Only public addresses of the same family replace a host address: two IPv4 ones turn one
        // IPv4 candidate into two, while an IPv6 candidate then keeps its own.
        if (c.host())
            for (const std::string& a : public_addresses)
                if ((a.find(':') != std::string::npos) == c.ipv6()) to.push_back(a);
        if (to.empty()) {
            out.push_back(c);
            continue;
        }
        for (const std::string& a : to) {
            Candidate p = c;
            p.fields[4] = a;
            out.push_back(std::move(p));
        }
    }
    // False sorts before true, so UDP leads, then higher priority. Copies of one candidate tie on
    // all three keys, and the stable sort leaves them in the order of public_addresses.
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        return std::tuple(!a.udp, -static_cast<long long>(a.priority), a.order) <
               std::tuple(!b.udp, -static_cast<long long>(b.priority), b.order);
    });
    std::set<std::tuple<bool, std::string, std::string, unsigned>> seen;
    std::vector<std::string> lines;
    unsigned local_pref = 65535;
    for (Candidate& c : out) {
        // Host candidates from two interfaces can become equal once both carry the public address;
        // the better-sorted one stays.
        if (!seen.emplace(c.udp, lower(c.address()), c.fields[5], c.component).second) continue;
        // RFC 8445's formula: type preference 126 for UDP host candidates, and far lower for
        // TCP, so any UDP pair outranks any TCP pair; the local preference keeps the order.
        const unsigned long type_pref = c.udp ? 126 : 40;
        // With component 1, a first UDP candidate gets 2130706431; a TCP one right after it, with
        // local preference 65534, gets 687865599.
        c.fields[3] =
            std::to_string((type_pref << 24) | (static_cast<unsigned long>(local_pref) << 8) |
                           (256 - c.component));
        if (local_pref > 1) --local_pref;
        lines.push_back(c.text());
    }
    return lines;
}

}  // namespace

std::string answer_candidates(std::string_view sdp,
                              const std::vector<std::string>& public_addresses) {
    std::vector<std::string> lines;
    std::optional<std::size_t> slot;  // where this section's candidates go
    std::vector<Candidate> found;
    const auto flush = [&] {
        if (slot) {
            auto kept = rewrite(std::move(found), public_addresses);
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*slot), kept.begin(),
                         kept.end());
        }
        slot.reset();
        found.clear();
    };
    std::size_t order = 0;
    while (!sdp.empty()) {
        const auto end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
        if (line.empty()) continue;
        if (line.starts_with("m=")) flush();
        if (line.starts_with("a=candidate:")) {
            // Set even if parse rejects the line; flush then inserts nothing. The index stays
            // valid because lines only grows at its end until flush.
            if (!slot) slot = lines.size();
            if (auto c = parse(line)) {
                c->order = order++;
                found.push_back(std::move(*c));
            }
            continue;
        }
        lines.emplace_back(line);
    }
    flush();
    std::string out;
    for (const std::string& l : lines) out.append(l).append("\r\n");
    return out;
}

}  // namespace kx::media
