/*
 * Builds the browser's answers that carry only a status and a message, and turns a listing into
 * JSON. The three listing_ functions share with_status, while serialize_listing passes crumbs,
 * folders and roots through places.
 */
#include "workspace-paths/listing.h"

#include <utility>

namespace palvenor::paths {

namespace {

json::Value places(std::vector<Place> const& list) {
    // Starts as an array, so an empty list is still written as an array.
    json::Value out = json::Value::array();
    for (auto const& place : list) {
        json::Value item = json::Value::object();
        item["name"] = place.name;
        item["path"] = place.path;
        out.push_back(std::move(item));
    }
    return out;
}

Listing with_status(char const* status, std::string message) {
    // Fields not set here keep their defaults: empty texts and lists, and truncated false.
    Listing listing;
    listing.status = status;
    listing.message = std::move(message);
    return listing;
}

}  // namespace

json::Value serialize_listing(Listing const& listing) {
    // A field added to Listing reaches the JSON only when it is also assigned here.
    json::Value out = json::Value::object();
    out["status"] = listing.status;
    out["message"] = listing.message;
    out["path"] = listing.path;
    out["name"] = listing.name;
    out["parent"] = listing.parent;
    out["crumbs"] = places(listing.crumbs);
    out["folders"] = places(listing.folders);
    out["truncated"] = listing.truncated;
    out["home"] = listing.home;
    out["roots"] = places(listing.roots);
    out["repo"] = listing.repo;
    return out;
}

Listing listing_nowhere(std::string message) { return with_status("nowhere", std::move(message)); }
Listing listing_refused(std::string message) { return with_status("refused", std::move(message)); }
Listing listing_not_found(std::string message) { return with_status("not_found", std::move(message)); }

}  // namespace palvenor::paths
