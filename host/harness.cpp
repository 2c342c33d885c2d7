/*
 * Holds a process-wide table of scripts, keyed by device address, and a list of recorded calls,
 * both behind one reader-writer lock. A host call asks observed() whether it is wanted, then
 * record() stores it and runs the hook. Answers are read through lockedScript(), and forget()
 * drops the entry when the device goes.
 */
#include "host/harness.h"
#include "host/registry.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace host {
namespace {

// Every device's host calls look their script up here, from whichever
// thread polls the device: lookups share the lock, and only scripting and
// the call record take it alone.
struct Registry {
    std::shared_mutex mutex;
    std::map<const KvelVDevice*, DeviceScript> scripts;
    std::vector<Call> calls;
    // Atomic, so observed() can test it before it takes the lock.
    std::atomic<bool> recording{false};
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

}  // namespace

// Replaces the device's script as a whole: answers set by an earlier call are not merged in.
void script(const KvelVDevice& device, DeviceScript answers)
{
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    r.scripts[&device] = std::move(answers);
}

std::vector<Call> calls()
{
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    return r.calls;
}

std::vector<std::string> callNames()
{
    std::vector<std::string> names;
    for (const Call& call : calls())
        names.push_back(call.op);
    return names;
}

void clearCalls()
{
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    r.calls.clear();
}

void setRecording(bool on) { registry().recording = on; }

namespace detail {

bool observed(const KvelVDevice* device)
{
    Registry& r = registry();
    if (r.recording)
        return true;
    if (device == nullptr)
        return false;
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    const auto found = r.scripts.find(device);
    return found != r.scripts.end() && static_cast<bool>(found->second.onCall);
}

void record(const KvelVDevice* device, std::string op, std::vector<std::string> args,
            std::vector<unsigned char> bytes)
{
    Registry& r = registry();
    Call call{device, std::move(op), std::move(args), std::move(bytes)};
    // Copied out under the lock and run after its release: std::shared_mutex is not recursive, so
    // a hook that made another host call would deadlock.
    std::function<void(const Call&)> hook;
    {
        std::unique_lock<std::shared_mutex> lock(r.mutex);
        if (device != nullptr) {
            const auto found = r.scripts.find(device);
            if (found != r.scripts.end())
                hook = found->second.onCall;
        }
        if (r.recording)
            r.calls.push_back(call);
    }
    if (hook)
        hook(call);
}

// The lock is still held on return, even with a null result. The pointer is good only while the
// caller keeps it, as script() or forget() may change the entry afterwards.
const DeviceScript* lockedScript(const KvelVDevice& device, std::shared_lock<std::shared_mutex>& lock)
{
    Registry& r = registry();
    lock = std::shared_lock<std::shared_mutex>(r.mutex);
    const auto found = r.scripts.find(&device);
    return found == r.scripts.end() ? nullptr : &found->second;
}

void forget(const KvelVDevice& device)
{
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    r.scripts.erase(&device);
}

}  // namespace detail
}  // namespace host
