/*
 * Checks has_render_node against a folder built up in steps: absent, then holding just card0, then
 * renderD128 as well, and it may answer true in the last state alone.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "os/graphics.h"
#include "test_support.h"

namespace qv::os {
namespace {

TEST(Graphics, ARenderNodeMeansAGraphicsDevice) {
    testing::TempDir dir;
    const auto dri = dir.path() / "dri";
    EXPECT_FALSE(has_render_node(dri)) << "a missing folder";
    std::filesystem::create_directory(dri);
    std::ofstream(dri / "card0").put('x');
    EXPECT_FALSE(has_render_node(dri)) << "a display card alone cannot render for the web view";
    std::ofstream(dri / "renderD128").put('x');
    EXPECT_TRUE(has_render_node(dri));
}

}  // namespace
}  // namespace qv::os
