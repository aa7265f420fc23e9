// Security attributes for what the Win32 layer creates (sections, events,
// log directories and files), from the access setting: a DACL for the
// creating user alone, that user and Authenticated Users, or the open form.
#pragma once

#include <windows.h>

#include <string>

#include "platform/KRPlatform.h"

std::string krSelfUserSid();


// Lives as long as the attributes are used.
struct KRSecurity {
    SECURITY_ATTRIBUTES attributes{};
    SECURITY_DESCRIPTOR descriptor{};
    alignas(8) unsigned char acl[512];
    std::string user;
    PSID authenticated = nullptr;

    explicit KRSecurity(KRShmAccess access) {
        attributes.nLength = sizeof(attributes);
        attributes.bInheritHandle = FALSE;
        attributes.lpSecurityDescriptor = &descriptor;
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        if (access == KRShmAccess::All) {
            // The open form: a null DACL lets everybody in.
            SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
            return;
        }
        PACL list = reinterpret_cast<PACL>(acl);
        InitializeAcl(list, sizeof(acl), ACL_REVISION);
        user = krSelfUserSid();
        if (!user.empty()) AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, const_cast<char*>(user.data()));
        if (access == KRShmAccess::Group) {
            SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
            if (AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0,
                                         &authenticated))
                AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, authenticated);
        }
        SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE);
        // Files and directories would add what their parent passes on.
        SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }
    ~KRSecurity() {
        if (authenticated != nullptr) FreeSid(authenticated);
    }
    KRSecurity(const KRSecurity&) = delete;
    KRSecurity& operator=(const KRSecurity&) = delete;
};

