/*
 * Serves the page's embedded, Brotli-compressed files to the window. A request path is reduced to
 * a name, tried against the table under up to four keys, and the first file that decodes is the
 * body; decoding happens anew for each request. The media type is judged from the decoded bytes
 * first and from the matched key second, and the table's policy goes out as a header.
 */
#include "tray/core/page_files.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include <brotli/decode.h>

#include "platform/text.h"
#include "workspace-paths/url.h"

namespace palvenor::tray {

namespace {

constexpr std::size_t kPageDecodeStep = 4096;

// The media type a file's first bytes announce, or "" when they announce none.
std::string_view page_type_by_content(std::string_view bytes) {
    struct Signature {
        std::string_view magic;
        std::string_view type;
    };
    // A magic's length is counted up to the first zero byte of its literal, so a signature
    // containing one would be cut short here.
    static constexpr std::array<Signature, 5> kSignatures{{
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"wOF2", "application/font-woff"},
        {"wOFF", "application/font-woff"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"GIF8", "image/gif"},
    }};
    for (auto const& s : kSignatures)
        if (bytes.starts_with(s.magic)) return s.type;
    return {};
}

// The media type of a path's extension; "text/html" for an unknown one and a path without any ".".
std::string_view page_type_by_extension(std::string_view path) {
    // Cutting the folders off first keeps a dot in a folder name from counting: "/v1.2/about"
    // leaves "about", which has no extension and is text/html.
    auto const slash = path.rfind('/');
    auto const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    auto const ext = text::ascii_lower(name.substr(dot + 1));
    struct Extension {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr std::array<Extension, 11> kExtensions{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"txt", "text/plain"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
    }};
    for (auto const& e : kExtensions)
        if (e.ext == ext) return e.type;
    return "text/html";
}

}  // namespace

std::optional<std::string> PageFiles::get(std::string_view key) const {
    PageFile const* found = nullptr;
    for (auto const& f : m_table->files)
        if (f.key == key) {
            found = &f;
            break;
        }
    if (!found) return std::nullopt;

    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    std::string out;
    out.reserve(found->stream.size());
    auto const* next_in = reinterpret_cast<std::uint8_t const*>(found->stream.data());
    std::size_t const total = found->stream.size();
    std::size_t fed = 0;
    std::size_t avail_in = 0;
    std::array<std::uint8_t, kPageDecodeStep> piece{};
    for (;;) {
        // next_in is moved on by the decoder itself, so a refill only raises avail_in: a stream of
        // 10000 bytes is offered as 4096, 4096 and 1808. Input left over from a full output buffer
        // is used up first.
        if (avail_in == 0 && fed < total) {
            avail_in = std::min(kPageDecodeStep, total - fed);
            fed += avail_in;
        }
        std::size_t avail_out = piece.size();
        std::uint8_t* next_out = piece.data();
        auto const rc = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out,
                                                      nullptr);
        // avail_out is what the decoder left unused of piece, so the difference is what this pass
        // wrote.
        out.append(reinterpret_cast<char const*>(piece.data()), piece.size() - avail_out);
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (rc == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        // Wants more input than the stream holds: it ends before its last meta-block.
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && fed == total) return std::nullopt;
    }
}

std::optional<PageResponse> serve_page_file(PageFiles const& files, std::string_view path) {
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = paths::percent_decode(path);
    std::string name;
    if (decoded.empty())
        name = "index.html";
    else
        name = decoded.starts_with('/') ? decoded.substr(1) : decoded;

    // For "/help/" the keys are "/help", "/help.html", "/help/index.html" and "/index.html", in
    // that order. One leading slash was dropped above, so "help" and "/help" give the same keys.
    std::string const tries[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
    std::optional<std::string> body;
    std::string_view served;
    for (auto const& key : tries) {
        body = files.get(key);
        if (body) {
            served = key;
            break;
        }
    }
    if (!body) return std::nullopt;

    PageResponse response;
    // Only HTML is rewritten as text; fonts and images must keep their exact bytes.
    if (served.ends_with(".html")) *body = text::decode_utf8_lossy(*body);
    // Has to look at the body before it is moved into the response below.
    auto type = page_type_by_content(*body);
    // The served file's extension decides when the content says nothing: the entry page that answers
    // a missing "/x.css" is still HTML.
    response.media_type = std::string(type.empty() ? page_type_by_extension(served) : type);
    response.body = std::move(*body);
    response.headers = {{"Content-Security-Policy", std::string(files.policy())},
                        {"X-Content-Type-Options", "nosniff"}};
    return response;
}

}  // namespace palvenor::tray
