// palvenor-raw-adapter: an adapter stand-in that writes exact bytes, for the byte-level cases of the
// adapter connection. It runs its arguments as steps, in order:
//   out <text>        writes text to standard output; \n \r \t \\ and \xHH are decoded
//   update <bytes>    writes one session/update line of about that many bytes (sessionId "big")
//   big <bytes>       writes that many "x" and a line feed (no protocol message)
//   err <bytes>       writes that many bytes of noise lines to standard error
//   read              reads one line from standard input
//   hold              reads standard input until it ends, answering nothing
//   sleep <ms>        waits
//   grandchild <ms>   starts a process that keeps every standard stream open for that long
// Then it exits with 0.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(3);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char const c = text[++i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

// Reads standard input up to a line feed; false at its end.
bool read_line() {
    char c;
    for (;;) {
        auto n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view const step = argv[i];
        auto arg = [&]() -> std::string_view {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&] { return std::stoul(std::string(arg())); };
        if (step == "out") {
            write_all(1, decode(arg()));
        } else if (step == "update") {
            std::string const head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"big","text":")";
            std::string const tail = "\"}}\n";
            auto const size = number();
            write_all(1, head + std::string(size > head.size() + tail.size() ? size - head.size() - tail.size() : 0, 'u') + tail);
        } else if (step == "big") {
            write_all(1, std::string(number(), 'x') + "\n");
        } else if (step == "err") {
            auto left = number();
            std::string const line = "noise on standard error, not a message\n";
            while (left > 0) {
                auto const n = left < line.size() ? left : line.size();
                write_all(2, std::string_view(line).substr(0, n));
                left -= n;
            }
        } else if (step == "read") {
            read_line();
        } else if (step == "hold") {
            while (read_line()) {
            }
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(number()));
        } else if (step == "grandchild") {
            auto const ms = number();
            pid_t const pid = ::fork();
            if (pid < 0) return 4;
            if (pid == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                ::_exit(0);
            }
        } else {
            std::fprintf(stderr, "unknown step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
