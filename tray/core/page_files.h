#pragma once
// The page of the tray window, compiled into the program: a table of Brotli streams keyed by path, the
// hash of its entry script and its security policy, how a file is read back out of the table, and how
// a request of the window for a page file is answered.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvenor::tray {

// The page's security policy: sent with every page answer, and held by the entry page as a meta tag
// before any script (the generator refuses an entry page without it).
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One embedded file: its path under the page folder with a leading "/" ("/index.html"), compared byte
// for byte, and its bytes as one complete Brotli stream.
struct PageFile {
    std::string_view key;
    std::string_view stream;
};

// What the generator writes for one page folder.
struct PageTable {
    std::span<PageFile const> files;
    std::string_view policy;        // the policy the generator found in the entry page
};

// The program's own page (generated from ui/ when the program is built).
PageTable const& program_page_table();

// The page-file source the application context carries.
class PageFiles {
public:
    explicit PageFiles(PageTable const& table) : m_table(&table) {}

    // The bytes of the file with exactly this key, decoded in full; nothing when no file has the key or
    // its stream does not decode to its end.
    std::optional<std::string> get(std::string_view key) const;
    std::span<PageFile const> entries() const { return m_table->files; }
    std::string_view policy() const { return m_table->policy; }

private:
    PageTable const* m_table;
};

// The answer to a request of the window for a page file.
struct PageResponse {
    std::string body;
    std::string media_type;
    std::vector<std::pair<std::string, std::string>> headers;   // the policy and "nosniff"
};

// Answers the window's request for `path`: one trailing "/" dropped, percent escapes decoded; the empty
// path is "index.html"; a path that names no file (after trying it with ".html" and "/index.html") is
// answered with the entry page. Nothing when even the entry page is missing.
std::optional<PageResponse> serve_page_file(PageFiles const& files, std::string_view path);

}  // namespace palvenor::tray
