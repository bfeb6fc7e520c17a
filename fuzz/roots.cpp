// Workspace paths: whatever a path resolves to lies inside its storage root (for a shared helper,
// inside one of the roots), even through links, and is canonical ("." and ".." never stay in it).
// The first byte chooses shared or not and whether the place must exist; the rest is the path. The
// roots are folders made once under the temporary folder, with links that lead out of them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "workspace-paths/roots.h"
#include "workspace-paths/unicode.h"

namespace fs = std::filesystem;
namespace paths = palvenor::paths;

namespace {

struct Fixture {
    fs::path base;
    std::vector<paths::RootEntry> roots;
    Fixture() {
        std::string templ = (fs::temp_directory_path() / "palvenor-fuzz-roots-XXXXXX").string();
        base = ::mkdtemp(templ.data());
        fs::create_directories(base / "alpha" / "inner" / "deep");
        fs::create_directories(base / "beta");
        fs::create_directories(base / "outside");
        fs::create_symlink(base / "outside", base / "alpha" / "out");      // leads out of the root
        fs::create_symlink("../beta", base / "alpha" / "sideways");         // into the other root
        fs::create_symlink("inner/deep", base / "alpha" / "down");          // stays inside
        fs::create_symlink(base / "alpha", base / "beta" / "up");           // a root inside a root
        fs::create_symlink("missing", base / "alpha" / "dangling");
        roots = {{"alpha", (base / "alpha").string()}, {"beta", (base / "beta").string() + "/"},
                 {"gone", (base / "nothing").string()}};
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

[[noreturn]] void fail(std::string_view input, fs::path const& place, char const* what) {
    std::fprintf(stderr, "%.*s resolved to %s, which %s\n", int(input.size()), input.data(), place.c_str(), what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    auto& f = fixture();
    auto const shared = (data[0] & 1) ? paths::Shared::Yes : paths::Shared::No;
    auto const must_exist = (data[0] & 2) ? paths::MustExist::Yes : paths::MustExist::No;
    std::string text(reinterpret_cast<char const*>(data) + 1, size - 1);
    // "@/" stands for the fixture's folder, so that full paths can reach the roots.
    if (text.find("@/") != std::string::npos) {
        std::string expanded;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, 2, "@/") == 0) {
                expanded += f.base.string() + "/";
                ++i;
            } else {
                expanded += text[i];
            }
        }
        text = std::move(expanded);
    }

    (void)paths::split_root_prefix(text);
    (void)paths::join_root_path("/r", text);
    auto place = paths::resolve_root_path(text, f.roots, shared, must_exist);
    if (!place) return 0;
    for (auto const& part : *place) {
        if (part == "." || part == "..") fail(text, *place, "is not canonical");
    }
    if (!place->is_absolute()) fail(text, *place, "is not absolute");

    auto const inside = [&](paths::RootEntry const& root) {
        auto const canonical = paths::canonicalize_path(root.path);
        return canonical && paths::path_lies_inside(*place, *canonical);
    };
    std::string_view const trimmed = paths::trim_white_space(text);
    if (auto const split = paths::split_root_prefix(trimmed)) {
        for (auto const& root : f.roots) {
            if (root.name == split->first && !inside(root)) fail(text, *place, "is outside its root");
        }
    } else if (shared == paths::Shared::Yes) {
        bool any = false;
        for (auto const& root : f.roots) any = any || inside(root);
        if (!any) fail(text, *place, "is outside every root of a shared helper");
    }
    return 0;
}
