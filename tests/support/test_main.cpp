#include <gtest/gtest.h>

#include <cstdlib>

// The entry point of every test binary.
int main(int argc, char** argv)
{
    // GIO picks the desktop's settings store once per process, at the first GSettings use, and
    // keeps it: a test that asks for the memory store after an earlier test in the same process
    // opened the real one would write nowhere. Choosing it before any test runs keeps every test
    // off the real desktop's settings, whatever ran before it.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
