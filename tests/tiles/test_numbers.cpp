/*
 * Checks how the tile code rounds, formats and reads numbers. Rounding has to act on the exact
 * binary value of a double, with ties going to even, and formatting to text has to follow the same
 * rule. The readers take a JSON value and give back an empty optional when it is no usable number,
 * while number_or_zero turns that same case into 0.0.
 */
#include "tiles/result_numbers.h"

#include <gtest/gtest.h>

using quenor::Json;
using namespace quenor::tiles;
using quenor::fixed_decimals;

TEST(Rounding, roundsExactBinaryValueHalfToEven) {
    struct Case {
        double x;
        int decimals;
        double expected;
    };
    const Case cases[] = {
        {0.125, 2, 0.12},                             // exact tie: to even, where x*100-then-round gives 0.13
        {0.375, 2, 0.38},                             // exact tie: to even upwards
        {0.0625, 3, 0.062},                           // exact tie at three places
        {1.0005, 3, 1.0},                             // stored just below the tie; x*1000 is exactly 1000.5
        {2.675, 2, 2.67},         {0.0005, 3, 0.001}, // stored just above the tie
        {1.0 / 3.0, 6, 0.333333}, {-0.125, 2, -0.12},
    };
    for (const Case& c : cases) {
        // The comparison is exact, so the result must be the very double the decimal literal
        // stands for; an error in its last bit fails.
        EXPECT_EQ(round_decimals(c.x, c.decimals), c.expected) << c.x << " to " << c.decimals;
    }
}

TEST(Rounding, percentTextsUseOneDecimalTheSameWay) {
    EXPECT_EQ(fixed_decimals(12.345, 1), "12.3");
    EXPECT_EQ(fixed_decimals(0.25, 1), "0.2");
    EXPECT_EQ(fixed_decimals(2.0 * 1024 * 1024 / 1024 / 1024, 2), "2.00");
}

TEST(ReadNumber, acceptsNumbersAndNumericTextsOnly) {
    EXPECT_EQ(read_number(Json(3)), 3.0);
    EXPECT_EQ(read_number(Json(12.5)), 12.5);
    EXPECT_EQ(read_number(Json(" 12.5 ")), 12.5);
    EXPECT_EQ(read_number(Json("1e3")), 1000.0);
    for (const Json& bad :
         {Json("abc"), Json(""), Json("0x10"), Json("12.5x"), Json(true), Json(), Json::array()}) {
        EXPECT_FALSE(read_number(bad).has_value()) << bad.dump();
        EXPECT_EQ(number_or_zero(bad), 0.0);
    }
}

TEST(ReadWholeNumber, cutsFractionsTowardZeroAndRefusesOtherTexts) {
    EXPECT_EQ(read_whole_number(Json(3.9)), 3);
    EXPECT_EQ(read_whole_number(Json(-3.9)), -3);
    EXPECT_EQ(read_whole_number(Json("17")), 17);
    // A fraction is cut only when it comes as a JSON number: 3.9 gives 3, but the text "3.5" is
    // refused instead of becoming 3.
    EXPECT_FALSE(read_whole_number(Json("3.5")).has_value());
    EXPECT_FALSE(read_whole_number(Json(std::nan(""))).has_value());
    EXPECT_FALSE(read_whole_number(Json::object()).has_value());
}
