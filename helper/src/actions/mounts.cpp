/*
 * Finds the cifs, smb3 and nfs shares mounted on this computer and turns each usable one into a
 * server, a share and a local path. network_mounts_from reads the mount table,
 * mount_lines_from_mountinfo reduces it to lines of local path, tab and remote name, and
 * parse_mount_lines reads those back through parse_remote_name. That text form also allows drive
 * letters and lines with no local part. Entries that cannot be read this way are left out without
 * an error.
 */
#include "helper/src/actions/mounts.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

// Mount table fields write a blank, tab, line feed and backslash as "\040", "\011", "\012", "\134".
std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<long>(i) + 1, field.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            // Three octal digits make one byte: "\040" gives 0*64 + 4*8 + 0 = 32, a blank. Adding
            // 3 here and 1 in the loop header lands just past the last digit.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j;
    }
    return fields;
}

bool network_type(std::string_view type) {
    return type == "cifs" || type == "smb3" || type == "nfs" || type == "nfs4";
}

}  // namespace

json::Value mount_json(Mount const& mount) {
    json::Value v = json::Value::object();
    v["server"] = mount.server;
    v["share"] = mount.share;
    v["path"] = mount.path;
    return v;
}

std::string mount_lines_from_mountinfo(std::string const& mountinfo) {
    std::string lines;
    size_t start = 0;
    while (start < mountinfo.size()) {
        size_t nl = mountinfo.find('\n', start);
        if (nl == std::string::npos) nl = mountinfo.size();
        auto const fields = split_blanks(std::string_view(mountinfo).substr(start, nl - start));
        start = nl + 1;
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // The number of optional fields varies, so type and source are counted from the dash. Six
        // fixed fields come before it, so it sits at index 6 or later, and two fields must follow
        // it.
        if (fields.size() < 5 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
        if (!network_type(*(dash + 1))) continue;
        // Unescaping waits until the line is split; done earlier, a blank inside a mount point
        // would cut the field in two.
        auto const local = unescape(fields[4]);
        auto const remote = unescape(*(dash + 2));
        // parse_mount_lines would take a tab in the local path, or a line feed in either part, for
        // a separator, so such a mount is dropped.
        if (local.find_first_of("\t\n") != std::string::npos || remote.find('\n') != std::string::npos) continue;
        lines += local + "\t" + remote + "\n";
    }
    return lines;
}

std::vector<Mount> parse_mount_lines(std::string const& text) {
    std::vector<Mount> mounts;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string local, remote;
        if (auto tab = line.find('\t'); tab != std::string::npos) {
            local = text::trimmed(line.substr(0, tab));
            remote = text::trimmed(line.substr(tab + 1));
        } else {
            remote = text::trimmed(line);
        }
        std::string path;
        // Without a local part the remote name itself is the path. A bare drive such as "Z:" gets
        // a backslash added, which makes it the root of that drive.
        if (local.empty()) path = remote;
        else if (local.size() == 2 && local[1] == ':') path = local + "\\";
        else path = local;
        if (auto parsed = parse_remote_name(remote)) mounts.push_back({parsed->first, parsed->second, path});
    }
    return mounts;
}

std::optional<std::pair<std::string, std::string>> parse_remote_name(std::string const& text) {
    std::string t = text::trimmed(text);
    std::replace(t.begin(), t.end(), '\\', '/');
    if (auto scheme = t.find("://"); scheme != std::string::npos) t = "//" + t.substr(scheme + 3);
    std::string host, rest;
    if (t.starts_with("//")) {
        t = t.substr(2);
        auto slash = t.find('/');
        if (slash == std::string::npos) return std::nullopt;
        host = t.substr(0, slash);
        rest = t.substr(slash + 1);
    } else {
        auto colon = t.find(':');
        // A colon at index 1, as in "C:/data", is a drive letter and not a host; at index 0 there
        // is no host at all.
        if (colon == std::string::npos || colon < 2) return std::nullopt;
        host = t.substr(0, colon);
        rest = t.substr(colon + 1);
    }
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    std::string server = text::trimmed(host);
    while (!server.empty() && server.back() == '.') server.pop_back();
    server = text::ascii_lower(server);
    if (server.empty()) return std::nullopt;
    std::string share = text::trimmed(rest);
    auto first = share.find_first_not_of('/');
    if (first == std::string::npos) return std::nullopt;
    share = text::ascii_lower(share.substr(first, share.find_last_not_of('/') - first + 1));
    if (share.empty()) return std::nullopt;
    return std::make_pair(server, share);
}

std::vector<Mount> network_mounts_from(std::filesystem::path const& mountinfo) {
    auto text = platform::read_file(mountinfo);
    // A table that cannot be read counts as an empty one and gives no mounts.
    auto mounts = parse_mount_lines(mount_lines_from_mountinfo(text ? text::decode_utf8_lossy(*text) : std::string()));
    // unique drops only equal neighbours, so the sort comes first. The cut comes last, so repeats
    // do not use up the limit.
    std::sort(mounts.begin(), mounts.end());
    mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
    if (mounts.size() > kMaxMounts) mounts.resize(kMaxMounts);
    return mounts;
}

std::vector<Mount> network_mounts() { return network_mounts_from("/proc/self/mountinfo"); }

}  // namespace palvenor::helper
