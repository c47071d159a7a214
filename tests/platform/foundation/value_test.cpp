#include "platform/foundation/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::foundation {
namespace {

TEST(Value, StringsReadAsBooleansByThePlatformsRule)
{
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"YES", true}, {"yes", true}, {"true", true}, {"T", true},   {"1", true},     {"9", true},
        {"  12", true}, {"-5", true}, {"+7", true},   {"0001", true}, {"\ty", true}, {"0", false},
        {"00", false}, {"+0", false}, {"", false},    {"no", false},  {"NO", false},  {"false", false},
        {"x1", false}, {"-", false},  {" ", false},   {"-y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Value(c.text).boolValue(), c.expected);
    }
}

TEST(Value, NumbersIncludeBooleansAndConvertBetweenKinds)
{
    EXPECT_TRUE(Value(true).isNumber());
    EXPECT_TRUE(Value(3).isNumber());
    EXPECT_TRUE(Value(2.5).isNumber());
    EXPECT_FALSE(Value("3").isNumber());
    EXPECT_FALSE(Value().isNumber());

    EXPECT_TRUE(Value(2).boolValue());
    EXPECT_FALSE(Value(0.0).boolValue());
    EXPECT_EQ(Value(true).int64Value(), 1);
    EXPECT_EQ(Value(-2.9).int64Value(), -2);
    EXPECT_EQ(Value(1e300).int64Value(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Value(std::nan("")).int64Value(), 0);
    EXPECT_EQ(Value(" 501x").int64Value(), 501);
    EXPECT_EQ(Value("-99999999999999999999").int64Value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(Value(-1).uint32Value(), 4294967295u);
    EXPECT_EQ(Value(std::int64_t{4294967297}).uint32Value(), 1u);
    EXPECT_DOUBLE_EQ(Value("2.5").doubleValue(), 2.5);
    EXPECT_THROW(Value(std::uint64_t{1} << 63), std::out_of_range);
}

TEST(Value, AccessorsTreatAnotherTypeAsAbsent)
{
    Dictionary prefs{{"serverLocked", Value("1")}, {"connTimeout", Value(30)}, {"appPrefs", Value(Array{})}};
    EXPECT_EQ(*prefs.getString("serverLocked"), "1");
    EXPECT_EQ(prefs.getString("connTimeout"), nullptr);
    EXPECT_EQ(prefs.getDictionary("appPrefs"), nullptr);
    EXPECT_EQ(prefs.get("missing"), nullptr);
    EXPECT_NE(prefs.get("appPrefs")->asArray(), nullptr);
    EXPECT_EQ(Value(5).asString(), nullptr);
    EXPECT_EQ(Value("x").asData(), nullptr);

    prefs.set("connTimeout", Value("later"));
    EXPECT_EQ(*prefs.getString("connTimeout"), "later");
    EXPECT_TRUE(prefs.erase("connTimeout"));
    EXPECT_FALSE(prefs.erase("connTimeout"));
    EXPECT_EQ(prefs.size(), 2u);
}

TEST(Value, ComparesByContent)
{
    Dictionary a{{"list", Value(Array{Value(1), Value("two"), Value(Data::fromString("3"))})}};
    Dictionary b{{"list", Value(Array{Value(1), Value("two"), Value(Data::fromString("3"))})}};
    EXPECT_EQ(Value(a), Value(b));
    b.set("extra", Value(nullptr));
    EXPECT_NE(Value(a), Value(b));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value(1), Value(1.0));
}

TEST(Value, CleanseEmptiesOnlyTheStringOfTheCopyItIsCalledOn)
{
    Dictionary options{{"crvn_password", Value("s3cret")}, {"crvn_proxy_port", Value(8080)},
                       {"crvn_profile_body", Value(Data::fromString("client"))}};
    const Dictionary kept = options;
    for (const char* key : {"crvn_password", "crvn_proxy_port", "crvn_profile_body", "absent"})
        options.cleanse(key);
    EXPECT_EQ(*options.getString("crvn_password"), "");
    EXPECT_EQ(*options.get("crvn_proxy_port"), Value(8080));
    EXPECT_EQ(options.get("crvn_profile_body")->asData()->size(), 6u);
    EXPECT_FALSE(options.contains("absent"));
    EXPECT_EQ(*kept.getString("crvn_password"), "s3cret");
}

TEST(Value, DatesComeOnlyFromRepresentableSeconds)
{
    const auto d = Date::fromSecondsSince1970(1'735'689'600.5);
    ASSERT_TRUE(d);
    EXPECT_DOUBLE_EQ(d->secondsSince1970(), 1'735'689'600.5);
    EXPECT_FALSE(Date::fromSecondsSince1970(std::nan("")));
    EXPECT_FALSE(Date::fromSecondsSince1970(INFINITY));
    EXPECT_FALSE(Date::fromSecondsSince1970(1e20));
    EXPECT_TRUE(Date::fromSecondsSince1970(-1e9));
}

TEST(Data, BorrowedBytesAreCopiedWhenRetained)
{
    std::string buffer = "packet";
    Data borrowed = Data::noCopy(buffer.data(), buffer.size());
    EXPECT_TRUE(borrowed.isBorrowed());
    EXPECT_EQ(borrowed.bytes(), reinterpret_cast<const std::uint8_t*>(buffer.data()));
    Data kept = borrowed.retained();
    EXPECT_FALSE(kept.isBorrowed());
    buffer[0] = 'P';
    EXPECT_EQ(kept.view(), "packet");
    EXPECT_EQ(borrowed.view(), "Packet");
    Data shared = kept;
    EXPECT_EQ(shared.bytes(), kept.bytes());
}

}  // namespace
}  // namespace platform::foundation
