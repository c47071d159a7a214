/*
 * Joins fixture names to the directory given by the CRVN_TEST_DATA_DIR macro and loads files whole
 * through a string stream.
 */
#include "tests/support/data_files.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::test {

std::string data_path(const std::string& relative)
{
    return std::string(CRVN_TEST_DATA_DIR) + "/" + relative;
}

std::string read_data(const std::string& relative)
{
    // Binary mode keeps the bytes as stored, without line-ending translation.
    std::ifstream in(data_path(relative), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read test fixture " + relative);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace corvane::test
