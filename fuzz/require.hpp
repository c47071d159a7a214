#pragma once
// What a fuzz target holds of every input: a property that fails ends the run at once, so the fuzzer
// keeps the input that broke it.

#include <cstdlib>

namespace fuzz
{

inline void require(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace fuzz
