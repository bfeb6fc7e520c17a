/*
 * Finds a picture for each app and keeps it in the "icons" folder of the helper home.
 * extract_app_icons names a marker file for each program, lets one child process draw the pictures
 * for programs whose marker is missing, stores them under a hash of their bytes, and then reads
 * the markers back into the apps. A marker holds the picture's key, or nothing when there is no
 * picture, so such a program is not asked about again. The functions that read a picture start
 * from that key.
 */
#include "helper/src/actions/app_icons.h"

#include <sodium.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "helper/src/actions/action_env.h"
#include "helper/src/actions/scripts.h"
#include "platform/files.h"
#include "platform/pipes.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Reads pairs of lines (a program, an output path) and copies the icon of the program's desktop
// entry, when it is a PNG file, to the output path.
constexpr std::string_view kDesktopIconScript = R"PY(
import os, sys
homes = [os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share")]
homes += (os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share").split(":")
entries = []
for home in homes:
    folder = os.path.join(home, "applications")
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        continue
    for name in names:
        if not name.endswith(".desktop"):
            continue
        fields, section = {}, None
        try:
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    line = line.strip()
                    if line.startswith("["):
                        section = line
                    elif section == "[Desktop Entry]" and "=" in line:
                        key, value = line.split("=", 1)
                        fields.setdefault(key.strip(), value.strip())
        except OSError:
            continue
        words = fields.get("Exec", "").split()
        if words and fields.get("Icon"):
            entries.append((words[0].strip('"'), fields["Icon"]))
def icon_file(icon):
    if os.path.isabs(icon):
        return icon if icon.endswith(".png") and os.path.isfile(icon) else None
    for home in homes:
        for size in ("256x256", "128x128", "64x64", "48x48", "32x32"):
            candidate = os.path.join(home, "icons", "hicolor", size, "apps", icon + ".png")
            if os.path.isfile(candidate):
                return candidate
    candidate = os.path.join("/usr/share/pixmaps", icon + ".png")
    return candidate if os.path.isfile(candidate) else None
while True:
    program = sys.stdin.readline()
    output = sys.stdin.readline()
    if not program or not output:
        break
    program, output = program.rstrip("\n"), output.rstrip("\n")
    for command, icon in entries:
        if command == program or (not os.path.isabs(command) and command == os.path.basename(program)):
            found = icon_file(icon)
            if found:
                try:
                    with open(found, "rb") as source, open(output, "wb") as target:
                        target.write(source.read())
                except OSError:
                    pass
            break
)PY";

class DesktopIconProducer : public IconProducer {
public:
    // Gives only the command and the environment; extract_app_icons sets the three streams itself,
    // over whatever a producer chose.
    platform::ProcessOptions options() const override {
        platform::ProcessOptions s;
        s.argv = {resolve_program("python3"), "-c", std::string(kDesktopIconScript)};
        s.env = env_entries(clean_env());
        return s;
    }
};

// Lets one extraction run at a time in this process. Two at once would use the same
// "drawing-{pid}-{n}" names and take each other's files.
std::mutex& icon_lock() {
    static std::mutex m;
    return m;
}

// Guards g_producer alone. It is held only for the pointer, so setting a producer does not wait
// for an extraction to end.
std::mutex g_producer_mutex;
std::shared_ptr<IconProducer> g_producer;

// The caller gets a share of its own, so a producer replaced meanwhile lives on until its use
// ends.
std::shared_ptr<IconProducer> current_producer() {
    std::lock_guard lock(g_producer_mutex);
    if (g_producer) return g_producer;
    return std::shared_ptr<IconProducer>(default_icon_producer());
}

std::optional<std::string> read_bytes(fs::path const& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::nullopt;
    return *bytes;
}

struct Pending {
    fs::path program;
    std::string marker;
};

}  // namespace

std::unique_ptr<IconProducer> default_icon_producer() { return std::make_unique<DesktopIconProducer>(); }

// A null producer brings the default one back.
void set_icon_producer(std::shared_ptr<IconProducer> producer) {
    std::lock_guard lock(g_producer_mutex);
    g_producer = std::move(producer);
}

// The first 16 bytes of the SHA-256 digest as 32 lowercase hex digits. The padding keeps the
// length fixed: a byte of 10 gives "0a", not "a".
std::string icon_key(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    std::string key;
    for (int i = 0; i < 16; ++i) key += fmt::format("{:02x}", digest[i]);
    return key;
}

