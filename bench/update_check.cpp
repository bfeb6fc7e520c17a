// palvenor-bench-update-check: times `palvenor-helper update` of a correctly signed build offered on
// 127.0.0.1, beside the same work done by the usual tools (`curl -o`, then `minisign -Vm`, then
// `sha256sum`) on the same file from the same server, in one run; prints both times, their ratio and
// the update's peak memory.
//   palvenor-bench-update-check <palvenor-helper> <release key folder> [bytes] [rounds]
// The key folder holds "release.key" and "release.pub", the key pair the helper was built to trust.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "fakes/workspace.h"
#include "platform/system.h"
#include "test_support/paired_home.h"

namespace fs = std::filesystem;
using palvenor::json::Value;

namespace {

// What one child process left behind. In main the same struct also carries the summed time of the
// three tools, with no peak memory measured.
struct Ran {
    // Stays -1 until run fills it in. Afterwards it is the exit status, or 128 plus the signal
    // number, and 127 can also mean the program could not be started.
    int code = -1;
    double seconds = 0;
    long peak_kib = 0;   // the child's VmHWM
};

// Runs argv with `env` added, its input on /dev/null and its output to `output`; waits for it.
Ran run(std::vector<std::string> const& argv, std::vector<std::string> const& env = {}, char const* output = "/dev/null") {
    // The clock starts before the fork, so the time covers starting the process, its work and its
    // exit.
    auto const start = std::chrono::steady_clock::now();
    pid_t const pid = ::fork();
    if (pid == 0) {
        // Set in the child only, so the parent's environment stays as it was. putenv keeps the
        // pointer itself, and the strings live until exec replaces the process.
        for (auto const& e : env) ::putenv(const_cast<char*>(e.c_str()));
        int const null = ::open("/dev/null", O_RDWR);
        // Truncated on each run, so the file holds one run's output. Standard error is not
        // redirected and still reaches the terminal.
        int const out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, 0);
        ::dup2(out, 1);
        std::vector<char*> args;
        for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // wait4 fills this for the one child it reaps. getrusage with RUSAGE_CHILDREN would give the
    // largest peak of all children so far, minisign and curl included.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Ran r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child killed by SIGKILL (9) gives 137, so a death by signal never looks like success.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peak_kib = usage.ru_maxrss;
    return r;
}

bool must(Ran const& r, char const* what) {
    if (r.code == 0) return true;
    std::fprintf(stderr, "%s failed (exit %d)\n", what, r.code);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: palvenor-bench-update-check <palvenor-helper> <release key folder> [bytes] [rounds]\n");
        return 2;
    }
    fs::path const helper = fs::absolute(argv[1]);
    fs::path const keys = fs::absolute(argv[2]);
    // The default is 200 MiB (200 x 1,048,576).
    std::uint64_t const bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 209'715'200;
    int const rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    // Returns 1 when the library is already initialised, so only a negative value is a failure. It
    // must come before randombytes_buf.
    if (sodium_init() < 0) return 1;

    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/palvenor-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    fs::path const work = pattern;
    // Removes the work folder on every return from here on. It is declared before the server, so
    // it is destroyed after it, and the error code keeps the destructor from throwing.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{work};

    // The build: bytes that do not compress, written once.
    fs::path const build = work / "build";
    {
        std::FILE* out = std::fopen(build.c_str(), "wb");
        std::vector<unsigned char> block(1 << 20);
        // Writes blocks of 1 MiB and a shorter last one: 2,500,000 bytes go out as 1,048,576,
        // 1,048,576 and 402,848.
        for (std::uint64_t left = bytes; left > 0;) {
            auto const n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            randombytes_buf(block.data(), n);
            std::fwrite(block.data(), 1, n, out);
            left -= n;
        }
        std::fclose(out);
    }
    // The trusted comment, which the signature covers. Its version and its "app" are repeated in
    // the update offer below, so change them together.
    std::string const trusted = fmt::format("palvenor-helper 0.2.28 {} {} app", palvenor::platform::system_key(),
                                            palvenor::platform::arch_key());
    fs::path const signature = work / "build.minisig";
    if (!must(run({"minisign", "-S", "-s", (keys / "release.key").string(), "-m", build.string(), "-x",
                   signature.string(), "-t", trusted}),
              "minisign -S"))
        return 1;

