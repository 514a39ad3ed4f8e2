// The multiple-UNC provider as tests and tools see it: "\Device\Mup", present from the start, and
// the network redirectors registered with FsRtlRegisterUncProvider, and the prefix cache of its
// name resolution ("\??\UNC" is a link to "\Device\Mup").
//
// A registration holds MUP's file object on the redirector's device (a direct open made at
// registration, cleaned up and closed at deregistration) and the caller's handle to MUP, in the
// caller's process: closing that handle, by FsRtlDeregisterUncProvider or with the process,
// deregisters the provider.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform::mup {

struct Provider {
    std::u16string DeviceName;  // the redirector's device name, as registered
    bool MailslotsSupported = false;
};

// The registered providers in provider order: those named in the configured order first, in that
// order, then the others in registration order.
std::vector<Provider> Providers();

// The prefixes that the cache holds and have not expired: which provider claimed each (upcased,
// as "\SERVER\SHARE").
struct CachedPrefix {
    std::u16string Prefix;
    std::u16string DeviceName;
};
std::vector<CachedPrefix> PrefixCache();

// How long a claimed prefix stays in the cache, on the platform's clock (the registry's prefix
// cache time-out; 15 minutes unless set).
void SetPrefixCacheTimeToLive(std::chrono::milliseconds timeToLive);
std::chrono::milliseconds PrefixCacheTimeToLive();

// The configured provider order (the network provider order of the registry), by redirector
// device name, compared case-insensitively. Empty (the default): registration order.
void SetProviderOrder(std::vector<std::u16string> deviceNames);

}  // namespace platform::mup
