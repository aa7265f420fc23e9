// A host that only starts the library, so another process can look at its
// shared log area as it stands right after start-up.
//
//   area_host hold   prints "ready <pid>" and then waits until it is killed
//   area_host exit   prints "ready <pid>" and returns from main
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KRLog.h"

int main(int argc, char** argv) {
    const bool hold = argc < 2 || std::strcmp(argv[1], "exit") != 0;
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) {
        std::printf("no manager\n");
        return 2;
    }
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    if (!hold) return 0;
    for (;;) pause();
}
