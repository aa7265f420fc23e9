#include <gtest/gtest.h>

#include "KRLog.h"

TEST(EntryPoints, SameManagerFromBothEntryPoints) {
    IKRLOGManager* a = getKRLogInst();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, getKRLogInstV2("1.0.0"));
}
