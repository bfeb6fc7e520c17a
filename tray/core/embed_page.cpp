// palvenor-embed-page: writes the C++ table of the tray window's page files. It takes every file of
// the page folder but package.json, its lock and node_modules/, keyed by its path with a leading "/",
// and the files named by --file KEY=PATH; compresses each into one Brotli stream (window 22; woff2
// fonts, compressed already, as stored meta-blocks), checks that each stream decodes back to the file,
// checks that the entry page holds the page's security policy before any script, and hashes the entry
// script it loads. Any missing file or broken rule fails, naming the file.
//
//   palvenor-embed-page --out FILE.cpp --name FUNCTION --root FOLDER [--file KEY=PATH]...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "tray/core/page_files.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWindowBits = 22;

struct GenFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_whole(fs::path const& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw GenFailure(path.string() + " is missing");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in && !in.eof()) throw GenFailure("could not read " + path.string());
    return bytes.str();
}

// Writes bits least significant first, as Brotli streams are read.
class BitWriter {
public:
    void put(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            if (m_used == 0) m_out.push_back('\0');
            if ((value >> i) & 1u) m_out.back() = static_cast<char>(m_out.back() | (1 << m_used));
            m_used = (m_used + 1) % 8;
        }
    }
    void align() { m_used = 0; }
    void bytes(std::string_view b) {
        align();
        m_out.append(b);
    }
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
    int m_used = 0;
};

// The file as uncompressed meta-blocks: the window, then blocks of at most 16 MiB, then the last,
// empty meta-block.
std::string stored_stream(std::string_view data) {
    BitWriter w;
    w.put(1, 1);
    w.put(kWindowBits - 17, 3);
    constexpr std::size_t kMaxBlock = std::size_t{1} << 24;
    for (std::size_t at = 0; at < data.size(); at += kMaxBlock) {
        auto const piece = data.substr(at, kMaxBlock);
        std::uint32_t const len = static_cast<std::uint32_t>(piece.size() - 1);
        int const nibbles = len < (1u << 16) ? 4 : len < (1u << 20) ? 5 : 6;
        w.put(0, 1);                                      // ISLAST
        w.put(static_cast<std::uint32_t>(nibbles - 4), 2);  // MNIBBLES
        w.put(len, nibbles * 4);                          // MLEN - 1
        w.put(1, 1);                                      // ISUNCOMPRESSED
        w.bytes(piece);
    }
    w.put(1, 1);  // ISLAST
    w.put(1, 1);  // ISLASTEMPTY
    return w.take();
}

std::string compressed_stream(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 1024, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, kWindowBits, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<std::uint8_t const*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw GenFailure("the Brotli encoder failed");
    out.resize(size);
    return out;
}

bool decodes_to(std::string_view stream, std::string_view data) {
    std::string back(data.size() + 1, '\0');
    std::size_t size = back.size();
    if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<std::uint8_t const*>(stream.data()), &size,
                                reinterpret_cast<std::uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS)
        return false;
    back.resize(size);
    return back == data;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The attributes of one tag's text ("<meta a="b" c='d'>"); names lower-cased.
std::map<std::string, std::string> tag_attributes(std::string_view tag) {
    std::map<std::string, std::string> attrs;
    std::size_t i = tag.find_first_of(" \t\r\n/");
    while (i != std::string_view::npos && i < tag.size()) {
        i = tag.find_first_not_of(" \t\r\n/", i);
        if (i == std::string_view::npos || tag[i] == '>') break;
        auto const name_end = tag.find_first_of("= \t\r\n>", i);
        std::string name = lower(tag.substr(i, name_end - i));
        i = name_end;
        std::string value;
        if (i < tag.size() && tag[i] == '=') {
            ++i;
            char const quote = i < tag.size() ? tag[i] : '\0';
            if (quote == '"' || quote == '\'') {
                auto const close = tag.find(quote, i + 1);
                if (close == std::string_view::npos) throw GenFailure("an attribute of " + std::string(tag) + " is not closed");
                value = std::string(tag.substr(i + 1, close - i - 1));
                i = close + 1;
            } else {
                auto const end = tag.find_first_of(" \t\r\n>", i);
                value = std::string(tag.substr(i, end - i));
                i = end;
            }
        }
        attrs.emplace(std::move(name), std::move(value));
    }
    return attrs;
}

// Every tag `<{name}...>` of the page, with its position.
std::vector<std::pair<std::size_t, std::string_view>> tags_named(std::string_view page, std::string_view name) {
    std::vector<std::pair<std::size_t, std::string_view>> found;
    auto const low = lower(page);
    std::string const open = "<" + std::string(name);
    for (std::size_t at = low.find(open); at != std::string::npos; at = low.find(open, at + 1)) {
        auto const after = at + open.size();
        if (after < low.size() && std::string_view(" \t\r\n/>").find(low[after]) == std::string_view::npos) continue;
        auto const end = page.find('>', at);
        if (end == std::string_view::npos) throw GenFailure("a <" + std::string(name) + "> tag is not closed");
        found.emplace_back(at, page.substr(at, end - at + 1));
    }
    return found;
}

