/*
 * Keeps the helper program current: it asks the paired workspaces for a newer build, downloads it
 * beside the program, checks its checksum and minisign signature, and swaps it in by renaming.
 * check_updates drives one round and calls apply_update per workspace, which goes through
 * record_installed_version to download_update; start_updated_helper launches the result in a
 * separate step. One process-wide state holds the running check, the staged version and the cached
 * versions, each group under its own lock. A small JSON file in the helper home carries what
 * outlasts the process, such as the time of the last check.
 */
#include "helper/src/link/update.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <sodium.h>

#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/log.h"
#include "helper/src/home/secret.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/staging_file.h"
#include "platform/successor.h"
#include "platform/system.h"
#include "platform/text.h"

#ifndef PALVENOR_UPDATE_PUBLIC_KEY
#define PALVENOR_UPDATE_PUBLIC_KEY ""
#endif

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

// The version of the running process. It stays the same after a swap has put a newer file on disk.
constexpr std::string_view kThisVersion = kHelperVersion;
#ifdef PALVENOR_TEST_RELEASE_KEY
// A test build made without a release key: the key of its build folder.
constexpr std::string_view kBuiltInKey = PALVENOR_TEST_RELEASE_KEY;
#else
constexpr std::string_view kBuiltInKey = PALVENOR_UPDATE_PUBLIC_KEY;
#endif
constexpr std::string_view kProduct = "palvenor-helper";
// The final blank belongs to the prefix: the second signature covers the comment text without it.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// One text for a legacy signature, another key's id and a signature that does not verify.
constexpr std::string_view kNotSigned = "the update is not signed with Palvenor's release key";
constexpr std::string_view kUnreadableSignature = "the update's signature cannot be read";

// The version found for the program file at one modification time. As long as the time is
// unchanged, the program need not be run again.
struct VersionCache {
    fs::file_time_type time;
    std::optional<std::string> version;
};

// The process-wide values of the update code.
struct ProcessState {
    // Guards the three members after it; each further lock guards those that follow it. No
    // function here holds two of them at once, so there is no lock order to keep.
    std::mutex lock;   // the update lock
    bool checking = false;
    std::string failed;
    bool restart_requested = false;

    std::mutex staged_lock;
    // The version this process has swapped in, empty until then. It is not written to disk.
    std::string staged;

    std::mutex cache_lock;
    std::optional<VersionCache> cache;

    std::mutex once_lock;
    // The outer optional tells whether the question was asked, the inner one whether it had an
    // answer, so a failed lookup is remembered too.
    std::optional<std::optional<std::string>> first_installed;
    std::optional<bool> can_update_here;

    // True while a download and swap are under way. Another apply_update then returns instead of
    // waiting.
    std::atomic<bool> install_running{false};
};

