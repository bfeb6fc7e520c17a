// palvenor-workspace-sim: the fake workspace as a program, for trying the helper by hand.
//   palvenor-workspace-sim [--port N] [--approve personal|shared]
// Prints its address on the first line, then serves until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/workspace.h"

int main(int argc, char** argv) {
    int port = 0;
    bool approve = false;
    std::string mode;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--approve") {
            approve = true;
            if (i + 1 < argc && argv[i + 1][0] != '-') mode = argv[++i];
        } else {
            std::cerr << "usage: palvenor-workspace-sim [--port N] [--approve personal|shared]\n";
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask

    palvenor::fakes::FakeWorkspace workspace(port);
    if (workspace.port() <= 0) {
        std::cerr << "could not listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    workspace.set_auto_approve(approve, mode);
    std::cout << workspace.address() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
