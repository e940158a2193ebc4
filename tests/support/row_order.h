// The order in which an image stores its rows, for the tests: top to bottom,
// or interlaced in four passes, each from its first row in steps.
#ifndef QKGIF_TESTS_SUPPORT_ROW_ORDER_H
#define QKGIF_TESTS_SUPPORT_ROW_ORDER_H

#include <cstdint>
#include <vector>

namespace qk::test {

struct InterlacePass {
    int32_t first;
    int32_t step;
};
inline constexpr InterlacePass interlacePasses[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};

// Row numbers in the order an image of this height stores them.
inline std::vector<int32_t> storedRowOrder(int32_t height, bool interlaced)
{
    std::vector<int32_t> order;
    if (!interlaced) {
        for (int32_t row = 0; row < height; ++row)
            order.push_back(row);
        return order;
    }
    for (const InterlacePass pass : interlacePasses)
        for (int32_t row = pass.first; row < height; row += pass.step)
            order.push_back(row);
    return order;
}

} // namespace qk::test

#endif
