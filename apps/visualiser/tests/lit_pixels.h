#pragma once

// Where an image is lit, for the tests that look at what the window shows, whether rendered in
// process or taken from the screen: any image with a width, a height and `at(x, y)`.

namespace lit_pixels {

// From `left` and `top` up to, not including, `right` and `bottom`.
struct Region {
    int left;
    int top;
    int right;
    int bottom;

    [[nodiscard]] bool contains(int x, int y) const
    {
        return x >= left && x < right && y >= top && y < bottom;
    }
};

struct LitCount {
    int inside { 0 };
    int outside { 0 };
};

// How many pixels of `image` that `lit` holds lit are inside `region`, and how many outside.
template <typename Image, typename Lit>
[[nodiscard]] LitCount count_lit(const Image& image, Region region, Lit lit)
{
    LitCount count;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (lit(image.at(x, y)))
                ++(region.contains(x, y) ? count.inside : count.outside);
    return count;
}

}
