#include "tools/http/event_hub.h"

#include "tools/http/chunks.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace tools::http {

namespace {

using Clock = std::chrono::steady_clock;

Event chunked(const std::string& text) { return std::make_shared<const std::string>(chunkOf(text)); }

const Event kGreeting = chunked("retry: 2000\n\n");
const Event kStillHere = chunked(": still here\n\n");
// Bytes of a client's socket's send buffer (the kernel doubles it).
constexpr int kSendBuffer = 16 * 1024;
// Events that wait for a hand-over at most: a long cycle's go out as it goes.
constexpr std::size_t kHandOverBatch = 64;

}  // namespace

Event serverSentEvent(const std::string& name, const std::string& data, const std::string& id)
{
    return chunked("event: " + name + "\n" + (id.empty() ? "" : "id: " + id + "\n") + "data: " + data + "\n\n");
}

struct EventHub::Client {
    int socket = -1;
    std::function<void()> done;
    std::string owner;
    std::deque<Event> queue;
    std::size_t queuedBytes = 0;  // of the queue, not yet sent
    std::size_t sent = 0;  // of queue.front()
    Clock::time_point progress;  // the last time it took bytes, or had none waiting
    Clock::time_point lastSent;

    void push(const Event& event)
    {
        queue.push_back(event);
        queuedBytes += event->size();
    }

    // As much of its queue as the socket takes now; false once it is gone.
    bool write()
    {
        while (!queue.empty()) {
            iovec pieces[16];
            int count = 0;
            for (auto it = queue.begin(); it != queue.end() && count < 16; ++it, ++count) {
                const std::size_t skip = it == queue.begin() ? sent : 0;
                pieces[count].iov_base = const_cast<char*>((*it)->data() + skip);
                pieces[count].iov_len = (*it)->size() - skip;
            }
            msghdr message{};
            message.msg_iov = pieces;
            message.msg_iovlen = static_cast<std::size_t>(count);
            ssize_t written = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            const auto now = Clock::now();
            progress = lastSent = now;
            queuedBytes -= static_cast<std::size_t>(written);
            while (written > 0) {
                const std::size_t left = queue.front()->size() - sent;
                if (static_cast<std::size_t>(written) < left) {
                    sent += static_cast<std::size_t>(written);
                    break;
                }
                written -= static_cast<ssize_t>(left);
                queue.pop_front();
                sent = 0;
            }
        }
        progress = Clock::now();
        return true;
    }
};

EventHub::EventHub(Limits limits) : limits(limits)
{
    wakeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pumping = std::thread([this] { pump(); });
}

EventHub::~EventHub()
{
    close();
    ::close(wakeEvent);
}

void EventHub::wake()
{
    const std::uint64_t one = 1;
    if (::write(wakeEvent, &one, sizeof one) < 0) {
        // Already awake enough: the counter is far from full.
    }
}

void EventHub::endOwners(std::function<bool(const std::string& owner)> keep)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        keepOwners.push_back(std::move(keep));
    }
    wake();
}

void EventHub::adopt(int socket, std::function<void()> done, std::string owner)
{
    // What a client does not take waits here, where it is bounded and
    // shared, rather than in a kernel buffer of megabytes of its own.
    const int sendBuffer = kSendBuffer;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    auto client = std::make_unique<Client>();
    client->socket = socket;
    client->done = std::move(done);
    client->owner = std::move(owner);
    client->push(kGreeting);
    client->progress = client->lastSent = Clock::now();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!closing) {
            arriving.push_back(std::move(client));
            ++clients;
        }
    }
    if (client) {  // the hub is closed: the answer ends at once
        ::send(socket, kLastChunk.data(), kLastChunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(socket);
        client->done();
        return;
    }
    wake();
}

void EventHub::publish(const Event& event, bool now)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (closing || clients == 0)
            return;
        published.push_back(event);
        // Woken once for what waits, however much more joins it.
        if (woken || (!now && published.size() < kHandOverBatch))
            return;
        woken = true;
    }
    wake();
}

void EventHub::handOver()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (woken || published.empty())
            return;
        woken = true;
    }
    wake();
}

