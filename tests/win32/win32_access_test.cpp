// Who may open what the Win32 layer creates: the DACLs of the access
// settings read back from the system, areas of other owners refused, and
// the session-local name a host falls back to without the global privilege.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <string>

#include "platform/KRPlatform.h"
#include "shm/KRHostArea.h"
#include "support/TestSupport.h"

namespace {

// Turns a SID into its S-1-... text form. A failed conversion gives an empty string, which can
// never equal a real SID in the comparisons below. The system allocates the text, so it is copied
// into the result before LocalFree releases it.
std::string sidText(PSID sid) {
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) return "";
    std::string s = text;
    LocalFree(text);
    return s;
}

// Reads the user SID from this process's own token. The Sid pointer leads into buf, behind the
// TOKEN_USER structure, so the text has to be made while buf is still in scope. The buffer has
// room for both, since a SID takes at most 68 bytes.
std::string ownUserSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    unsigned char buf[256];
    DWORD got = 0;
    GetTokenInformation(token, TokenUser, buf, sizeof(buf), &got);
    CloseHandle(token);
    return sidText(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
}

// The SIDs the object's DACL allows, in order; "null" for a null DACL.
std::string allowedSids(HANDLE h) {
    // The DACL pointer leads into the descriptor the system allocates: only sd is freed, and only
    // after the last entry was read.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
        ERROR_SUCCESS)
        return "unreadable";
    std::string out;
    // A null DACL lets everybody in while an empty one lets nobody in, so the two must not both
    // come out as empty text.
    if (dacl == nullptr) out = "null";
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // SidStart is the first word of a SID stored inside the entry itself. That layout is
        // certain only for plain allow entries, so other types are passed over before the cast is
        // used.
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        if (!out.empty()) out += " ";
        out += sidText(reinterpret_cast<PSID>(&allowed->SidStart));
    }
    LocalFree(sd);
    return out;
}

TEST(Win32Access, DaclsOfTheAccessSettings) {
    const std::string user = ownUserSid();
    ASSERT_FALSE(user.empty());
    // The SIDs are compared as one text, so their order counts: the user comes first, then
    // S-1-5-11, the well-known SID of authenticated users.
    const struct {
        KRShmAccess access;
        std::string sids;
    } cases[] = {
        {KRShmAccess::User, user},
        {KRShmAccess::Group, user + " S-1-5-11"},
        {KRShmAccess::All, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sids);
        const std::string name = "Global\\" + krtest::uniqueAreaName("dacl");
        KRShmObject obj;
        // The unique name makes this a creation and not an opening, which matters because the DACL
        // asked for is applied only to a new object.
        ASSERT_TRUE(shmCreateObject(name, 4096, c.access, &obj));
        EXPECT_TRUE(obj.created);
        EXPECT_EQ(allowedSids(reinterpret_cast<HANDLE>(obj.handle)), c.sids);
        shmCloseObject(&obj);
    }
}

TEST(Win32Access, AreaOfAnotherOwnerIsNeitherAdoptedNorAttached) {
    // Planted under a host's name with Everyone as its owner.
    const std::string base = krtest::uniqueAreaName("plant");
    const std::string name = "Global\\" + base;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Everyone becomes the owner (O:WD) and also gets full access (GA for WD). Access rights
    // therefore cannot be what makes the calls below refuse the object; only its owner can.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd,
                                                                     nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    // The section has no file behind it and its name lasts only while something holds it, so this
    // handle stays open until the last check is done.
    HANDLE planted = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 65536, name.c_str());
    LocalFree(sd);
    ASSERT_NE(planted, nullptr);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR got = nullptr;
    ASSERT_EQ(GetSecurityInfo(planted, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &got),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::string plantedOwner = sidText(owner);
    LocalFree(got);
    // S-1-1-0 is Everyone. If the system put another owner in its place, the refusals below would
    // prove nothing, so the test is skipped.
    if (plantedOwner != "S-1-1-0") GTEST_SKIP() << "the system kept its own owner: " << plantedOwner;

    KRShmObject obj;
    EXPECT_FALSE(shmOpenObject(name, kShmOwnerSelf, &obj)) << "opened an object of another owner";
    KRShmCandidate candidate;
    EXPECT_FALSE(shmExamineCandidate(name, effectiveUserId(), 16, &candidate));
    int err = 0;
    // Taken, as opposed to a plain failure, is the answer that fits a host moving on to another
    // name.
    EXPECT_EQ(shmCreateHostObject(name, KRShmAccess::User, &obj, &err), KRShmCreateResult::Taken);
    // A host whose designed name is taken goes on to the next one.
    KRHostArea area = createHostArea(base, 65536 + 3608, KRShmAccess::User);
    ASSERT_NE(area.segment, nullptr);
    EXPECT_NE(area.segment->getFullName(), name);
    delete area.segment;
    CloseHandle(planted);
}

