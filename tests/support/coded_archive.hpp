#pragma once
// A coded object as an archive alone, the way a connection carries it inside a frame: for tests, fuzz
// targets and benchmarks of value classes. Header-only; needs only the platform.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/xpc/archive.hpp"
#include "platform/xpc/coder.hpp"

namespace corvane::test {

template <platform::xpc::SecureCoding T>
std::vector<std::uint8_t> archiveOf(const T& object)
{
    std::vector<std::uint8_t> bytes;
    platform::xpc::ArchiveWriter writer(bytes);
    platform::xpc::Coder::encodeCoded(writer, object);
    return bytes;
}

// The one value of `bytes` decoded as a `T`, admitting `admitted`; throws platform::xpc::DecodeError
// when it does not decode (std::runtime_error when the bytes are no archive of one value).
template <platform::xpc::SecureCoding T>
std::shared_ptr<T> objectOf(std::string_view bytes, const platform::xpc::ClassSet& admitted)
{
    std::vector<platform::xpc::ArchiveNode> values;
    if (!platform::xpc::parseArchive(bytes, values) || values.size() != 1)
        throw std::runtime_error("not an archive of one value");
    return platform::xpc::Decoder::decodeCoded<T>(values.front(), admitted);
}

template <platform::xpc::SecureCoding T>
std::shared_ptr<T> objectOf(const std::vector<std::uint8_t>& bytes, const platform::xpc::ClassSet& admitted)
{
    return objectOf<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), admitted);
}

}  // namespace corvane::test
