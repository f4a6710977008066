#pragma once

// The fixture of the tests that run the real application on a virtual X display. The application
// broadcasts to 255.255.255.255, so it is only started inside a private network namespace; where
// none can be made, or Xvfb or xwd is missing, the test is skipped.

#include "e2e/screen.h"

#include <quorvane_test_support/network.h>
#include <quorvane_test_support/process.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace e2e {

constexpr int SCREEN_WIDTH = 1024;
constexpr int SCREEN_HEIGHT = 768;

class OnVirtualDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!network_support::in_private_network_namespace())
            GTEST_SKIP() << "no private network namespace could be made: the application "
                            "broadcasts to 255.255.255.255 and is only started inside one";
        auto xvfb = find_program("Xvfb");
        m_xwd = find_program("xwd").value_or("");
        if (!xvfb || m_xwd.empty())
            GTEST_SKIP() << "Xvfb or xwd is not installed (Debian: xvfb, x11-apps)";
        std::string why;
        m_display = VirtualDisplay::start(*xvfb, why);
        ASSERT_TRUE(m_display) << why;
    }

    // Whether a derived fixture's SetUp should go on after this one's.
    [[nodiscard]] static bool set_up() { return !IsSkipped() && !HasFatalFailure(); }

    // The environment to start the application in, on the display, as a user runs it: SDL picks
    // its drivers itself.
    [[nodiscard]] Environment environment() const
    {
        Environment environment = Environment::inherited();
        environment.set("DISPLAY", m_display->name());
        environment.unset("SDL_VIDEODRIVER");
        environment.unset("SDL_RENDER_DRIVER");
#if defined(__SANITIZE_THREAD__)
        environment.set("TSAN_OPTIONS",
            environment.get("TSAN_OPTIONS") + ":suppressions=" VISUALISER_TSAN_SUPPRESSIONS);
#endif
        return environment;
    }

    // The whole screen now; throws if it is not the display's size.
    [[nodiscard]] Screenshot screenshot() const
    {
        Screenshot shot = take_screenshot(m_xwd, m_display->name());
        if (shot.width != SCREEN_WIDTH || shot.height != SCREEN_HEIGHT)
            throw std::runtime_error("the screen is " + std::to_string(shot.width) + " x "
                + std::to_string(shot.height) + ", not 1024 x 768");
        return shot;
    }

    std::string m_xwd;
    std::optional<VirtualDisplay> m_display;
};

}
