/*
 * Checks that the JSON parser accepts an empty object.
 */
#include "base/json.h"
#include <gtest/gtest.h>
TEST(Json, Smoke) { EXPECT_TRUE(corvel::json::parse("{}")); }
