#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("palvenor-helper %s\n", PALVENOR_VERSION);
        return 0;
    }
    std::printf("palvenor-helper %s\n", PALVENOR_VERSION);
    return 0;
}
