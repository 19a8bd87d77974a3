// Writes the front end's bindings module, or with --check reports whether a committed copy is stale.
//   sonvera_write_bindings <path>            write the module to <path>
//   sonvera_write_bindings --check <path>    exit 1 when <path> differs from what would be written

#include "command_descriptions/typescript_writer.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

int usage() {
    std::cerr << "usage: sonvera_write_bindings [--check] <bindings.ts>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
    if (argc != 2 && !check) return usage();
    const std::string path = argv[argc - 1];
    const std::string generated = sonvera::command_descriptions::write_typescript();

    if (check) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream current;
        current << in.rdbuf();
        if (!in || current.str() != generated) {
            std::cerr << path << " is stale: run sonvera_write_bindings " << path
                      << " (the build target ui_bindings does this) and commit the result\n";
            return 1;
        }
        return 0;
    }

    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << generated;
        if (!out.flush()) {
            std::cerr << "cannot write " << temp << "\n";
            return 1;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::cerr << "cannot replace " << path << "\n";
        std::remove(temp.c_str());
        return 1;
    }
    return 0;
}
