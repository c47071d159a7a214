#pragma once
// The layer a tunnel carries: none chosen yet, Ethernet frames (layer 2) or IP packets (layer 3). The
// tun-properties engine hands its numeric value to the tun builder, and the builder capture turns that
// number back into a Layer. A plain value, copied freely.

#include <cstdint>

namespace corvane {

class Layer {
public:
    enum Type : std::int32_t {
        UNDEF_LAYER = 0,
        OSI_LAYER_2 = 1,
        OSI_LAYER_3 = 2,
    };

    constexpr Layer() noexcept = default;
    constexpr explicit Layer(Type type) noexcept : type_(type) {}

    constexpr Type type() const noexcept { return type_; }

    // The number the builder receives: 0, 2 or 3. A type outside the enum throws
    // Exception "Layer: unrecognized layer type".
    std::int32_t value() const;
    // "UNDEF_LAYER", "OSI_LAYER_2" or "OSI_LAYER_3"; the same failure as value().
    const char* to_string() const;

    // 0, 2 and 3 back to their type; any other number throws Exception "Layer: unrecognized layer value".
    static Layer from_value(std::int32_t value);

    friend constexpr bool operator==(Layer a, Layer b) noexcept { return a.type_ == b.type_; }

private:
    Type type_ = UNDEF_LAYER;
};

}  // namespace corvane
