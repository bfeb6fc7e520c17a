// palvenor-bench-node-install: times the agent host's install of the Node.js runtime (a tar.xz of
// 48 MiB by default, fetched from 127.0.0.1, checked against its SHASUMS256.txt line while it streams,
// unpacked) beside the same work done by the usual tools on the same files from the same server
// (`curl -o`, then `sha256sum -c`, then `tar -xJf`), and the install's memory growth.
//   palvenor-bench-node-install [MiB] [rounds]
// Each round's install runs in a process of its own ("install <home>" mode of this program), which
// reports its resident memory before the install and its peak after it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include "bench/proc_status.h"
#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/tools/install/archive.h"
#include "helper/agent-host/src/tools/install/node_rt.h"
#include "tests/test_support/serving.h"

namespace fs = std::filesystem;
namespace agent = palvenor::agent;
using Clock = std::chrono::steady_clock;

namespace {

using palvenor::bench::status_kib;

// The child: installs the runtime into `home` and prints "<resident KiB before> <peak KiB after>".
int install_mode(fs::path const& home) {
    auto const empty = home / "no-programs";
    fs::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);  // no npm here: the runtime is brought
    agent::set_log_sink([](std::string_view) {});  // standard output carries the figures only
    asio::io_context io(1);
    // The install gets these two threads through InstallWork, while its coroutine runs on the loop
    // of the calling thread.
    asio::thread_pool pool(2);
    // Read after the loop and the pool exist, so their own memory counts towards the starting
    // figure and not towards the growth.
    long const before = status_kib("VmRSS:");
    // Stays empty until the completion handler runs, which lets the check below tell an install
    // that never finished from one that returned an error.
    std::optional<std::expected<void, palvenor::Error>> result;
    asio::co_spawn(io, agent::ensure_node_runtime(home, nullptr, agent::InstallWork{&pool, {}}),
                   [&](std::exception_ptr, std::expected<void, palvenor::Error> r) { result = std::move(r); });
    io.run();
    pool.join();
    if (!result || !*result) {
        std::fprintf(stderr, "install failed: %s\n", result ? result->error().text.c_str() : "no result");
        return 1;
    }
    // VmHWM is the highest resident size over the whole life of the process, which is why each
    // install needs a fresh process: a second one here would inherit the first one's peak.
    std::printf("%ld %ld\n", before, status_kib("VmHWM:"));
    return 0;
}

struct Ran {
    int code = -1;
    double seconds = 0;
    std::string out;
};

// Runs argv (its output into `out_file` when given) and waits for it.
Ran run(std::vector<std::string> const& argv, fs::path const& out_file = "/dev/null",
        std::vector<std::string> const& env = {}) {
    // The clock starts before the fork, so the cost of starting the program is part of the time,
    // for the tools and the install alike.
    auto const start = Clock::now();
    pid_t const pid = ::fork();
    // The child never returns from this branch: it either becomes the requested program or leaves
    // with 127, the shell's code for a command that could not be run.
    if (pid == 0) {
        // putenv keeps the pointer and does not copy the text; the strings live in the child's
        // copy of the caller's memory until the exec.
        for (auto const& e : env) ::putenv(const_cast<char*>(e.c_str()));
        int const null = ::open("/dev/null", O_RDWR);
        // Only input and output are redirected. Standard error stays inherited, so a failing
        // tool's own message still reaches the user.
        int const out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, 0);
        ::dup2(out, 1);
        // execvp needs an array of pointers ending in a null one; the pointers refer to the
        // strings in argv, which stay alive up to the call.
        std::vector<char*> args;
        for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Ran r;
    // Taken before the output file is read back, so that reading is not timed.
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // An exit code is passed through, and death by a signal becomes 128 plus its number, as in a
    // shell: signal 9 gives 137.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // With the default /dev/null this reads nothing, and the output stays empty.
    std::ifstream in(out_file);
    std::ostringstream text;
    text << in.rdbuf();
    r.out = text.str();
    return r;
}

