// GoogleTest main for programs that use the emulated bus: makes sure the
// program runs under the umockdev preload library (re-executing itself when
// started without it, e.g. by hand or by ctest), then runs the tests.
#include <gtest/gtest.h>

#include "emu_probe.h"

int main(int argc, char **argv)
{
    emu::ensure_preload(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
