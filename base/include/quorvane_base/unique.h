#pragma once

// The one way a resource is owned here: a descriptor to close, a thread to stop, a frame's storage
// to give back. Each owner closes what it holds when destroyed, is move-only, and a moved-from
// owner does nothing.

#include <type_traits>
#include <utility>

namespace quorvane_base {

// Owns one `Resource` and closes it exactly once, by calling `Close {}(resource)`: when the owner
// is destroyed, reset, or given another resource by move assignment. Moving leaves the source
// empty, and an empty owner closes nothing. `Close` must not throw.
//
// The resource is a plain value that is always there, default-constructed while the owner is
// empty, rather than a std::optional: GCC 12 warns that a moved std::optional's payload may be
// used uninitialised, which -Werror turns into a failed build.
template <typename Resource, typename Close> class Unique {
    static_assert(std::is_default_constructible_v<Resource>);
    static_assert(std::is_nothrow_move_constructible_v<Resource>);
    static_assert(std::is_nothrow_move_assignable_v<Resource>);

public:
    Unique() = default;
    explicit Unique(Resource resource)
        : m_resource(std::move(resource))
        , m_owned(true)
    {
    }
    Unique(Unique&& other) noexcept
        : m_resource(std::move(other.m_resource))
        , m_owned(std::exchange(other.m_owned, false))
    {
    }
    Unique& operator=(Unique&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_resource = std::move(other.m_resource);
            m_owned = std::exchange(other.m_owned, false);
        }
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    ~Unique() { reset(); }

    [[nodiscard]] bool has_value() const { return m_owned; }
    explicit operator bool() const { return m_owned; }

    // The resource; the owner must not be empty.
    [[nodiscard]] Resource& operator*() { return m_resource; }
    [[nodiscard]] const Resource& operator*() const { return m_resource; }
    Resource* operator->() { return &m_resource; }
    const Resource* operator->() const { return &m_resource; }

    // Closes the resource now, if there is one, and leaves the owner empty.
    void reset() noexcept
    {
        if (std::exchange(m_owned, false)) {
            Close {}(m_resource);
            m_resource = Resource {};
        }
    }

    // Hands the resource over without closing it, leaving the owner empty. The owner must not be
    // empty.
    [[nodiscard]] Resource release()
    {
        m_owned = false;
        return std::exchange(m_resource, Resource {});
    }

private:
    Resource m_resource {};
    bool m_owned { false };
};

}
