#include <iostream>

#include "host/commands.h"

namespace tarvex::host {

int ServeMain(int, char**) {
    std::cerr << "tarvex serve: not built yet\n";
    return 1;
}

int TypelibMain(int, char**) {
    std::cerr << "tarvex typelib: not built yet\n";
    return 1;
}

}  // namespace tarvex::host