// Accepts just the form icon_key makes. It holds no "/" or ".", so a path built from an accepted
// key stays inside the icons folder.
bool is_icon_key(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool write_atomically(fs::path const& path, std::string_view bytes) {
    auto part = path;
    // The new extension takes the place of the old one: in process 4711, "ab12.png" is first
    // written as "ab12.4711.part" in the same folder. The process id keeps two helpers from
    // sharing a part file.
    part.replace_extension(fmt::format("{}.part", ::getpid()));
    std::error_code ec;
    if (!platform::replace_file(path, part, bytes)) {
        fs::remove(part, ec);
        return false;
    }
    return true;
}

// Reports no error: an app for which a step fails ends with an empty icon.
void extract_app_icons(fs::path const& home, std::vector<App>& apps, IconTimings timings) {
    std::lock_guard lock(icon_lock());
    auto const cache = home / "icons";
    // Slot i belongs to apps[i]; an empty slot means that the program could not be looked at and
    // gets no icon.
    std::vector<std::optional<std::string>> markers(apps.size());
    std::vector<Pending> pending;
    for (size_t i = 0; i < apps.size(); ++i) {
        // A line break would split the path across two protocol lines: such a program gets no picture.
        if (apps[i].path.find_first_of("\r\n") != std::string::npos) continue;
        std::error_code ec;
        // Links are resolved, so two paths to the same program share one marker. A program that
        // does not exist ends here.
        auto const canonical = fs::canonical(fs::path(apps[i].path), ec);
        if (ec) continue;
        // A program that is an app bundle, a folder, is dated by its Info.plist; without that file
        // its own time counts.
        auto time = fs::last_write_time(canonical / "Contents" / "Info.plist", ec);
        if (ec) time = fs::last_write_time(canonical, ec);
        if (ec) continue;
        auto const since = fs::file_time_type::clock::to_sys(time).time_since_epoch();
        auto const secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
        auto const text = text::decode_utf8_lossy(canonical.string());
        std::string keyed = text;
        // The time makes an updated program count as new. The NUL, which no path can hold, keeps
        // the two parts apart: without it "/opt/a1" at 23 seconds and "/opt/a" at 123 would both
        // give "/opt/a123".
        keyed += '\0';
        keyed += std::to_string(secs);
        auto const marker = icon_key(keyed) + ".seen";
        markers[i] = marker;
        if (fs::exists(cache / marker, ec)) continue;
        bool listed = false;
        // Two apps with the same program cause one request; both slots read the same marker at the
        // end.
        for (auto const& p : pending) listed = listed || p.marker == marker;
        if (!listed) pending.push_back({canonical, marker});
    }

    if (!pending.empty() && platform::create_dirs(cache)) {
        std::vector<fs::path> outputs;
        std::string input;
        for (size_t n = 0; n < pending.size(); ++n) {
            outputs.push_back(cache / fmt::format("drawing-{}-{}", ::getpid(), n));
            input += fmt::format("{}\n{}\n", pending[n].program.string(), outputs.back().string());
        }
        auto options = current_producer()->options();
        options.in = platform::Stdio::Pipe;
        options.out = platform::Stdio::Null;
        options.err = platform::Stdio::Null;
        if (auto child = platform::spawn(options)) {
            auto const& t = timings;
            auto deadline = Clock::now() + t.producer_limit;
            int const in = child->release_stdin();
            bool const written = platform::write_all_to_pipe(in, input, [&] { return Clock::now() < deadline; });
            // Closing the pipe is the end of input that lets the script leave its loop; left open,
            // the child would wait until the limit.
            platform::close_pipe(in);
            // The limit starts afresh, so the writing and the drawing may each take
            // producer_limit.
            deadline = Clock::now() + t.producer_limit;
            std::optional<platform::ExitStatus> status;
            while (!(status = child->try_wait()) && Clock::now() < deadline) std::this_thread::sleep_for(t.poll);
            bool const ended_well = status && status->code == 0 && status->signal == 0;
            // No status means that the child still runs. It is ended before its outputs are read,
            // so that it cannot write to them any more.
            if (!status) child->kill_and_reap();
            std::vector<std::optional<std::string>> pictures;
            std::error_code ec;
            // Done also after a failed run, so that no drawing file stays in the cache.
            for (auto const& out : outputs) {
                pictures.push_back(read_bytes(out));
                fs::remove(out, ec);
            }
            // After a run that was cut short or failed, no marker is written, and the same
            // programs are tried again next time.
            if (written && ended_well) {
                for (size_t n = 0; n < pending.size(); ++n) {
                    std::string key;
                    if (pictures[n] && !pictures[n]->empty() && pictures[n]->size() <= kMaxIconBytes) {
                        key = icon_key(*pictures[n]);
                        // Named by content, so programs with the same picture share one file and
                        // an existing one is not written again.
                        auto const png = cache / (key + ".png");
                        if (!fs::exists(png, ec) && !write_atomically(png, *pictures[n])) key.clear();
                    }
                    // Written after the picture, so that a marker with a key names a file already
                    // in place.
                    write_atomically(cache / pending[n].marker, key);
                }
            }
        }
    }

    for (size_t i = 0; i < apps.size(); ++i) {
        apps[i].icon.clear();
        if (!markers[i]) continue;
        auto content = read_bytes(cache / *markers[i]);
        // An empty marker fails the key test, which leaves the icon empty.
        if (content && is_icon_key(*content)) apps[i].icon = *content;
    }
}

std::optional<std::string> read_cached_icon(fs::path const& home, std::string const& key) {
    if (!is_icon_key(key)) return std::nullopt;
    return read_bytes(home / "icons" / (key + ".png"));
}

std::optional<std::string> icon_data_url(fs::path const& home, std::string const& key) {
    auto bytes = read_cached_icon(home, key);
    if (!bytes) return std::nullopt;
    // The encoded length counts a closing NUL, which the resize below drops: 3 bytes need 5
    // characters here and end as 4.
    std::string encoded(sodium_base64_ENCODED_LEN(bytes->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<unsigned char const*>(bytes->data()),
                      bytes->size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    return "data:image/png;base64," + encoded;
}

}  // namespace palvenor::helper
