// imagepeel as its command-line tests run it: the disk-image utility is the fixture script "./hdiutil"
// that each test writes into the directory it starts this program in.
#include "tools/imagepeel/imagepeel.hpp"

#include <iostream>

int main(int argc, char* argv[])
{
    return imagepeel::run(argc, argv, "./hdiutil", std::cout, std::cerr);
}
