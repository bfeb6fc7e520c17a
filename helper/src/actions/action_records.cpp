/*
 * Turns the manifest answer of an actions folder into the scan that the catalogue and the job
 * dispatch use. Each accepted declaration goes two ways: its file and interpreter into a map keyed
 * by id, the rest of it into the list. Elements of the wrong shape are passed over one by one, so
 * a bad one does not cost the others.
 */
#include "helper/src/actions/action_records.h"

#include "platform/system.h"

namespace palvenor::helper {

std::optional<std::filesystem::path> profile_folder() { return platform::home_folder(); }

ActionScan read_action_scan(json::Value const& answer) {
    ActionScan scan;
    if (answer.is_object()) {
        auto actions = answer.find("actions");
        if (actions != answer.end() && actions->is_array()) {
            for (auto const& element : *actions) {
                if (!element.is_object()) continue;
                auto id_it = element.find("id");
                std::string id = id_it != element.end() && id_it->is_string() ? id_it->get<std::string>() : "";
                auto file_it = element.find("file");
                if (id.empty() || file_it == element.end() || !file_it->is_string() ||
                    file_it->get<std::string>().empty() || id == "launch" || id == "open")
                    continue;
                // Asked before either container changes, so that the map and the list keep one
                // entry per id.
                if (scan.files.contains(id)) continue;
                auto interp = element.find("interpreter");
                scan.files[id] = ActionFile{file_it->get<std::string>(),
                                            interp != element.end() && interp->is_string() ? interp->get<std::string>() : ""};
                json::Value copy = element;
                copy.erase("file");
                scan.actions.push_back(std::move(copy));
            }
        }
        auto errors = answer.find("errors");
        if (errors != answer.end() && errors->is_array())
            for (auto const& e : *errors) scan.errors.push_back(e);
    }
    return scan;
}

}  // namespace palvenor::helper
