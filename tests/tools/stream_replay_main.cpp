// palvenor-stream-replay FILE.jsonl: prints the records, usage and answers of a replayed turn.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/stream_replay.h"

// Exits with 2 for a wrong argument count and 1 for an unreadable file or a rejected line. Output
// is printed only after the whole replay succeeds, so a failure leaves standard output empty and
// puts its reason on standard error.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: palvenor-stream-replay FILE.jsonl\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto result = palvenor::test::replay_stream(buffer.str());
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", argv[1], result.error().c_str());
        return 1;
    }
    std::cout << palvenor::test::replay_text(*result);
    return 0;
}
