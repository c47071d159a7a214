// imagepeel: extracts the connection profile embedded in a mounted disk image.
#include "tools/imagepeel/imagepeel.hpp"

#include <iostream>

int main(int argc, char* argv[])
{
    return imagepeel::run(argc, argv, imagepeel::kHdiutilProgram, std::cout, std::cerr);
}
