/*
 * Maps a layer type to its number or its name, and a number back to its type, throwing for
 * whatever has no counterpart.
 */
#include "core/corvane/tun/layer.hpp"

#include "core/corvane/foundation/exception.hpp"

namespace corvane {

namespace {
[[noreturn]] void unrecognized_type()
{
    throw Exception("Layer: unrecognized layer type");
}
}  // namespace

std::int32_t Layer::value() const
{
    // The enumerators' own numbers differ from the results: OSI_LAYER_2 is 1 but gives 2, so a
    // cast cannot replace this switch.
    switch (type_) {
    case UNDEF_LAYER:
        return 0;
    case OSI_LAYER_2:
        return 2;
    case OSI_LAYER_3:
        return 3;
    }
    unrecognized_type();
}

const char* Layer::to_string() const
{
    switch (type_) {
    case UNDEF_LAYER:
        return "UNDEF_LAYER";
    case OSI_LAYER_2:
        return "OSI_LAYER_2";
    case OSI_LAYER_3:
        return "OSI_LAYER_3";
    }
    unrecognized_type();
}

Layer Layer::from_value(std::int32_t value)
{
    switch (value) {
    case 0:
        return Layer(UNDEF_LAYER);
    case 2:
        return Layer(OSI_LAYER_2);
    case 3:
        return Layer(OSI_LAYER_3);
    default:
        throw Exception("Layer: unrecognized layer value");
    }
}

}  // namespace corvane