TEST(Win32Access, WithoutGlobalPrivilegeTheHostUsesItsSessionName) {
    const std::string base = krtest::uniqueAreaName("local");
    // The refusal is switched on for this one creation and off again before any assertion can
    // leave the test, so later tests in the process still get global names.
    krShmRefuseGlobalNamesForTest(true);
    KRHostArea area = createHostArea(base, 65536 + 3608, KRShmAccess::User);
    krShmRefuseGlobalNamesForTest(false);
    ASSERT_NE(area.segment, nullptr);
    const std::string session = std::to_string(sessionIdOf(currentProcessId()));
    // With base "x" in session 1 the full name is Local\x1: the session number is part of the name
    // itself.
    EXPECT_EQ(area.segment->getFullName(), "Local\\" + base + session);
    // Another process reaches it by the session form of the name.
    KRShmObject other;
    // The session number appears twice here, once as the directory and once as the end of the
    // name: Session\1\x1 in the example above.
    ASSERT_TRUE(shmOpenObject("Session\\" + session + "\\" + base + session, kShmOwnerSelf, &other));
    ASSERT_TRUE(shmMapObject(&other, 4 + 3608));
    static_cast<uint8_t*>(area.segment->getData())[100] = 0x5a;
    // The second view starts at the section's first byte, 4 bytes before what getData returns, so
    // byte 100 of the data is byte 104 here.
    EXPECT_EQ(static_cast<uint8_t*>(other.view)[4 + 100], 0x5a);
    shmCloseObject(&other);
    delete area.segment;
}

// The host's messages name the section, never a POSIX place.
TEST(Win32Access, MessagesNameTheSection) {
    {
        const std::string base = krtest::uniqueAreaName("taken");
        // An ordinary section of this same process is enough to occupy the global name, as long as
        // its handle stays open during createHostArea.
        HANDLE mine = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                         ("Global\\" + base).c_str());
        ASSERT_NE(mine, nullptr);
        testing::internal::CaptureStderr();
        KRHostArea area = createHostArea(base, 65536 + 3608, KRShmAccess::User);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(area.segment, nullptr);
        const std::string session = std::to_string(sessionIdOf(currentProcessId()));
        EXPECT_EQ(err, "KRLog: the log area name Global\\" + base + " is taken; using Local\\" + base + session + "\n");
        delete area.segment;
        CloseHandle(mine);
    }
    {
        // No section can have a name under a directory that does not exist.
        const std::string base = krtest::uniqueAreaName("nodir") + "\\below";
        testing::internal::CaptureStderr();
        KRHostArea area = createHostArea(base, 65536 + 3608, KRShmAccess::User);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(area.segment, nullptr);
        const std::string want = "KRLog: no log area in section Global\\" + base + " (";
        // Only the start is compared, because the text in the parentheses is the reason and is not
        // fixed here.
        EXPECT_EQ(err.compare(0, want.size(), want), 0) << err;
        EXPECT_EQ(err.find("/dev/shm"), std::string::npos) << err;
        delete area.segment;
    }
}

} // namespace
