#pragma once
// The models and permission modes each brand's adapter offers, kept from the tool overview's agent
// sessions; the models feed the relay's model lists through the shared model table, both feed the
// desktop presence.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

// Brand id to model ids.
using ModelsTable = std::map<std::string, std::vector<std::string>>;

// The model table the relay reads (`models_of_brand`) and the presence task fills; its lock is held
// only for one lookup, copy or replacement.
struct BrandModelTable {
    std::mutex mutex;
    ModelsTable models;
};

// Updates the models table and the modes table (brand to {"modes", "mode_current"}) from one
// overview's "sessions"; a brand whose sessions report no models or modes keeps what it had.
void sessions_reply(json::Value const& overview, ModelsTable& models, json::Value& modes);

// The models table as the presence entry reads it: brand to an array of model ids.
json::Value models_json(ModelsTable const& models);

// The first non-empty text, or "".
std::string first_non_empty(std::vector<std::string> const& texts);

}  // namespace palvenor::agent