    // Served from memory, so the server's reading costs neither side anything.
    int const fd = ::open(build.c_str(), O_RDONLY);
    // The mapping outlasts the closing of fd and is kept until the process ends, because the
    // server's route reads from it.
    auto* const mapped = static_cast<char const*>(::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0));
    ::close(fd);
    std::string sum;
    {
        crypto_hash_sha256_state state;
        crypto_hash_sha256_init(&state);
        crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char const*>(mapped), bytes);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&state, digest);
        // Two digits for each byte, leading zero kept: 10 becomes "0a".
        for (unsigned char c : digest) sum += fmt::format("{:02x}", c);
    }
    // Reads at most 4096 bytes, then shrinks the text to what was read.
    std::string const signature_text = [&] {
        std::FILE* in = std::fopen(signature.c_str(), "rb");
        std::string text(4096, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), in));
        std::fclose(in);
        return text;
    }();

    palvenor::fakes::FakeWorkspace ws;
    ws.route("GET", "/files/build", [&](httplib::Request const&, httplib::Response& res) {
        res.set_content_provider(bytes, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Sends at most 1 MiB a call; httplib asks again with a
                                     // higher offset until the whole length is sent.
                                     return sink.write(mapped + offset, std::min<std::size_t>(length, 1 << 20));
                                 });
    });
    ws.route("GET", "/files/build.minisig", [&](httplib::Request const&, httplib::Response& res) {
        res.set_content(signature_text, "application/octet-stream");
    });
    std::string const url = ws.address() + "/files/build";
    // Offers the same URL that curl fetches, so both sides download through one route.
    ws.set_update("app", Value{{"update", {{"version", "0.2.28"}, {"kind", "app"}, {"url", url}, {"sha256", sum}}}});
    fs::path const home = work / "home";
    std::string const secret = "bench-secret";
    palvenor::test::write_pairing(home, ws.address(), ws.add_helper(secret), secret);

    fs::path const bin = work / "bin";
    fs::path const program = bin / "palvenor-helper";
    fs::path const anchor_file = work / "anchor";
    std::vector<std::string> const env{"PALVENOR_HELPER_HOME=" + home.string(), "PALVENOR_HELPER_SECRET_STORE=file"};

    // The two bests are kept apart and may come from different rounds.
    std::optional<Ran> best_update, best_anchor;
    long peak_kib = 0;
    for (int round = 0; round < rounds; ++round) {
        // The tools, one after another, on the same file from the same server.
        std::error_code ec;
        fs::remove(anchor_file, ec);
        auto const start = std::chrono::steady_clock::now();
        // The order matters: minisign and sha256sum read the file curl has just written. The first
        // failure skips the rest and ends the benchmark.
        if (!must(run({"curl", "-s", "-f", "-o", anchor_file.string(), url}), "curl") ||
            !must(run({"minisign", "-V", "-q", "-m", anchor_file.string(), "-x", signature.string(), "-p",
                       (keys / "release.pub").string()}),
                  "minisign -V") ||
            !must(run({"sha256sum", anchor_file.string()}), "sha256sum"))
            return 1;
        Ran anchor{0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0};
        if (!best_anchor || anchor.seconds < best_anchor->seconds) best_anchor = anchor;
        fs::remove(anchor_file, ec);

        // The helper, a fresh installed copy of the program each round.
        fs::remove_all(bin, ec);
        fs::create_directories(bin);
        // The update replaces this copy with random bytes that cannot run, so each round needs a
        // new one, and the caller's own helper stays untouched.
        fs::copy_file(helper, program);
        std::FILE* uninstaller = std::fopen((bin / "uninstall.exe").c_str(), "wb");   // an installed copy
        if (uninstaller) std::fclose(uninstaller);
        auto const said = (work / "update.out").string();
        Ran const update = run({program.string(), "update"}, env, said.c_str());
        if (!must(update, "palvenor-helper update")) return 1;
        // An exit status of 0 does not show that the program was replaced, so the size is compared
        // with the build's. The saved output then tells why.
        if (fs::file_size(program) != bytes) {
            std::fprintf(stderr, "the update did not put the build in place; it said:\n");
            if (std::FILE* in = std::fopen(said.c_str(), "rb")) {
                char line[4096];
                while (std::fgets(line, sizeof line, in)) std::fputs(line, stderr);
                std::fclose(in);
            }
            return 1;
        }
        if (!best_update || update.seconds < best_update->seconds) best_update = update;
        peak_kib = std::max(peak_kib, update.peak_kib);
    }

    std::printf("Self-update of a signed %.0f MiB build from 127.0.0.1, best of %d rounds\n", bytes / 1048576.0, rounds);
    std::printf("  palvenor-helper update             %.3f s  (peak memory %.1f MiB, the most of any round)\n",
                best_update->seconds, peak_kib / 1024.0);
    std::printf("  curl -o, minisign -Vm, sha256sum   %.3f s\n", best_anchor->seconds);
    // Above 1 the update is slower: 1.5 s against 1.2 s prints 1.25.
    std::printf("  ratio                              %.2f (update / tools)\n", best_update->seconds / best_anchor->seconds);
    return 0;
}
