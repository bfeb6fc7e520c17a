#pragma once
// The folder browser's answer: what a folder holds, where it sits and how to walk up from it.
#include <string>
#include <vector>

#include "platform/json.h"

namespace palvenor::paths {

// A folder's name and path.
struct Place {
    std::string name;
    std::string path;
    bool operator==(Place const&) const = default;
};

struct Listing {
    std::string status;   // "ok", "not_found", "not_a_folder", "refused" or "nowhere"
    std::string message;  // empty for "ok"
    std::string path;
    std::string name;
    std::string parent;   // empty when there is none
    std::vector<Place> crumbs;
    std::vector<Place> folders;
    bool truncated = false;
    std::string home;
    std::vector<Place> roots;
    std::string repo;
};

// The JSON object of a listing: every key always present, in the order of the fields.
json::Value serialize_listing(Listing const& listing);

// A listing with only its status ("nowhere", "refused", "not_found") and message set.
Listing listing_nowhere(std::string message);
Listing listing_refused(std::string message);
Listing listing_not_found(std::string message);

}  // namespace palvenor::paths
