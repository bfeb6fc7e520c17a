#pragma once
// App pictures: made by one icon producer per list for new or changed programs, cached in the
// folder "icons" of the helper home under keys derived from their bytes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/src/actions/apps.h"
#include "platform/process.h"

namespace palvenor::helper {

// What makes the pictures: a program that reads pairs of lines (a program path, an output path) on
// its standard input and writes a PNG at each output path it can.
class IconProducer {
public:
    virtual ~IconProducer() = default;
    // The process to start; its standard input is a pipe, its outputs are discarded.
    virtual platform::ProcessOptions options() const = 0;
};

// The producer of this build: reads the desktop entry icon of each program.
std::unique_ptr<IconProducer> default_icon_producer();
// Replaces the producer (tests); nullptr restores the default.
void set_icon_producer(std::shared_ptr<IconProducer> producer);

// The icon producer's periods (the caller's; the defaults in the app list).
struct IconTimings {
    std::chrono::milliseconds producer_limit{30'000};
    std::chrono::milliseconds poll{50};
};

constexpr std::size_t kMaxIconBytes = 65'536;

std::string icon_key(std::string_view bytes);
bool is_icon_key(std::string_view text);
// Sets each app's icon key, or "". Never fails.
void extract_app_icons(std::filesystem::path const& home, std::vector<App>& apps, IconTimings timings = {});
std::optional<std::string> read_cached_icon(std::filesystem::path const& home, std::string const& key);
std::optional<std::string> icon_data_url(std::filesystem::path const& home, std::string const& key);
bool write_atomically(std::filesystem::path const& path, std::string_view bytes);

}  // namespace palvenor::helper
