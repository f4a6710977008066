/*
 * Supplies the names that messages use for a section's format; a value outside the six enumerators
 * falls past the switch and is called just "section".
 */
#include <quorvane_ilda/ilda.h>

namespace quorvane_ilda {

std::string_view describe(Format format)
{
    switch (format) {
    case Format::Indexed3D:
        return "3-D indexed frame";
    case Format::Indexed2D:
        return "2-D indexed frame";
    case Format::Palette:
        return "palette";
    case Format::ColourTable:
        return "colour table";
    case Format::TrueColour3D:
        return "3-D true-colour frame";
    case Format::TrueColour2D:
        return "2-D true-colour frame";
    }
    return "section";
}

}
