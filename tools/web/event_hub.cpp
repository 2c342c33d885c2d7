/*
 * Fans one shared event out to a bounded queue per client. The hub holds its subscriptions weakly:
 * a client leaves by letting go of its shared_ptr, and the next publish() sweeps the entry out.
 * Where both locks are needed the hub's comes first, then the subscription's; next() takes just
 * the latter and gives it up while it waits. Once ended is set it stays set.
 */
#include "tools/web/event_hub.h"

#include <algorithm>

namespace tools::web {

EventHub::Subscription::Next EventHub::Subscription::next(Event& event,
                                                        std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_until(lock, deadline, [&] { return ended || !queue.empty(); });
    // Tested before the queue, so events still waiting when the hub closes are not handed out.
    if (ended)
        return Next::Ended;
    if (queue.empty())
        return Next::Idle;
    event = std::move(queue.front());
    queue.pop_front();
    return Next::Event;
}

bool EventHub::Subscription::dropped() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return fellBehind;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe()
{
    auto subscription = std::make_shared<Subscription>();
    const std::lock_guard<std::mutex> lock(mutex);
    // Comes back already ended, so the client's first next() returns at once instead of waiting
    // for a hub that will publish nothing more.
    if (closed)
        subscription->ended = true;
    else
        clients.push_back(subscription);
    return subscription;
}

void EventHub::publish(const Event& event)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto deliver = [&](const std::weak_ptr<Subscription>& weak) {
        // This reference keeps the subscription alive through notify_one, even if its connection
        // lets go meanwhile.
        const auto client = weak.lock();
        if (!client)
            return false;
        bool kept = true;
        {
            const std::lock_guard<std::mutex> held(client->mutex);
            if (client->ended) {
                kept = false;
            } else if (client->queue.size() < limit) {
                client->queue.push_back(event);
            } else {
                // Behind by a whole queue: dropped, not waited for.
                client->fellBehind = true;
                client->ended = true;
                client->queue.clear();
                kept = false;
            }
        }
        // Also wakes a client that was just dropped, so that its next() can return Ended before
        // the deadline.
        client->arrived.notify_one();
        return kept;
    };
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [&](const std::weak_ptr<Subscription>& weak) { return !deliver(weak); }),
                  clients.end());
}

void EventHub::close()
{
    const std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    for (const auto& weak : clients)
        if (const auto client = weak.lock()) {
            {
                const std::lock_guard<std::mutex> held(client->mutex);
                client->ended = true;
            }
            client->arrived.notify_one();
        }
    clients.clear();
}

std::size_t EventHub::subscribers() const
{
    // Clients that have gone since the last publish() are still counted here.
    const std::lock_guard<std::mutex> lock(mutex);
    return clients.size();
}

Event serverSentEvent(const std::string& name, const std::string& data, const std::string& id)
{
    return std::make_shared<const std::string>("event: " + name + "\n" + (id.empty() ? "" : "id: " + id + "\n") +
                                               "data: " + data + "\n\n");
}

}  // namespace tools::web