bool must(Ran const& r, char const* what) {
    if (r.code == 0) return true;
    std::fprintf(stderr, "%s failed (exit %d)\n", what, r.code);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the sizes are parsed, since the child is the same program and its first
    // argument is a word, not a number of MiB.
    if (argc == 3 && std::string_view(argv[1]) == "install") return install_mode(argv[2]);
    std::uint64_t const mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 48;
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure. The platform is checked here because it is dereferenced below.
    if (sodium_init() < 0 || !agent::node_platform()) return 1;

    // mkdtemp replaces the X characters in place, so this must be a writable array, and it holds
    // the real folder name afterwards.
    char pattern[] = "/tmp/palvenor-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    fs::path const work = pattern;
    // Removes the work folder on each return from here on, early failures included. The error_code
    // overload keeps the destructor from throwing over a failed removal.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{work};

    // A runtime-like tree of files that do not compress, so the archive is about `mib` MiB.
    auto const platform = agent::node_platform()->platform;
    auto const top = fmt::format("node-v{}-{}", agent::kNodeVersion, platform);
    auto const tree = work / "tree" / top;
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "lib");
    std::ofstream(tree / "bin" / "node") << "#!/bin/sh\n";
    fs::permissions(tree / "bin" / "node", fs::perms(0755));
    // One block is 1 MiB and is refilled with random bytes for each part, so the default of 48
    // gives 48 files that xz cannot shrink.
    std::vector<unsigned char> block(1 << 20);
    for (std::uint64_t i = 0; i < mib; ++i) {
        randombytes_buf(block.data(), block.size());
        std::ofstream(tree / "lib" / fmt::format("part-{}", i), std::ios::binary)
            .write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    auto const name = agent::node_archive_name(platform);
    auto const archive = work / name;
    // XZ_OPT lets xz use all processor cores. This only shortens the preparation, which is not
    // timed.
    if (!must(run({"tar", "-C", (work / "tree").string(), "-cJf", archive.string(), top}, "/dev/null", {"XZ_OPT=-T0"}),
              "tar -cJf"))
        return 1;
    auto const size = fs::file_size(archive);

    // Served from memory, so the server's reading costs neither side anything.
    int const fd = ::open(archive.c_str(), O_RDONLY);
    // The mapping stays valid after the descriptor is closed.
    auto* const mapped = static_cast<char const*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    ::close(fd);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(mapped), size);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    // Digest, two spaces and file name is the line format that sha256sum -c reads, so the same
    // text serves both sides.
    std::string const sums = std::string(hex) + "  " + name + "\n";
    httplib::Server server;
    std::string const folder = fmt::format("/dist/v{}", agent::kNodeVersion);
    // The handlers hold references to locals of main, so the server has to be stopped before those
    // go away.
    server.Get(folder + "/SHASUMS256.txt", [&](auto const&, auto& res) { res.set_content(sums, "text/plain"); });
    server.Get(folder + "/" + name, [&](auto const&, auto& res) {
        // Each call sends at most 1 MiB and the library asks again from the new offset, so a 48
        // MiB archive takes at least 48 calls.
        res.set_content_provider(size, "application/x-xz", [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(mapped + offset, std::min<std::size_t>(length, 1 << 20));
        });
    });
    palvenor::test::ServingThread serving;
    int const port = serving.start(server);
    auto const base = fmt::format("http://127.0.0.1:{}/dist", port);

    std::optional<double> best_install, best_tools;
    long growth_kib = 0, before_kib = 0, peak_kib = 0;
    for (int round = 0; round < rounds; ++round) {
        std::error_code ec;
        auto const tools = work / "tools";
        // Each round starts from an empty folder, so no earlier download or unpacked file is
        // reused.
        fs::remove_all(tools, ec);
        fs::create_directories(tools / "dest");
        auto const start = Clock::now();
        // base already ends in /dist, so the first five characters of folder are dropped:
        // /dist/v1.2.3 becomes /v1.2.3. The -f option turns an HTTP error into a failing exit
        // code, and the first failing step skips the rest.
        if (!must(run({"curl", "-s", "-f", "-o", (tools / name).string(), base + folder.substr(5) + "/" + name}), "curl") ||
            !must(run({"curl", "-s", "-f", "-o", (tools / "SHASUMS256.txt").string(),
                       base + folder.substr(5) + "/SHASUMS256.txt"}),
                  "curl") ||
            !must(run({"sh", "-c", "cd '" + tools.string() + "' && sha256sum -c --status SHASUMS256.txt"}), "sha256sum -c") ||
            !must(run({"tar", "-xJf", (tools / name).string(), "-C", (tools / "dest").string()}), "tar -xJf"))
            break;
        double const anchor = std::chrono::duration<double>(Clock::now() - start).count();
        if (!best_tools || anchor < *best_tools) best_tools = anchor;
        fs::remove_all(tools, ec);

        auto const home = work / "home";
        // A runtime left from an earlier round could spare the install its work, so the home is
        // made anew.
        fs::remove_all(home, ec);
        fs::create_directories(home);
        // Points the install at the local server. The doubled braces are fmt's escape for single
        // ones, so the file holds a JSON object with one key, node_dist.
        std::ofstream(home / std::string(agent::kToolSourcesFile)) << fmt::format(R"({{"node_dist": "{}"}})", base);
        // The link is resolved in the forked child before its exec, when it still names this
        // program. The output goes to a file because the two memory figures are parsed from it.
        Ran const installed = run({"/proc/self/exe", "install", home.string()}, work / "install.out");
        if (!must(installed, "the install")) break;
        // An exit code of 0 is not taken as enough: the runtime must also be found in the home.
        if (!agent::installed_node(home)) {
            std::fprintf(stderr, "the install left no runtime\n");
            break;
        }
        long before = 0, peak = 0;
        if (!(std::istringstream(installed.out) >> before >> peak)) {
            std::fprintf(stderr, "the install did not report its memory: %s\n", installed.out.c_str());
            break;
        }
        // Keeps the round with the largest growth, with the two readings it came from: 9000 to
        // 20000 KiB replaces a growth of 10500. The comparison includes equality so that a first
        // round without growth still records its readings.
        if (peak - before >= growth_kib) {
            growth_kib = peak - before;
            before_kib = before;
            peak_kib = peak;
        }
        if (!best_install || installed.seconds < *best_install) best_install = installed.seconds;
        fs::remove_all(home, ec);
    }
    serving.stop();
    // A failure in the first round leaves at least one of these empty, and then there is no ratio
    // to print.
    if (!best_install || !best_tools) return 1;

    std::printf("Node.js runtime install of a %.1f MiB tar.xz from 127.0.0.1, best of %d rounds\n", size / 1048576.0, rounds);
    std::printf("  palvenor install (fetch, check, unpack)   %.3f s\n", *best_install);
    std::printf("  its memory growth                         %.1f MiB (%.1f MiB resident before, %.1f MiB at its peak; the "
                "most of any round; goal under 16 MiB)\n",
                growth_kib / 1024.0, before_kib / 1024.0, peak_kib / 1024.0);
    std::printf("  curl -o, sha256sum -c, tar -xJf           %.3f s\n", *best_tools);
    std::printf("  ratio                                     %.2f (install / tools; goal at most 1.3)\n",
                *best_install / *best_tools);
    return 0;
}
