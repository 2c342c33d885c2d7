/*
 * Completes readings and works out how a meter's state is shown. A reading's record is decoded
 * when it is made, but its text forms wait until an output asks; once() then builds each under
 * that form's own lock, so threads can share one reading. State names and outage flags are looked
 * up in kStates, and the MeterStats methods lay an outage from before the restart over what this
 * run has seen.
 */
#include "tools/reading/reading.h"

#include "tools/reading/reading_text.h"
#include "tools/reading/time_text.h"

namespace tools::reading {

// The body reads this->port because the parameter of that name has been moved from. The head stops
// after "reading": and envelope() adds the value and closing brace.
MeterIdentity::MeterIdentity(std::string port, int unit, std::int32_t dataId, std::string name, ProfilePtr profile)
    : port(std::move(port)), unit(unit), dataId(dataId), name(std::move(name)), profile(std::move(profile))
{
    // In the order a reader looks for them, which jsoncpp's sorted objects
    // would not keep.
    head = "{\"port\":" + jsonString(this->port) + ",\"unit\":" + std::to_string(unit) +
           ",\"dataId\":" + std::to_string(dataId) + ",\"reading\":";
}

std::shared_ptr<const Reading> Reading::make(std::shared_ptr<const MeterIdentity> meter, std::string deviceType,
                                             std::chrono::system_clock::time_point at,
                                             const MirovantPowerMeter_Data_t& record, std::string text)
{
    auto reading = std::make_shared<Reading>();
    reading->meter = std::move(meter);
    reading->deviceType = std::move(deviceType);
    reading->at = at;
    reading->record = record;
    reading->values = decode(record);
    reading->text = std::move(text);
    return reading;
}

std::shared_ptr<const Reading> Reading::remembered(std::shared_ptr<const MeterIdentity> meter, std::string deviceType,
                                                   std::chrono::system_clock::time_point at,
                                                   const MirovantPowerMeter_Data_t& record)
{
    // With no answer text, answerLine() is empty; the values forms still work, as they come from
    // the record.
    return make(std::move(meter), std::move(deviceType), at, record, "");
}

namespace {

template <typename Form, typename Make>
const std::string& once(Form& form, const Make& make)
{
    // The acquire pairs with the release store below: a thread that sees made as true also sees
    // the finished text, without locking.
    if (!form.made.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(form.making);
        // Another thread may have made the text while this one waited for the lock. If make()
        // throws, made stays false and the next caller tries again.
        if (!form.made.load(std::memory_order_relaxed)) {
            form.text = make();
            form.made.store(true, std::memory_order_release);
        }
    }
    return form.text;
}

}  // namespace

const std::string& Reading::answerLine() const
{
    return once(answerLineForm, [&] { return compactText(text); });
}

const std::string& Reading::answerEnvelope() const
{
    // Takes the line's lock while holding the envelope's, never the reverse, so the two cannot
    // deadlock.
    return once(answerEnvelopeForm, [&] { return envelope(*meter, answerLine()); });
}

const std::string& Reading::valuesLine() const
{
    return once(valuesLineForm, [&] { return recordLine(record, values); });
}

const std::string& Reading::valuesEnvelope() const
{
    return once(valuesEnvelopeForm, [&] { return envelope(*meter, valuesLine()); });
}

const std::string& Reading::engineeringValues() const
{
    return once(engineeringForm,
                [&] { return engineeringObject(meter->profile.get(), values); });
}

// Qualified, since the plain name would find this member instead.
std::int64_t Reading::epochSecond() const { return reading::epochSecond(at); }

void ExchangeTimes::add(double took)
{
    // Buckets are cumulative: 0.03 s counts in the eight from 0.05 up, and 12 s in none, only in
    // count and seconds.
    for (std::size_t k = 0; k < kBounds.size(); ++k)
        if (took <= kBounds[k])
            ++atMost[k];
    ++count;
    seconds += took;
}

const char* stateName(MeterState state)
{
    for (const StateView& view : kStates)
        if (view.state == state)
            return view.name;
    return "unknown";
}

bool failing(MeterState state)
{
    for (const StateView& view : kStates)
        if (view.state == state)
            return view.failing;
    return false;
}

bool failingState(const std::string& name)
{
    for (const StateView& view : kStates)
        if (name == view.name)
            return view.failing;
    return false;
}

MeterState MeterStats::shownState() const
{
    return state == MeterState::Waiting && beforeRestart ? beforeRestart->state : state;
}

// Stays true after this run's first failed polls, so the outage keeps its old start; a Reading
// state makes it false even if beforeRestart is still set.
bool MeterStats::sinceBeforeRestart() const { return beforeRestart && failing(shownState()); }

std::chrono::system_clock::time_point MeterStats::shownSince() const
{
    return sinceBeforeRestart() ? beforeRestart->from : since;
}

std::chrono::system_clock::time_point MeterStats::shownFailingSince() const
{
    return sinceBeforeRestart() ? beforeRestart->from : failingSince;
}

}  // namespace tools::reading
