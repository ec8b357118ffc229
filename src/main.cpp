/*
 * Hands the command line and the platform's backend factory to the program proper.
 */
#include <string>
#include <vector>

#include "shell/backend.hpp"
#include "src/program.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return qm::app::run(std::move(args), qm::shell::make_platform_backend);
}
