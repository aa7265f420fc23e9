/*
 * Checks within one process that both entry points return one manager and that a record logged
 * through it reads back formatted.
 */
#include <gtest/gtest.h>

#include "KRLog.h"

// Two null pointers would also compare equal, hence the null check first.
TEST(EntryPoints, SameManagerFromBothEntryPoints) {
    IKRLOGManager* a = getKRLogInst();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, getKRLogInstV2("1.0.0"));
}

// Index 1 needs Main at 0 and no other module registered earlier in the process. At the log's end
// readNext still returns true but leaves buf empty, so buf is cleared before each read.
TEST(EntryPoints, OwnRingReadsBack) {
    IKRLOGManager* m = getKRLogInst();
    uint8_t net = m->registerModule("Net", 0, 0);
    ASSERT_EQ(net, 1);
    ASSERT_TRUE(m->log(net, KRLOG_LEVEL_WARN, __FILE__, __LINE__, "hello %d", 42));
    IKRLOGReader* r = IKRLOGReader::getInst();
    ASSERT_TRUE(r->attach(0));
    EXPECT_EQ(r->getModuleIndex("Main"), 0);
    EXPECT_EQ(r->getModuleIndex("Net"), 1);
    r->seekToOldest();
    m->stop();
    char buf[300];
    buf[0] = 0;
    ASSERT_TRUE(r->readNext(buf, sizeof(buf)));
    EXPECT_NE(std::string(buf).find("[WARN  Net "), std::string::npos) << buf;
    EXPECT_NE(std::string(buf).find("] hello 42"), std::string::npos) << buf;
    buf[0] = 0;
    EXPECT_TRUE(r->readNext(buf, sizeof(buf)));
    EXPECT_EQ(buf[0], 0);
}
