// The second program of the numbering tests, in a process of its own:
//   schedule_insert_helper <prefix> <count>
// loads the schedule of the machine root in CAMWARD_ROOT, prints "ready",
// waits for a line on its input, then saves <count> new rows named
// <prefix>0, <prefix>1, ... and prints "done". Any failure ends it with a
// message and a status other than 0.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "schedule_program.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <prefix> <count>\n", argv[0]);
        return 2;
    }
    try {
        const std::string prefix = argv[1];
        const int count = std::stoi(argv[2]);
        schedule_test::Program program;
        std::cout << "ready" << std::endl;
        std::string go;
        if (!std::getline(std::cin, go)) return 3;
        for (int i = 0; i < count; ++i) {
            if (program.Add(prefix + std::to_string(i)) < 0) {
                std::cout << "not inserted: " << prefix << i << std::endl;
                return 4;
            }
        }
        std::cout << "done" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "failed: " << e.what() << std::endl;
        return 5;
    }
}