// Checks the entry page and answers the key of the entry script it loads.
std::string check_entry_page(std::string_view page, fs::path const& path) {
    auto const scripts = tags_named(page, "script");
    std::size_t const first_script = scripts.empty() ? page.size() : scripts.front().first;
    bool policy_first = false;
    for (auto const& [at, tag] : tags_named(page, "meta")) {
        auto attrs = tag_attributes(tag);
        if (lower(attrs["http-equiv"]) != "content-security-policy") continue;
        if (attrs["content"] != palvenor::tray::kPagePolicy)
            throw GenFailure(path.string() + " holds another security policy than the page's");
        policy_first = at < first_script;
        break;
    }
    if (!policy_first)
        throw GenFailure(path.string() + " does not hold the page's security policy as a meta tag before its scripts");
    std::string entry;
    for (auto const& [at, tag] : scripts) {
        auto attrs = tag_attributes(tag);
        auto const src = attrs.find("src");
        if (src == attrs.end() || src->second.empty()) throw GenFailure(path.string() + " holds an inline script");
        if (entry.empty()) {
            if (lower(attrs["type"]) != "module") throw GenFailure(path.string() + ": the entry script is not a module");
            std::string key = src->second;
            if (key.starts_with("./")) key.erase(0, 1);
            if (!key.starts_with("/")) key.insert(0, "/");
            entry = key;
        }
    }
    if (entry.empty()) throw GenFailure(path.string() + " loads no script");
    return entry;
}

// A C++ string literal of any bytes: printable ASCII as it is, every other byte as a three-digit octal
// escape (so a following digit never joins it).
std::string literal(std::string_view bytes) {
    std::string out = "\"";
    std::size_t line = 0;
    for (unsigned char c : bytes) {
        if (line >= 100) {
            out += "\"\n    \"";
            line = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
            ++line;
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
            line += 4;
        }
    }
    return out + "\"";
}

struct Entry {
    std::string key;
    fs::path path;
};

int generate(int argc, char** argv) {
    std::optional<fs::path> out;
    std::string name;
    std::optional<fs::path> root;
    std::vector<Entry> entries;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (i + 1 >= argc) throw GenFailure("usage: palvenor-embed-page --out FILE --name FUNCTION --root FOLDER [--file KEY=PATH]...");
        std::string const value = argv[++i];
        if (arg == "--out")
            out = value;
        else if (arg == "--name")
            name = value;
        else if (arg == "--root")
            root = value;
        else if (arg == "--file") {
            auto const eq = value.find('=');
            if (eq == std::string::npos || !value.starts_with("/")) throw GenFailure("--file takes /KEY=PATH, not " + value);
            entries.push_back({value.substr(0, eq), value.substr(eq + 1)});
        } else
            throw GenFailure("unknown option " + std::string(arg));
    }
    if (!out || !root || name.empty()) throw GenFailure("--out, --name and --root are required");

    std::error_code ec;
    if (!fs::is_directory(*root, ec)) throw GenFailure(root->string() + " is missing");
    for (auto it = fs::recursive_directory_iterator(*root); it != fs::recursive_directory_iterator(); ++it) {
        auto const rel = it->path().lexically_relative(*root);
        auto const top = rel.begin()->string();
        if (it.depth() == 0 && it->is_directory() && top == "node_modules") {
            it.disable_recursion_pending();
            continue;
        }
        if (it.depth() == 0 && (top == "package.json" || top == "package-lock.json")) continue;
        if (it->is_regular_file()) entries.push_back({"/" + rel.generic_string(), it->path()});
    }
    std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].key == entries[i - 1].key) throw GenFailure("two files have the key " + entries[i].key);

    auto const index = std::find_if(entries.begin(), entries.end(), [](Entry const& e) { return e.key == "/index.html"; });
    if (index == entries.end()) throw GenFailure((*root / "index.html").string() + " is missing");
    auto const entry_key = check_entry_page(read_whole(index->path), index->path);
    auto const entry = std::find_if(entries.begin(), entries.end(), [&](Entry const& e) { return e.key == entry_key; });
    if (entry == entries.end()) throw GenFailure(index->path.string() + " loads " + entry_key + ", which is not a file of the page");

    std::string code = "// Generated by palvenor-embed-page: the page files of " + root->generic_string() +
                       ". Do not edit.\n#include \"tray/core/page_files.h\"\n\n"
                       "// Each file is one string literal, longer than the least length compilers must take.\n"
                       "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
                       "namespace palvenor::tray {\n\nnamespace {\n\n";
    std::string rows;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto const bytes = read_whole(entries[i].path);
        bool const stored = entries[i].key.ends_with(".woff2");
        auto const stream = stored ? stored_stream(bytes) : compressed_stream(bytes);
        if (!decodes_to(stream, bytes)) throw GenFailure("the stream of " + entries[i].path.string() + " does not decode back");
        std::string const var = name + "_stream_" + std::to_string(i);
        code += "constexpr char " + var + "[] =\n    " + literal(stream) + ";\n";
        rows += "    {" + literal(entries[i].key) + ", {" + var + ", sizeof " + var + " - 1}},\n";
    }
    code += "\nconstexpr PageFile " + name + "_files[] = {\n" + rows + "};\n\n}  // namespace\n\n";
    code += "PageTable const& " + name + "() {\n    static constexpr PageTable table{" + name + "_files, " +
            literal(palvenor::tray::kPagePolicy) + "};\n    return table;\n}\n\n"
            "}  // namespace palvenor::tray\n";

    fs::create_directories(out->parent_path(), ec);
    auto const temp = fs::path(out->string() + ".tmp");
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << code;
        if (!file) throw GenFailure("could not write " + temp.string());
    }
    fs::rename(temp, *out, ec);
    if (ec) throw GenFailure("could not write " + out->string() + ": " + ec.message());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return generate(argc, argv);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "palvenor-embed-page: %s\n", e.what());
        return 1;
    }
}
