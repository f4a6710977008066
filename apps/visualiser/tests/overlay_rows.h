#pragma once

// Finding the panel's rows in an overlay by their titles and labels, as a reader of the panel
// finds them.

#include "framework/overlay.h"

#include <string>
#include <variant>

namespace visualiser::testing {

// An untitled section without rows where the overlay has no panel or no such section.
inline const framework::Section& section(
    const framework::Overlay& overlay, const std::string& title)
{
    static const framework::Section none;
    if (!overlay.panel)
        return none;
    for (const framework::Section& s : overlay.panel->sections)
        if (s.title == title)
            return s;
    return none;
}

// Null where the section has no such row.
template <typename RowType>
const RowType* row(const framework::Section& section, const std::string& label)
{
    for (const framework::Row& r : section.rows)
        if (const auto* found = std::get_if<RowType>(&r); found != nullptr && found->label == label)
            return found;
    return nullptr;
}

inline const framework::Field* field(const framework::Section& section, const std::string& label)
{
    return row<framework::Field>(section, label);
}

inline const framework::Counts* counts(const framework::Section& section, const std::string& label)
{
    return row<framework::Counts>(section, label);
}

inline const framework::Plot* plot(const framework::Section& section, const std::string& label)
{
    return row<framework::Plot>(section, label);
}

}
