#include "qkgif/animation.hpp"
#include <gtest/gtest.h>
TEST(Animation, Placeholder) {}
