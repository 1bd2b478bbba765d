// What CTest gives every test program it runs: the build folder in QUENLITH_BUILD_DIR. Set through the test
// properties, where one value that went astray would shift the names and values after it (an empty label list
// once turned ENVIRONMENT into a label and left the variable unset).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

TEST(Test_Environment, NamesTheBuildFolder) {
    const char* build = std::getenv("QUENLITH_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "QUENLITH_BUILD_DIR is not set; run the tests through ctest";
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(build) / "CMakeCache.txt", error)) << build;
    // The test program itself was built there.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(std::filesystem::weakly_canonical(self.parent_path()), std::filesystem::weakly_canonical(build));
}
