#include <iostream>
#include <string_view>

#include "host/version.h"

int main(int argc, char** argv) {
    std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--version") {
        std::cout << "tarvex " << tarvex::host::Version() << "\n";
        return 0;
    }
    std::cout << "Usage: tarvex <send|test|serve|probe|typelib> [options]\n"
                 "       tarvex --version\n";
    return first == "--help" || first == "-h" ? 0 : 2;
}
