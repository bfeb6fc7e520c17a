#include "tray/core/status_cache.h"

namespace palvenor::tray {

std::shared_ptr<StatusCache::Read const> StatusCache::read(std::filesystem::path const& dir) {
    // The version is taken before the file is read: a write in between leaves a newer file under the
    // older version, which the next look reads again.
    auto const version = platform::file_version(dir / helper::kStatusFile);
    {
        std::lock_guard lock(m_lock);
        auto const it = m_kept.find(dir);
        if (it != m_kept.end() && version && it->second.version == version) return it->second.read;
    }
    auto fresh = std::make_shared<Read>();
    fresh->status = helper::read_status(dir);
    fresh->value = fresh->status ? helper::status_to_value(*fresh->status) : json::Value(nullptr);
    std::shared_ptr<Read const> read = std::move(fresh);
    std::lock_guard lock(m_lock);
    m_kept[dir] = Kept{version, read};
    return read;
}

}  // namespace palvenor::tray
