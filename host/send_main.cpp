#include <iostream>

#include "host/commands.h"

namespace tarvex::host {

int SendMain(int, char**) {
    std::cerr << "tarvex send: not built yet\n";
    return 1;
}

int TestMain(int, char**) {
    std::cerr << "tarvex test: not built yet\n";
    return 1;
}

int ProbeMain(int, char**) {
    std::cerr << "tarvex probe: not built yet\n";
    return 1;
}

}  // namespace tarvex::host
