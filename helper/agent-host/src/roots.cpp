/*
 * Fetches this computer's storage roots from the workspace and decides whether a local folder lies
 * inside a root. `roots_fetch` asks the workspace only for texts that need roots, and its result
 * can be given to `folder_counts`.
 */
#include "helper/agent-host/src/roots.h"

#include "platform/system.h"
#include "platform/text.h"

namespace palvenor::agent {

Task<std::vector<paths::RootEntry>> fetch_storage_roots(PbClient& client, HelperServices& services) {
    auto answer = co_await pb_request(client, Method::Get, "/v1/helpers/roots");
    if (!answer) co_return std::vector<paths::RootEntry>{};
    json::Value items;
    // An answer of another shape leaves `items` null, and the overrides are still passed on with
    // it.
    if (answer->is_object() && answer->contains("items")) items = (*answer)["items"];
    co_return paths::roots_from_items(items, platform::system_key(), services.root_overrides());
}

Task<std::vector<paths::RootEntry>> roots_fetch(PbClient& client, HelperServices& services, std::string path_text) {
    auto const text = text::trim_white_space(path_text);
    // Only the bare "~" and "~/..." count as home: "~/src" leads to a request, while "~bob" does
    // not by this test.
    bool const names_home = text == "~" || text.starts_with("~/");
    if (!paths::split_root_prefix(text) && !names_home && !paths::is_full_path(text))
        co_return std::vector<paths::RootEntry>{};
    co_return co_await fetch_storage_roots(client, services);
}

bool folder_counts(std::filesystem::path const& folder, std::vector<paths::RootEntry> const& roots,
                   std::vector<std::filesystem::path> const& clone_roots,
                   std::optional<std::filesystem::path> const& extra) {
    if (folder.empty() || !folder.is_absolute()) return false;
    // Folder and root are both resolved before they are compared, so a link inside a root that
    // points elsewhere is judged by its target. A folder that can't be resolved doesn't count.
    auto const place = paths::resolve_missing_path(folder, paths::MustExist::No, folder.string());
    if (!place) return false;
    // An empty or unresolvable root matches nothing, and the search goes on with the next one.
    auto inside = [&](std::filesystem::path const& root) {
        if (root.empty()) return false;
        auto const canonical = paths::canonicalize_path(root);
        return canonical && paths::path_lies_inside(*place, *canonical);
    };
    for (auto const& root : roots)
        if (inside(root.path)) return true;
    for (auto const& root : clone_roots)
        if (inside(root)) return true;
    return extra && inside(*extra);
}

}  // namespace palvenor::agent
