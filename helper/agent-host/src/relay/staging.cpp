/*
 * Copies one workspace file into a session's working folder so that the agent there can read it.
 * The path and the shown name are checked first and give the staged name; then the session's
 * folder is looked up under the adapter lock, and the file is fetched in a loop that handles
 * redirects itself. The body is gathered in memory and written in the last step, so a download
 * that fails or runs out of time leaves nothing in the folder. Failures come back as error text.
 */
#include "helper/agent-host/src/relay/staging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "platform/folder_write.h"
#include "platform/text.h"
#include "workspace-paths/url.h"

namespace palvenor::agent {

namespace {

constexpr std::string_view kFilesPrefix = "/api/files/";
constexpr std::string_view kFolder = "attachments";

// Narrower than the set for names: no dot and no blank, so a path segment such as ".." cannot pass
// as a record.
bool record_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Neither "/" nor "\" is in this set, so a mapped name stays a single path component.
bool kept_name_char(char c) { return record_char(c) || c == ' ' || c == '.'; }

// Other 3xx answers, 304 for one, are not followed and end as "download failed (304)" at the
// status check.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Staged = std::expected<std::string, Error>;

}  // namespace

std::string file_safe_name(std::string_view text) {
    // One "_" per character: a UTF-8 lead byte (or a stray byte) gives it, continuation bytes add nothing.
    std::string out;
    // "a/é.txt" becomes "a__.txt": the slash gives one "_", and the two bytes of "é" give one
    // more.
    for (char const ch : text) {
        auto const c = static_cast<unsigned char>(ch);
        if (c < 0x80) out.push_back(kept_name_char(ch) ? ch : '_');
        else if ((c & 0xC0) != 0x80) out.push_back('_');
    }
    return out;
}

std::optional<std::string> attachment_file_name(std::string_view file_name, StagingLimits const& limits) {
    auto const mapped = file_safe_name(file_name);
    // A view into `mapped`, which has to stay alive and unchanged until the result is copied out
    // at the return.
    std::string_view name = mapped;
    // Repeats until a pass changes nothing, since taking off a dot can bare a blank and the other
    // way round: " . .a" becomes " .a", then "a". An empty name never enters the loop, because
    // `before` starts out empty too.
    for (std::string_view before; before != name;) {
        before = name;
        name = text::trim_white_space(name);
        while (name.starts_with('.')) name.remove_prefix(1);
    }
    // A name that is too long is refused rather than cut. After the mapping every character is one
    // byte, so the limit counts characters as well.
    if (name.empty() || name.size() > limits.max_name_bytes) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> attachment_path(std::string_view file_path, std::string_view file_name,
                                           StagingLimits const& limits) {
    std::string_view const path = text::trim_white_space(file_path);
    if (!path.starts_with(kFilesPrefix) || path.size() <= kFilesPrefix.size()) return std::nullopt;
    std::string_view rest = path.substr(kFilesPrefix.size());
    auto const first = rest.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    // Skips the collection, which has no part in the staged name. "/api/files/c1/rec9/x_7.png"
    // shown as "My plan.png" gives "attachments/rec9-My plan.png"; the stored name "x_7.png" is
    // not used either.
    rest.remove_prefix(first + 1);
    std::string_view const record = rest.substr(0, rest.find('/'));
    if (record.empty() || !std::ranges::all_of(record, record_char)) return std::nullopt;
    auto const name = attachment_file_name(file_name, limits);
    if (!name) return std::nullopt;
    return fmt::format("{}/{}-{}", kFolder, record, *name);
}

Task<std::expected<std::string, Error>> stage_attachments(PbClient& client, AgentState& agents,
                                                                 std::string session_id, std::string file_path,
                                                                 std::string file_name, StagingLimits limits) {
    std::string const path(text::trim_white_space(file_path));
    // The path is appended unchanged to the workspace's base address below, so ".." is refused
    // anywhere in it, even inside a stored name such as "a..b".
    if (path.size() < kFilesPrefix.size() || !path.starts_with(kFilesPrefix) || path.find("..") != std::string::npos)
        co_return Staged(fail("only workspace file paths can be staged"));
    auto const staged = attachment_path(path, file_name, limits);
    if (!staged) co_return Staged(fail("invalid file name"));

    std::optional<std::filesystem::path> folder;
    {
        // The folder is copied out so that the adapter lock is free again before the download
        // starts.
        auto guard = co_await agents.adapter_lock.lock();
        auto const& sessions = agents.adapter_table.sessions;
        if (auto it = sessions.find(session_id); it != sessions.end()) {
            folder = it->second.cwd;
        } else {
            // The caller may give either the table's key or the agent's own session id; a match on
            // the key wins.
            for (auto const& [key, entry] : sessions)
                if (entry.acp_session_id == session_id) folder = entry.cwd;
        }
    }
    if (!folder) co_return Staged(fail("unknown agent session"));

    auto const session = co_await pb_session(client);
    auto const workspace = paths::parse_url(client.base());
    // Stays empty when the base address cannot be parsed, and then no hop gets the token.
    std::string const workspace_origin = workspace ? workspace->origin() : std::string();

    // The client must not follow redirects by itself: the loop below decides for each hop about
    // the token and the scheme. Connecting gets at most 30 seconds, or less when the whole limit
    // is shorter.
    HttpSettings settings{.user_agent = std::string(kPbUserAgent),
                          .connect_limit = std::min<std::chrono::milliseconds>(limits.whole, std::chrono::seconds(30)),
                          .exchange_limit = limits.whole,
                          .body_cap = std::size_t{8} << 20,
                          .follow_redirects = false};
    auto http = HttpClient::build(std::move(settings));
    if (!http) co_return Staged(fail(fmt::format("download failed: {}", http.error().text)));

    // Set once before the first hop, so time spent on redirects comes off what is left for reading
    // the body.
    auto const deadline = Clock::now() + limits.whole;
    std::string url = client.base() + path;
    std::string body;
    // `hop` counts the redirects already followed. With a limit of 5, hops 0 to 4 may redirect and
    // a redirect at hop 5 is refused, which makes six requests at most.
    for (int hop = 0;; ++hop) {
        auto const here = paths::parse_url(url);
        if (!here) co_return Staged(fail(fmt::format("download failed: {}", here.error().text)));
        HttpRequest request;
        request.method = "GET";
        request.url = here->href();
        // The token goes to the workspace only, never to where it redirects elsewhere.
        if (!workspace_origin.empty() && here->origin() == workspace_origin)
            request.headers.push_back({"Authorization", session.token});
        auto answer = co_await (*http)->send(std::move(request));
        if (!answer) co_return Staged(fail(fmt::format("download failed: {}", answer.error().detail)));
        unsigned const status = answer->status();
        if (is_redirect(status)) {
            auto const location = answer->header("Location");
            if (!location || location->empty())
                co_return Staged(fail(fmt::format("download failed ({})", status)));
            if (hop >= limits.max_redirects)
                co_return Staged(fail("download failed: too many redirects"));
            // Resolved against the current hop, so a relative Location works.
            auto next = paths::parse_url(*location, &*here);
            if (!next || (next->scheme() != "http" && next->scheme() != "https"))
                co_return Staged(fail("download failed: a redirect to an unusable address"));
            if (here->scheme() == "https" && next->scheme() == "http")
                co_return Staged(fail("download failed: a redirect from https to http was refused"));
            url = next->href();
            continue;
        }
        if (status < 200 || status > 299) co_return Staged(fail(fmt::format("download failed ({})", status)));
        // An announced size only sizes the buffer; the limit is checked on the bytes that arrive.
        if (auto const length = answer->header("Content-Length")) {
            char* end = nullptr;
            unsigned long long const announced = std::strtoull(length->c_str(), &end, 10);
            // A header with anything after the digits reserves nothing, and a huge number reserves
            // no more than the limit.
            if (end && *end == '\0')
                body.reserve(static_cast<std::size_t>(std::min<unsigned long long>(announced, limits.max_bytes)));
        }
        // Reaching End is the one way on to the write; an error, a timeout or too many bytes drops
        // what has been gathered.
        for (;;) {
            auto piece = co_await answer->next_piece(deadline);
            if (!piece) co_return Staged(fail(fmt::format("download failed: {}", piece.error().detail)));
            if (piece->kind == PieceKind::End) break;
            if (piece->kind == PieceKind::Timeout)
                co_return Staged(fail("download failed: the download took too long"));
            // Stop as soon as the limit is passed: no more than the limit is ever held.
            if (body.size() + piece->bytes.size() > limits.max_bytes)
                co_return Staged(fail("file is too large to stage"));
            body += piece->bytes;
        }
        break;
    }

    // Takes off "attachments/", because the folder is passed separately:
    // "attachments/rec9-plan.png" leaves "rec9-plan.png".
    std::string const name = staged->substr(kFolder.size() + 1);
    auto written = platform::write_in_own_folder(*folder, std::string(kFolder), name, body);
    if (!written) {
        if (written.error().step == platform::FolderWriteStep::Folder)
            co_return Staged(fail(fmt::format("could not create attachments dir: {}", written.error().text)));
        co_return Staged(fail(fmt::format("could not write the file: {}", written.error().text)));
    }
    co_return Staged(*staged);
}

}  // namespace palvenor::agent