// A static local is built on first use, and the language makes that safe between threads.
ProcessState& process() {
    static ProcessState state;
    return state;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words are views into `text` and must not outlive it. "palvenor-helper 1.4.0\n" gives two
// words; blank text gives none.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_white(text[i])) ++i;
        std::size_t const start = i;
        while (i < text.size() && !is_white(text[i])) ++i;
        // Trailing white space leaves `i` equal to `start`, and no empty word is added.
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// A missing member, one of another type and a value that is no object all give the fallback, so
// callers treat a malformed answer like an absent one.
std::string text_member(json::Value const& object, char const* key, std::string fallback = {}) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

std::string error_text(std::error_code const& ec) { return platform::os_error_text(ec.value()); }

// Writes `bytes` to a temporary file beside `path` (created afresh, never through a link) and renames
// it over `path`.
std::expected<void, Error> replace_through_staging(fs::path const& path, std::string_view bytes) {
    auto staged = TRY(platform::StagingFile::create(platform::unique_temp_path(path)));
    TRY_VOID(staged.write(bytes));
    std::error_code ec;
    // The temporary file lies in the same folder, so the rename replaces `path` in one step and a
    // reader sees the old text or the new, not a part.
    fs::rename(staged.path(), path, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    staged.keep();
    return {};
}

// A failed write is dropped: losing this record does not stop an update, and the next read finds
// whatever was there before.
void write_update_file(fs::path const& home, json::Value const& object) {
    (void)replace_through_staging(home / kUpdateFile, json::write_pretty(object) + "\n");
}

std::optional<std::string> first_installed_version(fs::path const& program, UpdateSettings const& settings) {
    auto& s = process();
    {
        std::lock_guard guard(s.once_lock);
        // The lock is let go after this look, because installed_version may run the program for a
        // while.
        if (s.first_installed) return *s.first_installed;
    }
    std::optional<std::string> found;
    if (auto installed = installed_folder(program)) found = installed_version(*installed, settings);
    std::lock_guard guard(s.once_lock);
    // Tested again, since another thread may have answered in the meantime. The first result
    // stored stays, so all callers compare against the same version.
    if (!s.first_installed) s.first_installed = found;
    return *s.first_installed;
}

bool can_update_here(fs::path const& program) {
    auto& s = process();
    std::lock_guard guard(s.once_lock);
    // Decided once per process. A helper that is not managed can update itself anywhere; a managed
    // one only where the uninstaller lies beside it.
    if (!s.can_update_here) s.can_update_here = !is_managed() || installed_folder(program).has_value();
    return *s.can_update_here;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Base64 turns four characters into at most three bytes, so the text's own length is room
    // enough.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    char const* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it cannot use and still reports
    // success. Comparing `end` is what refuses trailing text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::string_view trim_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The <= gives text that ends in a line break one more, empty line, which the last loop drops:
    // "a\r\nb\n" yields "a" and "b". Blank lines in between stay, because verify_prehashed goes by
    // line positions.
    while (start <= text.size()) {
        std::size_t const end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The id only tells which key a signature claims to be from; verification uses the key alone.
struct PublicKey {
    std::string key_id;   // 8 bytes
    std::string key;      // 32 bytes
};

// Takes either a bare key line or a whole key file with its untrusted comment line.
std::expected<PublicKey, Error> decode_public_key(std::string_view text) {
    std::string_view line;
    for (auto l : lines_of(text)) {
        l = trim_line(l);
        if (l.empty() || l.starts_with("untrusted comment:")) continue;
        // Two candidates are refused rather than one of them being picked.
        if (!line.empty()) return fail("the key has more than one key line");
        line = l;
    }
    if (line.empty()) return fail("no release key was set when this helper was built");
    auto bytes = base64_decode(line);
    if (!bytes) return fail("the key is not base64");
    // 2 + 8 + 32 = 42 bytes: the algorithm at 0, the key id from 2 and the key from 10 to the end.
    if (bytes->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES) return fail("the key has the wrong length");
    if (bytes->substr(0, 2) != "Ed") return fail("the key is not an Ed25519 key");
    return PublicKey{bytes->substr(2, 8), bytes->substr(10)};
}

// Reads 64 bytes of signature and 32 of key without looking at their lengths. Callers must have
// checked these, as verify_prehashed and decode_public_key do.
bool ed25519_ok(std::string_view signature, std::string_view message, std::string const& key) {
    return crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(signature.data()),
                                       reinterpret_cast<unsigned char const*>(message.data()), message.size(),
                                       reinterpret_cast<unsigned char const*>(key.data())) == 0;
}

std::string_view digest_view(unsigned char const* digest, std::size_t size) {
    return std::string_view(reinterpret_cast<char const*>(digest), size);
}

bool sodium_ready() {
    // sodium_init gives 0 the first time and 1 when it has already run, and only a negative value
    // is a failure. The static keeps the first answer.
    static bool const ready = sodium_init() >= 0;
    return ready;
}

// The default for settings.rename, which lets a caller put another rename in its place.
std::error_code real_rename(fs::path const& from, fs::path const& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

// The most of the download received at once, and so the most held in memory.
constexpr std::size_t kDownloadPiece = 256 * 1024;

// The download on its way to the new file: each piece is written there and fed to both digests, so
// one pass over the bytes gives the file, its SHA-256 and the BLAKE2b-512 prehash its signature covers.
class StagedDownload {
public:
    // Creates nothing yet: the file appears with begin, or with the first piece.
    explicit StagedDownload(fs::path path) : m_path(std::move(path)) {}

    fs::path const& path() const { return m_path; }

    // Starts the file afresh (a redirect or a retry never mixes two answers).
    std::expected<void, Error> begin() {
        // The earlier file is let go first, because the new one takes the same path.
        m_file.reset();
        auto file = platform::StagingFile::create(m_path);
        if (!file) return write_failure(file.error().text);
        m_file.emplace(std::move(*file));
        // Both digests restart together with the file; otherwise they would still cover the bytes
        // of an abandoned answer.
        crypto_hash_sha256_init(&m_sha256);
        // No key and the full 64 bytes of output make this plain BLAKE2b-512. The output length is
        // part of the hash, so finish has to ask for the same one.
        crypto_generichash_init(&m_blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
        return {};
    }

    std::expected<void, Error> piece(std::string_view bytes) {
        if (!m_file) TRY_VOID(begin());   // a body without a head we saw
        auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
        crypto_hash_sha256_update(&m_sha256, data, bytes.size());
        crypto_generichash_update(&m_blake2b, data, bytes.size());
        // On a failed write the digests are already ahead of the file. The error ends the
        // download, so they are not used.
        if (auto written = m_file->write(bytes); !written) return write_failure(written.error().text);
        return {};
    }

    // The whole download is in the file: answers its SHA-256 as 64 lower-case hexadecimal digits.
    std::expected<std::string, Error> finish() {
        if (!m_file) TRY_VOID(begin());   // an empty answer without a head we saw
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&m_sha256, digest);
        // Finalising uses up both hash states, so finish may run once per begin. The prehash is
        // kept in the object because it is needed later, when the signature has arrived.
        crypto_generichash_final(&m_blake2b, m_prehash, sizeof m_prehash);
        return hex_encode(digest_view(digest, sizeof digest));
    }

    // Meaningful only after finish, and a view into this object.
    std::string_view prehash() const { return digest_view(m_prehash, sizeof m_prehash); }
    // Needs a file to exist, which finish makes sure of even for an empty download.
    platform::StagingFile& file() { return *m_file; }

    std::unexpected<Error> write_failure(std::string_view error) const {
        return fail(fmt::format("cannot write to {} ({}): install the update the way the helper was installed",
                                m_path.string(), error));
    }

private:
    fs::path m_path;
    std::optional<platform::StagingFile> m_file;
    crypto_hash_sha256_state m_sha256{};
    crypto_generichash_state m_blake2b{};
    unsigned char m_prehash[crypto_generichash_BYTES_MAX]{};
};

// The checks of a signature over a BLAKE2b-512 prehash; answers the trusted comment.
std::expected<std::string, Error> verify_prehashed(std::string_view public_key, std::string_view signature,
                                                   std::string_view prehash) {
    if (!sodium_ready()) return fail("this helper's release key cannot be read: the cryptography library did not start");
    auto const key = decode_public_key(public_key);
    if (!key) return fail(fmt::format("this helper's release key cannot be read: {}", key.error().text));

    auto const lines = lines_of(signature);
    // The expected lines are an untrusted comment, the signature, the trusted comment and a second
    // signature over that comment. The first is only recognised, and its text is used for nothing.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix))
        return fail(std::string(kUnreadableSignature));
    auto const sig = base64_decode(trim_line(lines[1]));
    auto const global = base64_decode(trim_line(lines[3]));
    // The first blob is 2 + 8 + 64 = 74 bytes, algorithm and key id before the signature; the
    // second is a bare 64. The fixed offsets below rely on this.
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return fail(std::string(kUnreadableSignature));
    std::string_view const algorithm = std::string_view(*sig).substr(0, 2);
    // Both known forms pass here, so that a legacy signature is reported as not signed rather than
    // as unreadable.
    if (algorithm != "ED" && algorithm != "Ed") return fail(std::string(kUnreadableSignature));
    std::string_view const trusted = lines[2].substr(kTrustedPrefix.size());

    // Only the prehashed form: the legacy form signs the file itself.
    if (algorithm != "ED") return fail(std::string(kNotSigned));
    if (std::string_view(*sig).substr(2, 8) != key->key_id) return fail(std::string(kNotSigned));
    std::string_view const ed = std::string_view(*sig).substr(10);
    if (!ed25519_ok(ed, prehash, key->key)) return fail(std::string(kNotSigned));
    // The second signature covers the 64 signature bytes followed by the comment text. Without
    // this check the version, system and kind named in the comment would not be bound to the file
    // at all.
    std::string covered(ed);
    covered.append(trusted);
    if (!ed25519_ok(*global, covered, key->key)) return fail(std::string(kNotSigned));
    return std::string(trusted);
}

}  // namespace

// Reads up to four runs of digits from the first word, cut at a plus sign: "1.12.3+5 beta" gives
// 1, 12, 3 and "v2.0-rc1" gives 2, 0, 1. Text without digits gives an empty list.
std::vector<std::uint64_t> parse_version(std::string_view text) {
    auto const words = words_of(text);
    if (words.empty()) return {};
    std::string_view word = words.front();
    if (auto plus = word.find('+'); plus != std::string_view::npos) word = word.substr(0, plus);
    std::vector<std::uint64_t> numbers;
    int pieces = 0;
    std::size_t i = 0;
    while (i < word.size() && pieces < 4) {
        while (i < word.size() && !(word[i] >= '0' && word[i] <= '9')) ++i;
        std::size_t const start = i;
        while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
        if (i == start) break;
        ++pieces;
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(word.data() + start, word.data() + i, value);
        // A run too large for 64 bits counts as one of the four pieces but adds no number.
        if (ec == std::errc() && ptr == word.data() + i) numbers.push_back(value);
    }
    return numbers;
}

// Compares number by number, so 1.9 is less than 1.10. When one list is the start of the other the
// shorter is less, as 1.2 before 1.2.0; an empty version is therefore less than any that has a
// number.
bool version_less(std::string_view a, std::string_view b) {
    auto const x = parse_version(a);
    auto const y = parse_version(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

std::optional<fs::path> installed_folder(fs::path const& program) {
    if (!program.has_parent_path()) return std::nullopt;
    std::error_code ec;
    // The uninstaller lying beside the program is what marks it as installed.
    if (!fs::is_regular_file(program.parent_path() / kUninstaller, ec)) return std::nullopt;
    return program;
}

UpdateTarget managed_install_folder(fs::path const& program) {
    if (!is_managed()) return {UpdateTarget::Kind::Plain, program};
    if (auto installed = installed_folder(program)) return {UpdateTarget::Kind::Installed, *installed};
    // A managed helper without an installation has nothing it may replace, so the path stays
    // empty.
    return {UpdateTarget::Kind::Blocked, {}};
}

std::optional<std::string> installed_version(fs::path const& program, UpdateSettings const& settings) {
    std::error_code ec;
    auto const time = fs::last_write_time(program, ec);
    // A program that cannot be looked up gives no version and leaves the cache as it was.
    if (ec) return std::nullopt;
    auto& s = process();
    std::optional<std::string> known;
    {
        std::lock_guard guard(s.cache_lock);
        if (!s.cache) {
            // The first call in a process runs nothing: it takes the file to be the running
            // version and notes its time. A later change of that time is what makes the program be
            // asked.
            s.cache = VersionCache{time, std::string(kThisVersion)};
            return std::string(kThisVersion);
        }
        if (s.cache->time == time) return s.cache->version;
        known = s.cache->version;
    }
    // The program runs without the cache lock held, and for a limited time.
    platform::ProcessOptions options;
    options.argv = {program.string(), "--version"};
    options.err = platform::Stdio::Null;
    // If the run fails, times out or prints fewer than two words, the version known before stands.
    // "palvenor-helper 1.4.0" gives 1.4.0.
    if (auto ran = platform::run(options, {}, settings.version_limit); ran && !ran->timed_out) {
        std::string const out = text::decode_utf8_lossy(ran->out);
        auto const words = words_of(out);
        if (words.size() >= 2) known = std::string(words[1]);
    }
    std::lock_guard guard(s.cache_lock);
    // Stored even when the program gave no answer, so it is not run again until the file changes.
    // Two threads may both have run it, and the later result stays.
    s.cache = VersionCache{time, known};
    return known;
}

std::optional<std::string> newer_installed_version(fs::path const& program, UpdateSettings const& settings) {
    auto const first = first_installed_version(program, settings);
    if (!first) return std::nullopt;
    auto const installed = installed_folder(program);
    if (!installed) return std::nullopt;
    auto now = installed_version(*installed, settings);
    // With 1.2 seen first and 1.3 on disk now, the answer is 1.3. This notices a replacement
    // whoever made it, not just one by this process.
    if (now && version_less(*first, *now)) return now;
    return std::nullopt;
}

bool offer_is_newer(fs::path const& program, std::string_view version, UpdateSettings const& settings) {
    std::string const staged = staged_version();
    std::string installed;
    if (auto path = installed_folder(program))
        if (auto found = installed_version(*path, settings)) installed = *found;
    // The offer has to beat the running, the staged and the installed version. With 1.2 running
    // and 1.3 staged, a second offer of 1.3 is turned down and not downloaded again. An unknown
    // installed version is empty and blocks nothing.
    return version_less(kThisVersion, version) && version_less(staged, version) && version_less(installed, version);
}

std::optional<UpdateOffer> read_update_offer(json::Value const& answer, std::string_view kind) {
    json::Value update;
    if (answer.is_object()) {
        // Without this member `update` stays null, every text below comes out empty, and the
        // version test returns.
        if (auto it = answer.find("update"); it != answer.end()) update = *it;
    }
    UpdateOffer offer{.version = text_member(update, "version"),
                      .kind = std::string(kind),
                      .url = text_member(update, "url"),
                      .sha256 = text_member(update, "sha256")};
    // An answer that names no kind is taken to offer a plain binary.
    std::string const offered_kind = text_member(update, "kind", "binary");
    // The checksum is later compared as text with the lower-case digits from
    // StagedDownload::finish, so upper case has to go first.
    for (char& c : offer.sha256)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (offer.version.empty()) return std::nullopt;
    if (offer.sha256.size() != 64) return std::nullopt;
    for (char c : offer.sha256)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    if (offered_kind != kind) return std::nullopt;
    if (offer.url.size() <= 3 || !offer.url.starts_with("http")) return std::nullopt;
    return offer;
}

// A missing, unreadable or malformed file gives an empty object, so callers can set and erase
// members without a test.
json::Value read_update_file(fs::path const& home) {
    auto text = platform::read_file(home / kUpdateFile);
    if (!text) return json::Value::object();
    auto value = json::read_strict(*text);
    if (!value || !value->is_object()) return json::Value::object();
    return *value;
}

void record_update_check(fs::path const& home) {
    auto object = read_update_file(home);
    auto const seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The other members are kept. A clock set before 1970 is recorded as 0.
    object["checked"] = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    write_update_file(home, object);
}

void clear_staged_update(fs::path const& home) {
    auto object = read_update_file(home);
    object.erase("version");
    object.erase("folder");
    // The time of the last check is kept when there is one; with nothing left, the file goes too.
    if (object.empty()) {
        std::error_code ec;
        fs::remove(home / kUpdateFile, ec);
        return;
    }
    write_update_file(home, object);
}

UpdateOutcome apply_update(ApiClient const& client, fs::path const& home, fs::path const& program,
                           UpdateSettings const& settings) {
    bool const managed = is_managed();
    UpdateTarget target{UpdateTarget::Kind::Plain, program};
    if (managed) {
        auto installed = installed_folder(program);
        // A managed helper without an installation leaves before any workspace is asked.
        if (!installed) return {};
        target = {UpdateTarget::Kind::Installed, *installed};
    }
    std::string const kind = managed ? "app" : "binary";

    auto answer = client.get_update(kind);
    if (!answer) return {UpdateOutcome::Kind::CouldNotAsk, api_error_text(answer.error())};
    // Recorded as soon as the workspace answers, even when it offers nothing; a request that
    // failed does not count as a check.
    record_update_check(home);
    if (!*answer) return {};
    auto const offer = read_update_offer(**answer, kind);
    if (!offer || !offer_is_newer(program, offer->version, settings)) return {};

    // A record of an earlier version is dropped before the new offer is tried, while the time of
    // the check stays.
    clear_staged_update(home);
    auto& s = process();
    // exchange sets the flag and tells whether it was already set, so one thread at a time gets
    // past. Failures come back as values, so the reset after the install is reached for both
    // outcomes.
    if (s.install_running.exchange(true)) return {};
    log_text(fmt::format("Updating to {} (this is {}).", offer->version, kThisVersion));
    auto installed = record_installed_version(target, *offer, settings);
    s.install_running.store(false);
    if (installed) {
        log_text(fmt::format("Updated to {}; it starts the next time nothing is running.", offer->version));
        return {};
    }
    log_text(fmt::format("Could not update: {}", installed.error().text));
    return {UpdateOutcome::Kind::Failed, fmt::format("Could not update to {}: {}", offer->version, installed.error().text)};
}

void check_updates(fs::path const& home, fs::path const& program, UpdateSettings const& settings) {
    // From here the round has to end in finish_update_check; otherwise `checking` would stay set
    // and refuse all later rounds.
    if (!begin_update_check()) return;
    bool reached = false;
    std::string failure;
    for (auto const& workspace : paired_workspaces(home)) {
        auto secret = read_secret(workspace.dir, workspace.config);
        // A workspace that is skipped, here or for want of a client, does not count as reached.
        if (!secret) continue;
        auto client = api_client(workspace.config.workspace, *secret);
        if (!client) continue;
        auto const outcome = apply_update(*client, home, program, settings);
        switch (outcome.kind) {
        case UpdateOutcome::Kind::Done: reached = true; break;
        case UpdateOutcome::Kind::Failed:
            reached = true;
            // The last failure is the one shown; a later workspace that succeeds does not clear
            // it.
            failure = outcome.text;
            break;
        case UpdateOutcome::Kind::CouldNotAsk:
            log_text(fmt::format("Could not ask {} for a newer version: {}", workspace.config.workspace, outcome.text));
            break;
        }
    }
    // An empty text marks success. If no workspace was reached, also because none is paired, that
    // is the message instead.
    finish_update_check(reached ? failure : std::string("Could not reach your workspaces."));
}

std::expected<void, Error> http_get_capped(std::string const& url, std::uint64_t cap, std::chrono::milliseconds limit,
                                           std::chrono::milliseconds idle, DownloadSink const& sink) {
    auto client = TRY(platform::HttpClient::create(
        {.user_agent = std::string(kUpdateUserAgent), .idle_timeout = idle, .total_timeout = limit}));
    std::optional<Error> sink_failure;
    std::uint64_t received = 0;
    bool too_large = false;
    platform::HttpRequest request{.url = url};
    // The client gets the cap as well, and the body callback counts for itself; either one leads
    // to the same message at the end.
    request.max_body = static_cast<std::size_t>(cap);
    request.receive_buffer = kDownloadPiece;
    request.on_head = [&](platform::HttpResponse const& head) {
        // Returning false keeps an error page out of the sink. The status is turned into a message
        // after the request.
        if (head.status < 200 || head.status > 299) return false;   // its body is not the download
        if (!sink.begin) return true;
        if (auto begun = sink.begin(); !begun) {
            sink_failure = begun.error();
            return false;
        }
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        // Written as a subtraction so that the sum cannot overflow; `received` never passes `cap`.
        // With a cap of 100 and 90 received, a piece of 20 is refused before the sink sees it.
        if (chunk.size() > cap - received) {
            too_large = true;
            return false;
        }
        received += chunk.size();
        if (auto taken = sink.piece(chunk); !taken) {
            sink_failure = taken.error();
            return false;
        }
        return true;
    };
    auto response = client.send(request);
    if (!response && response.error().idle)
        return fail(fmt::format("could not download {}: no data for {} s", url, text::seconds_text(idle)));
    if (!response) return fail(fmt::format("could not download {}: {}", url, response.error().text));
    // Comes before the status and size tests, because the sink's own error is the real reason the
    // transfer was stopped.
    if (sink_failure) return std::unexpected(*sink_failure);
    if (response->status < 200 || response->status > 299) {
        auto const reason = platform::http_reason_phrase(response->status);
        return fail(fmt::format("could not download {}: {}", url,
                                reason ? fmt::format("{} {}", response->status, *reason)
                                       : std::to_string(response->status)));
    }
    if (response->truncated || too_large) return fail(fmt::format("{} is larger than it can be", url));
    return {};
}

std::expected<std::string, Error> http_get_capped(std::string const& url, std::uint64_t cap,
                                                  std::chrono::milliseconds limit, std::chrono::milliseconds idle) {
    // Collects the body in memory, so `cap` is also the bound on what it holds. A failed request
    // gives the error and no partial text.
    std::string body;
    TRY_VOID(http_get_capped(url, cap, limit, idle,
                             {.begin = [&]() -> std::expected<void, Error> {
                                  body.clear();
                                  return {};
                              },
                              .piece = [&](std::string_view chunk) -> std::expected<void, Error> {
                                  body.append(chunk);
                                  return {};
                              }}));
    return body;
}

std::expected<void, Error> download_update(UpdateOffer const& offer, fs::path const& target,
                                           UpdateSettings const& settings) {
    if (!target.has_parent_path()) return fail("this program has no folder");
    if (!sodium_ready()) return fail("this helper's release key cannot be read: the cryptography library did not start");
    // Until every check has passed the new file is private and not runnable; any way out of this
    // function but the swap removes it.
    StagedDownload download(new_program_path(target));
    // The bytes go straight from the network into the file and both digests, so the build is not
    // held in memory whole.
    TRY_VOID(http_get_capped(offer.url, settings.file_cap, settings.download_limit, settings.download_idle_limit,
                             {.begin = [&] { return download.begin(); },
                              .piece = [&](std::string_view chunk) { return download.piece(chunk); }}));
    auto const sum = TRY(download.finish());
    // The checksum comes from the same answer as the address, so it shows a damaged download; who
    // made the build is settled by the signature below.
    if (sum != offer.sha256) return fail(fmt::format("the download does not match its checksum ({})", sum));
    auto const signature = http_get_capped(offer.url + ".minisig", settings.signature_cap, settings.download_limit,
                                           settings.download_idle_limit);
    if (!signature) return fail(fmt::format("the update has no signature to check ({})", signature.error().text));
    // settings.public_key, when set, takes the place of the built-in key.
    auto const trusted = TRY(verify_prehashed(settings.public_key ? *settings.public_key : std::string(kBuiltInKey),
                                              text::decode_utf8_lossy(*signature), download.prehash()));
    auto const words = words_of(trusted);
    // The signed comment must repeat the offer in five words: product, version, system,
    // architecture and kind. This refuses a properly signed build of another version or for
    // another system; "universal" fits any architecture.
    bool const fits = words.size() == 5 && words[0] == kProduct && words[1] == offer.version &&
                      words[2] == platform::system_key() &&
                      (words[3] == "universal" || words[3] == platform::arch_key()) && words[4] == offer.kind;
    if (!fits)
        return fail(fmt::format("the update was offered as {} {} and signed as \"{}\"", offer.version, offer.kind, trusted));

    // Both checks passed: the new build takes the target's mode (a program stays runnable) and is
    // swapped in.
    auto& file = download.file();
    std::error_code ec;
    auto const perms = fs::status(target, ec).permissions();
    if (ec) return download.write_failure(platform::os_error_text(ec.value()));
    // The mode is set before the swap, so the program is runnable from the moment it has its final
    // name.
    if (auto set = file.set_permissions(perms); !set) return download.write_failure(set.error().text);
    if (!file.still_named()) return download.write_failure(platform::os_error_text(ENOENT));

    auto const rename = settings.rename ? settings.rename : real_rename;
    fs::path const& new_file = download.path();
    fs::path const old_file = old_program_path(target);
    // Frees the name for the program about to be moved aside. A failure here shows up in the
    // rename, if it matters.
    fs::remove(old_file, ec);
    // Moving the old program aside instead of deleting it keeps it for the way back. If this step
    // fails, nothing has changed and only the new file is thrown away.
    if (auto moved = rename(target, old_file)) {
        file.discard();
        return fail(fmt::format("could not move {} aside: {}", target.string(), error_text(moved)));
    }
    // At this moment the target's name is empty. If the new file cannot take it, the old program
    // is moved back before the failure is reported.
    if (auto placed = rename(new_file, target)) {
        (void)rename(old_file, target);
        file.discard();
        return fail(fmt::format("could not put the update in place: {}", error_text(placed)));
    }
    // The file now is the program, so it must not be cleaned up when `download` goes out of scope.
    file.keep();
    return {};
}

std::expected<void, Error> record_installed_version(UpdateTarget const& target, UpdateOffer const& offer,
                                                    UpdateSettings const& settings) {
    // Any failure returns here, so neither the record nor the staged version can name a build that
    // is not in place.
    TRY_VOID(download_update(offer, target.path, settings));
    if (target.kind == UpdateTarget::Kind::Installed) {
        // The record stands for the uninstall entry: only an existing one is brought up to date.
        auto const record = helper_home() / kInstalledVersionFile;
        std::error_code ec;
        if (fs::is_regular_file(record, ec)) (void)replace_through_staging(record, offer.version + "\n");
    }
    std::lock_guard guard(process().staged_lock);
    // From now on offer_is_newer turns the same version down and newer_build_ready answers true.
    process().staged = offer.version;
    return {};
}

// A path without a file name falls back to the product name, so the names built from it are never
// just a suffix.
std::string program_file_name(fs::path const& path) {
    auto const name = path.filename().string();
    if (name.empty()) return std::string(kProduct);
    return text::decode_utf8_lossy(name);
}

// /opt/h/tool becomes /opt/h/tool.old, and new_program_path gives /opt/h/.tool.new. Both stay in
// the program's folder, so the swap does not cross file systems.
fs::path old_program_path(fs::path const& program) {
    return program.parent_path() / (program_file_name(program) + ".old");
}

fs::path new_program_path(fs::path const& program) {
    return program.parent_path() / ("." + program_file_name(program) + ".new");
}

void remove_old_program(fs::path const& program) {
    std::error_code ec;
    // A missing file is no error, so this may be called whether or not an update took place.
    fs::remove(old_program_path(program), ec);
    platform::remove_abandoned_staging_file(new_program_path(program));
}

bool newer_build_ready(fs::path const& program, UpdateSettings const& settings) {
    // The cheap question comes first; the other one may have to run the installed program.
    if (!staged_version().empty()) return true;
    return newer_installed_version(program, settings).has_value();
}

int start_updated_helper(fs::path const& program, UpdateSettings const& settings) {
    // A service is brought back by its manager, and starting a successor here would make a second
    // process. As an exit code, 75 counts as a failure, which the unit's Restart=on-failure
    // answers with a new start.
    if (std::getenv("PALVENOR_HELPER_SERVICE")) return 75;
    fs::path path = program;
    std::error_code ec;
    if (fs::is_directory(program, ec)) {
        auto const own = platform::program_path();
        // Given a folder, the file inside it is taken to have the running program's name, or the
        // product name if that is unknown.
        path = program / (own ? own->filename() : fs::path(std::string(kProduct)));
    }
    std::vector<std::string> argv{path.string()};
    // The successor gets the same arguments, so it carries on in the same mode as this process.
    for (auto& word : platform::own_arguments()) argv.push_back(std::move(word));
    if (auto started = platform::start_after_exit(argv, settings.successor_wait); !started) {
        log_text(fmt::format("Could not start the updated helper: {}", started.error().text));
        return 1;
    }
    return 0;
}

json::Value update_state(fs::path const& home, fs::path const& program, std::function<bool()> const& anything_running,
                         UpdateSettings const& settings) {
    auto const file = read_update_file(home);
    json::Value blocked = nullptr;
    // A recorded version is shown only while it is still newer than what is running, staged and
    // installed, so an outdated record disappears by itself.
    if (auto it = file.find("version"); it != file.end() && it->is_string() &&
                                        offer_is_newer(program, it->get<std::string>(), settings)) {
        auto folder = file.find("folder");
        blocked = json::Value{{"version", *it}, {"folder", folder == file.end() ? json::Value(nullptr) : *folder}};
    }
    // The installed program may be asked for its version: that happens before the update lock is taken.
    auto const ready = newer_installed_version(program, settings);
    auto const computer = load_computer(home);
    // Updates are allowed unless the computer's settings say no; missing settings count as yes.
    bool const allowed = !computer || computer->updates.value_or(true);
    bool const can_check = allowed && can_update_here(program);

    bool checking = false;
    std::string failed;
    bool requested = false;
    {
        // Copied out in one go so that the three values belong together, and so that the caller's
        // callback below runs without the lock.
        auto& s = process();
        std::lock_guard guard(s.lock);
        checking = s.checking;
        failed = s.failed;
        requested = s.restart_requested;
    }
    // True while a requested restart waits for running work. The callback may be empty and is
    // asked only when a restart was requested.
    bool const held = requested && anything_running && anything_running();
    auto checked = file.find("checked");
    return json::Value{{"ready", ready ? json::Value(*ready) : json::Value(nullptr)},
                       {"blocked", blocked},
                       {"can_check", can_check},
                       {"checking", checking},
                       {"failed", failed},
                       {"held", held},
                       {"checked", checked == file.end() ? json::Value(nullptr) : *checked}};
}

bool begin_update_check() {
    auto& s = process();
    std::lock_guard guard(s.lock);
    // Testing and setting under one lock lets only one of two simultaneous callers start a round.
    // The other gets false and must not call finish_update_check.
    if (s.checking) return false;
    s.checking = true;
    s.failed.clear();
    return true;
}

void finish_update_check(std::string_view failed) {
    auto& s = process();
    std::lock_guard guard(s.lock);
    s.checking = false;
    // Empty after a round without a failure, otherwise the text update_state hands out.
    s.failed = std::string(failed);
}

void remember_restart_error(std::string_view text) {
    auto& s = process();
    std::lock_guard guard(s.lock);
    // Uses the same text as a failed check and leaves `checking` alone. The next round clears it.
    s.failed = std::string(text);
}

void restart_when_idle() {
    auto& s = process();
    std::lock_guard guard(s.lock);
    // Only notes the wish, which update_state reports; the restart itself is not started here.
    s.restart_requested = true;
}

std::string staged_version() {
    auto& s = process();
    std::lock_guard guard(s.staged_lock);
    return s.staged;
}

// Takes each lock in turn, so another thread can see some parts reset and others not yet.
// `install_running` is left alone, as it belongs to an install that may be under way.
void forget_update_state() {
    auto& s = process();
    {
        std::lock_guard guard(s.lock);
        s.checking = false;
        s.failed.clear();
        s.restart_requested = false;
    }
    {
        std::lock_guard guard(s.staged_lock);
        s.staged.clear();
    }
    {
        std::lock_guard guard(s.cache_lock);
        // With the cache empty, the next installed_version again takes the file on disk to be the
        // running version.
        s.cache.reset();
    }
    {
        std::lock_guard guard(s.once_lock);
        s.first_installed.reset();
        s.can_update_here.reset();
    }
}

}  // namespace palvenor::helper