void EventHub::close()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (closing)
            return;
        closing = true;
    }
    wake();
    if (pumping.joinable())
        pumping.join();
}

std::size_t EventHub::subscribers() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return clients;
}

std::size_t EventHub::dropped() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return drops;
}

void EventHub::pump()
{
    std::vector<std::unique_ptr<Client>> all;
    std::vector<Event> events;
    std::vector<pollfd> ready;
    const auto drop = [&](std::size_t k, bool counted) {
        if (counted) {
            // Reset, not closed: a client that took nothing would leave
            // what it did not take in the kernel for minutes, the socket
            // an orphan.
            const linger reset{1, 0};
            setsockopt(all[k]->socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(all[k]->socket);
        all[k]->done();
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(k));
        const std::lock_guard<std::mutex> lock(mutex);
        --clients;
        drops += counted ? 1 : 0;
    };
    for (;;) {
        bool ending = false;
        std::vector<std::function<bool(const std::string&)>> keeping;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ending = closing;
            events.swap(published);
            woken = false;
            for (auto& client : arriving)
                all.push_back(std::move(client));
            arriving.clear();
            keeping.swap(keepOwners);
        }
        if (ending)
            break;
        // A reload: the answers of users no longer allowed as they were end.
        for (const auto& keep : keeping)
            for (std::size_t k = all.size(); k-- > 0;)
                if (!all[k]->owner.empty() && !keep(all[k]->owner))
                    drop(k, false);
        const auto now = Clock::now();
        for (std::size_t k = all.size(); k-- > 0;) {
            Client& client = *all[k];
            for (const Event& event : events)
                client.push(event);
            if (client.queue.empty() && now - client.lastSent >= limits.keepAlive)
                client.push(kStillHere);
            // Behind by a whole queue, or taking nothing: dropped, not
            // waited for.
            const bool behind = client.queue.size() > limits.queue || client.queuedBytes > limits.queueBytes;
            const bool stalled = !client.queue.empty() && now - client.progress >= limits.stall;
            if (behind || stalled || !client.write())
                drop(k, true);
        }
        events.clear();
        std::size_t queued = 0;
        for (const auto& client : all) {
            int bytes = 0;
            if (ioctl(client->socket, SIOCOUTQ, &bytes) == 0 && bytes > 0)
                queued += static_cast<std::size_t>(bytes);
        }
        unsent = queued;
        ready.assign(1, pollfd{wakeEvent, POLLIN, 0});
        for (const auto& client : all)
            ready.push_back(pollfd{client->socket,
                                   static_cast<short>(POLLRDHUP | POLLIN | (client->queue.empty() ? 0 : POLLOUT)), 0});
        // Asleep until an event, a client's bytes or its next deadline: a
        // still-here comment due, or a stall to be found out.
        int timeout = -1;
        for (const auto& client : all) {
            const auto due = client->queue.empty() ? client->lastSent + limits.keepAlive
                                                   : client->progress + limits.stall;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout < 0 ? INT32_MAX : timeout));
        }
        const int polled = ::poll(ready.data(), ready.size(), timeout);
        if (polled < 0 && errno != EINTR)
            break;
        std::uint64_t woken = 0;
        if ((ready[0].revents & POLLIN) != 0 && ::read(wakeEvent, &woken, sizeof woken) < 0) {
            // Nothing to read: another wake took it.
        }
        for (std::size_t k = all.size(); k-- > 0;) {
            const short got = ready[k + 1].revents;
            if ((got & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                drop(k, false);
                continue;
            }
            if ((got & POLLIN) != 0) {
                // A client of events has nothing to say; what it says is
                // thrown away.
                char waste[512];
                if (::recv(all[k]->socket, waste, sizeof waste, MSG_DONTWAIT) == 0)
                    drop(k, false);
            }
        }
    }
    // The run is over: each answer ends with its last chunk, if the client
    // takes it now.
    for (const auto& client : all) {
        if (client->write() && client->queue.empty())
            ::send(client->socket, kLastChunk.data(), kLastChunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(client->socket);
        client->done();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    clients = 0;
    for (auto& client : arriving) {
        ::close(client->socket);
        client->done();
    }
    arriving.clear();
}

}  // namespace tools::http
