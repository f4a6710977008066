#pragma once

// Text, tables and plots drawn over the picture: an instrument panel, a banner across the top of
// the window, a box in its middle, and a few lines of plain text. Like a `Draw`, an overlay is
// plain data collected first and rendered into a frame in one go, so what the application puts in
// it can be checked without a window.

#include "framework/frame.h"
#include "framework/geometry.h"

#include <quorvane/io.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace visualiser::framework {

// How a value stands out: as usual, greyed out (nothing to show, or a setting that is off), or
// as something the user should look at.
enum class Tone : std::uint8_t {
    Normal,
    Dim,
    Alert,
};

// A labelled value on one line.
struct Field {
    std::string label;
    std::string value;
    Tone tone { Tone::Normal };

    friend bool operator==(const Field&, const Field&) = default;
};

// Named counts laid out `columns` to a line under their label.
struct Counts {
    std::string label;
    std::vector<Field> counts;
    int columns { 3 };

    friend bool operator==(const Counts&, const Counts&) = default;
};

// A series of values, oldest first, plotted between `low` and `high` with `caption` written over
// it.
struct Plot {
    enum class Style : std::uint8_t {
        Lines,
        Bars,
    };

    std::string label;
    std::vector<float> values;
    float low { 0.0f };
    float high { 1.0f };
    std::string caption;
    Style style { Style::Lines };

    friend bool operator==(const Plot&, const Plot&) = default;
};

using Row = std::variant<Field, Counts, Plot>;

struct Section {
    std::string title;
    std::vector<Row> rows;

    friend bool operator==(const Section&, const Section&) = default;
};

// A titled column of sections down the left-hand side of the window, below the banner if there
// is one, `PANEL_WIDTH` wide with its margins. It has no background: the picture goes beside it
// rather than under it.
struct Panel {
    std::string title;
    std::vector<Section> sections;

    friend bool operator==(const Panel&, const Panel&) = default;
};

// A band across the whole top of the window with one line of text in it.
struct Banner {
    std::string text;
    Rgb colour;

    friend bool operator==(const Banner&, const Banner&) = default;
};

// A titled box in the middle of the window listing fields, one to a line.
struct Box {
    std::string title;
    std::vector<Field> lines;

    friend bool operator==(const Box&, const Box&) = default;
};

// One of several pictures side by side: a line of text along the bottom of its area, and, as the
// window has them for one picture, a banner across its top and a caption in its middle. The text
// stays within the area.
struct TileOverlay {
    Rect area;
    std::string label;
    std::optional<Banner> banner;
    std::vector<std::string> caption;

    friend bool operator==(const TileOverlay&, const TileOverlay&) = default;
};

inline constexpr float PANEL_WIDTH = 440.0f;
inline constexpr float BANNER_HEIGHT = 25.0f;

struct Overlay {
    std::optional<Banner> banner;
    std::optional<Panel> panel;
    std::optional<Box> box;
    // Small dim lines, centred in the window, on nothing but the picture.
    std::vector<std::string> caption;
    // Drawn first, under the panel and the box.
    std::vector<TileOverlay> tiles;

    // An empty overlay costs nothing to render: the user interface library is not even called.
    [[nodiscard]] bool empty() const
    {
        return !banner && !panel && !box && caption.empty() && tiles.empty();
    }

    // Where the picture goes in `window`: all of it, or while the panel is shown the largest
    // rectangle of the window's proportions beside the panel and below the banner, centred there,
    // so that the panel's text is never drawn over the picture.
    [[nodiscard]] Rect picture_area(Rect window) const;

    // Renders over what the frame holds so far.
    [[nodiscard]] io::Result<void> to_frame(Frame& frame) const;

    friend bool operator==(const Overlay&, const Overlay&) = default;
};

}
