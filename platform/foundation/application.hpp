#pragma once
// The process as a desktop application: its activation policy and its main loop. A background agent
// sets the accessory policy (no Dock icon, no menu bar) and runs the loop, which here is the main
// dispatch queue; nothing on this desktop is ever frontmost, whatever the policy.

#include <atomic>

namespace platform::foundation {

enum class ApplicationActivationPolicy : int {
    regular = 0,
    accessory = 1,
    prohibited = 2,
};

class Application {
public:
    // The process's application object. Callable on any thread.
    static Application& shared();

    ApplicationActivationPolicy activationPolicy() const { return policy_.load(); }
    // Always succeeds here.
    bool setActivationPolicy(ApplicationActivationPolicy policy);
    // Runs the main loop (the main queue) on the calling thread, the program's main thread; never
    // returns: the process ends by exit().
    [[noreturn]] void run();

private:
    Application() = default;
    std::atomic<ApplicationActivationPolicy> policy_{ApplicationActivationPolicy::regular};
};

}  // namespace platform::foundation
