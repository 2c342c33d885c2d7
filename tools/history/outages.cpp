#include "tools/history/outages.h"

#include "tools/reading/time_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace tools::history {

namespace {

bool failing(const std::string& state)
{
    return state == "silent" || state == "backing off" || state == "port error";
}

reading::WallClock::time_point timeAt(double epoch)
{
    return reading::WallClock::time_point(std::chrono::duration_cast<reading::WallClock::duration>(
        std::chrono::duration<double>(epoch)));
}

std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace

const char* endName(Outage::End end)
{
    switch (end) {
    case Outage::End::ReadingAgain: return "reading again";
    case Outage::End::RunStopped: return "run stopped";
    case Outage::End::Open: return "still open";
    }
    return "";
}

std::vector<Outage> outagesOf(const HistoryStore& store, const HistoryFilter& filter)
{
    std::vector<Outage> found;
    std::map<std::int64_t, Outage> open;
    // A run that ended without a word (a power cut) stored no end of its
    // meters' outages; a reading of a later run ends them.
    const auto closedByReading = [&](Outage& outage, std::optional<double> before) {
        const auto reading = store.firstReadingAfter(outage.dataId, outage.from);
        if (!reading || (before && *reading >= *before))
            return false;
        outage.to = *reading;
        outage.end = Outage::End::ReadingAgain;
        found.push_back(outage);
        return true;
    };
    for (const StoredChange& change : store.changes(filter.dataId)) {
        auto current = open.find(change.dataId);
        if (current != open.end() && failing(change.state) && closedByReading(current->second, change.atEpoch)) {
            open.erase(current);
            current = open.end();
        }
        if (failing(change.state)) {
            if (current == open.end()) {
                Outage outage;
                outage.dataId = change.dataId;
                outage.port = change.port;
                outage.unit = change.unit;
                outage.from = change.atEpoch;
                outage.kind = change.kind;
                current = open.emplace(change.dataId, outage).first;
            }
            current->second.failedPolls = std::max(current->second.failedPolls, change.failedPolls);
            continue;
        }
        if (current == open.end())
            continue;
        Outage& outage = current->second;
        outage.to = change.atEpoch;
        outage.failedPolls = std::max(outage.failedPolls, change.failedPolls);
        outage.end = change.state == kStoppedState ? Outage::End::RunStopped : Outage::End::ReadingAgain;
        found.push_back(outage);
        open.erase(current);
    }
    const double latest = store.latestEpoch().value_or(0);
    for (auto& [dataId, outage] : open) {
        if (closedByReading(outage, std::nullopt))
            continue;
        outage.to = std::max(latest, outage.from);
        outage.end = Outage::End::Open;
        found.push_back(outage);
    }
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const Outage& outage) {
                                   return (filter.since && outage.to < static_cast<double>(*filter.since)) ||
                                          (filter.until && outage.from >= static_cast<double>(*filter.until) + 1);
                               }),
                found.end());
    std::stable_sort(found.begin(), found.end(), [](const Outage& a, const Outage& b) {
        return a.from != b.from ? a.from < b.from : a.dataId < b.dataId;
    });
    return found;
}

double secondsOut(const std::vector<Outage>& outages, double from, double to)
{
    double out = 0;
    for (const Outage& outage : outages)
        out += std::max(0.0, std::min(outage.to, to) - std::max(outage.from, from));
    return out;
}

void writeOutagesCsv(const std::vector<Outage>& outages, std::ostream& out)
{
    out << "port,unit,data_id,from,to,duration_s,kind,failed_polls,end\n";
    for (const Outage& outage : outages) {
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.1f", outage.seconds());
        out << csvField(outage.port) << ',' << (outage.unit ? std::to_string(*outage.unit) : std::string()) << ','
            << outage.dataId << ',' << reading::localTime(timeAt(outage.from)) << ','
            << reading::localTime(timeAt(outage.to)) << ',' << duration << ',' << csvField(outage.kind) << ','
            << outage.failedPolls << ',' << endName(outage.end) << '\n';
    }
}

}  // namespace tools::history
