#include <iostream>

#include "tools/hostctl/hostctl.hpp"

int main(int argc, char** argv)
{
    return hostctl::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
