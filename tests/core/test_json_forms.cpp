#include <gtest/gtest.h>
TEST(JsonForms, Placeholder) {}
